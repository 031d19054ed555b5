# The two set-up commands of the README, and the sanitizer builds CI runs.
#   make run    build, then record a short test capture (the main job)
#   make test   build, then run every test
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all build run test test-asan test-tsan clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/tarncap record

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS=-DTARN_SANITIZE=address

test-tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS=-DTARN_SANITIZE=thread

clean:
	rm -rf build build-asan build-tsan

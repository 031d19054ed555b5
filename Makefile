# The two set-up commands of the README, and the sanitizer builds CI runs.
#   make run    build, then record a short test capture (the main job)
#   make test   build, then run every test
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all build run test test-asan test-tsan fuzz clean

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

# The chunk stream parser's fuzz target (clang's libFuzzer), for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz:
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DTARN_FUZZ=ON >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target chunk_parser_fuzz
	mkdir -p build-fuzz/corpus
	build-fuzz/bin/chunk_parser_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 build-fuzz/corpus

clean:
	rm -rf build build-asan build-tsan build-fuzz

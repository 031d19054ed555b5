#!/usr/bin/env bash
# The long split check of `tarncap record`, too long for the test suite: a
# recording past the writer's smallest split size (1,500,000,000 chunk bytes)
# must come out as take.avi, take-01.avi, ... each a complete AVI, reported
# once each and in order, with no video frame and no audio sample lost or
# repeated across the pieces.
#
#  1. A raw DV file made by ffmpeg (about 3.2 GB, 15 minutes) is replayed and
#     recorded; the per-frame checksums of video and audio (ffmpeg framemd5)
#     of the pieces, one after another, must equal those of the source.
#  2. The test sources (720x576 YUY2 and 48 kHz stereo, 80 s, about 1.7 GB)
#     are recorded; the pieces must hold every frame and audio byte asked for.
#
# Needs ffmpeg/ffprobe and about 7 GB free under OUT_DIR.
#
# usage: bench/soak_split.sh [BUILD_DIR [OUT_DIR]]
#   BUILD_DIR  a build with bin/tarncap (default: build-bench, made Release)
#   OUT_DIR    scratch directory (default: BUILD_DIR/soak-split)
#   DV_SECONDS=900 sets the DV material's length.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
out=${2:-$build/soak-split}
dv_seconds=${DV_SECONDS:-900}

if [ ! -x "$build/bin/tarncap" ]; then
  echo "building tarncap (Release) in $build"
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc)" --target tarncap >/dev/null
fi
tool=$(realpath "$build/bin/tarncap")
mkdir -p "$out"
cd "$out"
export TARN_REGISTRY=$PWD/registry.txt
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The names in the summary's "files" list, one a line, in order.
summary_files() { grep -o '"name": "[^"]*"' "$1" | sed 's/"name": "\(.*\)"/\1/'; }

# Each piece must be named in order, exist, and play without an error.
check_pieces() {
  local summary=$1 base=$2 i=0 name expected
  local names
  names=$(summary_files "$summary")
  [ -n "$names" ] || fail "no file reported"
  while read -r name; do
    if [ $i -eq 0 ]; then expected="$base.avi"; else expected=$(printf '%s-%02d.avi' "$base" $i); fi
    [ "$name" = "$expected" ] || fail "file $i reported as $name, expected $expected"
    [ -f "$name" ] || fail "$name reported but missing"
    local errors
    errors=$(ffmpeg -nostdin -v error -i "$name" -f null - 2>&1 | head -5)
    [ -z "$errors" ] || fail "$name does not decode cleanly: $errors"
    echo "  $name: $(stat -c %s "$name") bytes, $(ffprobe -v error -select_streams v:0 -count_packets \
      -show_entries stream=nb_read_packets -of csv=p=0 "$name") video frames"
    i=$((i + 1))
  done <<<"$names"
  local on_disk
  on_disk=$(ls "$base".avi "$base"-*.avi 2>/dev/null | wc -l)
  [ "$on_disk" -eq $i ] || fail "$on_disk files on disk, $i reported"
  [ $i -ge 2 ] || fail "the recording did not split ($i file)"
}

# Per-frame sizes and checksums of one stream kind ("v" or "a") of the given
# files, one after another, without the times (each piece starts at 0).
frame_sums() {
  local kind=$1
  shift
  for f in "$@"; do
    ffmpeg -nostdin -v error -i "$f" -map "0:$kind" -f framemd5 - | grep -v '^#' | awk -F', *' '{ print $5, $6 }'
  done
}

echo "== 1. replayed DV, $dv_seconds s =="
if [ ! -f source.dv ] || [ "$(cat source.seconds 2>/dev/null)" != "$dv_seconds" ]; then
  echo "making $PWD/source.dv"
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t "$dv_seconds" -target pal-dv -ac 2 source.dv
  echo "$dv_seconds" >source.seconds
fi
rm -f dv*.avi
"$tool" record --quiet --json --replay source.dv dv.avi >dv.json
check_pieces dv.json dv
pieces=()
while read -r name; do pieces+=("$name"); done < <(summary_files dv.json)
for kind in v a; do
  if cmp -s <(frame_sums "$kind" source.dv) <(frame_sums "$kind" "${pieces[@]}"); then
    echo "  stream $kind: every frame of the source, in order, across ${#pieces[@]} pieces"
  else
    fail "stream $kind of the pieces differs from the source"
  fi
done
rm -f dv*.avi

echo "== 2. test sources, 80 s of 720x576 YUY2 + 48000 Hz stereo =="
rm -f test*.avi
"$tool" record --quiet --json --video 720x576@25 --format yuy2 --audio 48000:2 --duration 80 test.avi >test.json
check_pieces test.json test
frames=$(grep -o '"videoFrames": [0-9]*' test.json | tail -1 | grep -o '[0-9]*$')
audio=$(grep -o '"audioBytes": [0-9]*' test.json | tail -1 | grep -o '[0-9]*$')
[ "$frames" -eq 2000 ] || fail "$frames video frames across the pieces, expected 2000"
[ "$audio" -eq $((80 * 192000)) ] || fail "$audio audio bytes across the pieces, expected $((80 * 192000))"
echo "  $frames video frames and $audio audio bytes across the pieces"
rm -f test*.avi

if [ $failures -eq 0 ]; then
  echo "soak_split: passed"
else
  echo "soak_split: $failures failure(s)"
  exit 1
fi

#!/usr/bin/env bash
# End-to-end recording throughput of `tarncap record`: 25 fps 720x576 YUY2
# video with 48 kHz stereo PCM, as fast as the test sources go, against a
# plain sequential write of the same number of bytes on the same disk in the
# same run (dd with O_DSYNC, as the writer opens its files, in writes of the
# writer's cache block for these chunks: eight video chunks in whole sectors),
# once before and once after the recording. Also the CPU time per GB and the
# peak memory (max RSS) of the tool, for the full length and for a quarter of
# it, to show that memory does not grow with the recording.
#
# usage: bench/record_throughput.sh [BUILD_DIR [OUT_DIR]]
#   BUILD_DIR  a build with bin/tarncap (default: build-bench, made Release)
#   OUT_DIR    where the files go (default: BUILD_DIR/bench-record); the disk
#              under test
#   SECONDS_OF_MATERIAL=60 in the environment sets the recording's length,
#   PLAIN_BLOCK=6635520 the plain write's block size.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
out=${2:-$build/bench-record}
seconds=${SECONDS_OF_MATERIAL:-60}
plain_block=${PLAIN_BLOCK:-6635520}

if [ ! -x "$build/bin/tarncap" ]; then
  echo "building tarncap (Release) in $build"
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc)" --target tarncap >/dev/null
fi
tool=$build/bin/tarncap
mkdir -p "$out"
export TARN_REGISTRY=$out/registry.txt

now() { date +%s.%N; }
field() { sed -n "s/^[[:space:]]*$1: //p" "$2"; }

# One plain write of $1 bytes; prints MB/s.
plain_write() {
  local bytes=$1 start end
  rm -f "$out/plain.bin"
  sync
  start=$(now)
  dd if=/dev/zero of="$out/plain.bin" bs="$plain_block" count="$bytes" iflag=count_bytes oflag=dsync status=none
  end=$(now)
  rm -f "$out/plain.bin"
  echo "$bytes $start $end" | awk '{ printf "%.1f", $1 / 1e6 / ($3 - $2) }'
}

# One recording of $1 seconds; sets rec_bytes, rec_mbps, rec_cpu, rec_rss.
record() {
  local length=$1 start end
  rm -f "$out"/take*.avi
  sync
  start=$(now)
  /usr/bin/time -v -o "$out/time.txt" "$tool" record --quiet --json --video 720x576@25 --format yuy2 \
    --audio 48000:2 --duration "$length" "$out/take.avi" >"$out/summary.json"
  end=$(now)
  rec_bytes=$(cat "$out"/take*.avi | wc -c)
  rec_mbps=$(echo "$rec_bytes $start $end" | awk '{ printf "%.1f", $1 / 1e6 / ($3 - $2) }')
  rec_cpu=$(echo "$(field 'User time (seconds)' "$out/time.txt") $(field 'System time (seconds)' "$out/time.txt")" |
    awk '{ printf "%.2f", $1 + $2 }')
  rec_rss=$(field 'Maximum resident set size (kbytes)' "$out/time.txt")
}

echo "disk under test: $(df -h "$out" | awk 'NR == 2 { print $1 " (" $2 ", " $5 " used)" }')"
echo "recording $seconds s of 720x576@25 YUY2 + 48000 Hz stereo PCM into $out"

# A first short recording warms the page cache for the tool and module.
record 1
record "$seconds"
bytes=$rec_bytes
plain_before=$(plain_write "$bytes")
record "$seconds"
full_mbps=$rec_mbps full_cpu=$rec_cpu full_rss=$rec_rss
plain_after=$(plain_write "$bytes")
cp "$out/summary.json" "$out/summary-full.json"
record $(awk -v s="$seconds" 'BEGIN { printf "%g", s / 4 }')
quarter_rss=$rec_rss
rm -f "$out"/take*.avi

echo
echo "bytes written:          $bytes"
echo "recording:              $full_mbps MB/s"
echo "plain write (dd dsync): $plain_before MB/s before, $plain_after MB/s after"
awk -v r="$full_mbps" -v a="$plain_before" -v b="$plain_after" \
  'BEGIN { printf "ratio to plain write:   %.2f\n", r / ((a + b) / 2) }'
awk -v c="$full_cpu" -v n="$bytes" 'BEGIN { printf "CPU time per GB:        %.2f s (user + system)\n", c / (n / 1e9) }'
echo "peak memory (max RSS):  $((full_rss / 1024)) MiB for $seconds s, $((quarter_rss / 1024)) MiB for a quarter of it"
echo "summary of the run:     $out/summary-full.json"

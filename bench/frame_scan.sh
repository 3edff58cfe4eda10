#!/usr/bin/env bash
# Frame-scan repair: speed of the scan on 1 GiB of zero bytes and on 1 GiB of 0xFF bytes (no hit
# anywhere, so both passes visit every position), then time and peak resident memory of the whole
# frame-scan repair of a payload of length-prefixed units beside cp of the same file. Makes its own
# files in a temporary folder and removes them.
#   bench/frame_scan.sh [SCAN_GIB] [REPAIR_GIB]   (defaults 1 and 2)
# BUILD names the build folder (default build); the bench_frame_scan target is built there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
scan_gib="${1:-1}"
repair_gib="${2:-2}"
build="${BUILD:-$root/build}"
[ -f "$build/build.ninja" ] || { echo "configure first: ./run.sh --help" >&2; exit 1; }
cmake --build "$build" --target bench_frame_scan >/dev/null
bench="$build/bench/bench_frame_scan"
work="$(mktemp -d "${TMPDIR:-/tmp}/norvante-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

# Scan speed. Wall time counts what the neighbours of a shared machine take from us; CPU time does
# not. Both are the best of three runs over a file in the page cache.
for byte in 0x00 0xFF; do
  "$bench" fill "$work/fill.bin" "$byte" $((scan_gib * 1024))
  cat "$work/fill.bin" >/dev/null
  for codec in h264 h265; do
    printf '%s x %s GiB  ' "$byte" "$scan_gib"
    "$bench" scan "$work/fill.bin" "$codec"
  done
  rm -f "$work/fill.bin"
done

# The whole frame-scan repair beside cp, both with the damaged file in the page cache.
measure() {  # measure LABEL COMMAND...
  local report="$work/time.txt"
  /usr/bin/time -v "${@:2}" >"$work/out.txt" 2>"$report"
  local wall rss
  wall=$(grep "Elapsed (wall clock)" "$report" | awk '{print $NF}')
  rss=$(grep "Maximum resident set size" "$report" | awk '{print $NF}')
  awk -v l="$1" -v w="$wall" -v r="$rss" 'BEGIN { printf "%-10s wall %-10s peak RSS %6.1f MiB\n", l, w, r / 1024 }'
}
seconds() {  # m:ss.cc or h:mm:ss as printed by time -v, in seconds
  echo "$1" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }'
}

"$bench" units "$work/damaged.mp4" "$work/reference.mp4" $((repair_gib * 1024))
ls -l "$work/damaged.mp4" | awk '{printf "damaged file: %.2f GiB\n", $5 / 1073741824}'
sync
cat "$work/damaged.mp4" >/dev/null
measure "cp" cp "$work/damaged.mp4" "$work/copy.mp4"
cp_wall=$(grep "Elapsed (wall clock)" "$work/time.txt" | awk '{print $NF}')
rm -f "$work/copy.mp4"
sync
measure "repair" "$bench" repair "$work/damaged.mp4" "$work/reference.mp4" "$work/out.mp4"
repair_wall=$(grep "Elapsed (wall clock)" "$work/time.txt" | awk '{print $NF}')
cat "$work/out.txt"
awk -v r="$(seconds "$repair_wall")" -v c="$(seconds "$cp_wall")" \
  'BEGIN { printf "repair / cp: %.2f\n", r / c }'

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
source "$root/bench/measure.sh"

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
  measured "$work/out.txt" "$work/time.txt" "${@:2}"
  printf "%-10s wall %-10s peak RSS %6.1f MiB\n" "$1" "$wall" "$rss_mib"
}

"$bench" units "$work/damaged.mp4" "$work/reference.mp4" $((repair_gib * 1024))
ls -l "$work/damaged.mp4" | awk '{printf "damaged file: %.2f GiB\n", $5 / 1073741824}'
sync
cat "$work/damaged.mp4" >/dev/null
measure "cp" cp "$work/damaged.mp4" "$work/copy.mp4"
cp_seconds=$wall_seconds
rm -f "$work/copy.mp4"
sync
measure "repair" "$bench" repair "$work/damaged.mp4" "$work/reference.mp4" "$work/out.mp4"
repair_seconds=$wall_seconds
cat "$work/out.txt"
awk -v r="$repair_seconds" -v c="$cp_seconds" \
  'BEGIN { printf "repair / cp: %.2f\n", r / c }'

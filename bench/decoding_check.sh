#!/usr/bin/env bash
# The decoding check's share of a large repair: a 1080p H.264 recording of about SIZE GiB (a short
# noisy clip encoded once by ffmpeg and repeated without re-encoding) cut off mid-write (its movie
# box gone), repaired by deep repair with the default check, and the check timed alone on the same
# output; then the same with --verify. Prints the repair's time without the check, the check's,
# and the check's share. Makes its own files in a temporary folder and removes them.
#   bench/decoding_check.sh [SIZE_GIB]   (default 2)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
gib="${1:-2}"
binary="${NORVANTE_BINARY:-$root/build/src/cli/norvante}"
checker="$root/build/bench/bench_decoding_check"
[ -x "$binary" ] && [ -x "$checker" ] || { echo "build first: ./run.sh --help" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/norvante-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
source "$root/bench/measure.sh"

# 10 s of 1080p noise at 40 Mbit/s, a keyframe every 2 s, repeated to the size asked for.
ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=25,noise=alls=30:allf=t+u" \
  -f lavfi -i "anoisesrc=color=pink:sample_rate=48000" -t 10 \
  -c:v libx264 -preset ultrafast -b:v 40M -g 50 -c:a aac "$work/clip.mp4"
clip_bytes=$(stat -c %s "$work/clip.mp4")
loops=$(( (gib << 30) / clip_bytes ))
ffmpeg -v error -stream_loop "$loops" -i "$work/clip.mp4" -c copy "$work/whole.mp4"
ffmpeg -v error -i "$work/clip.mp4" -c copy -frames:v 1 -use_editlist 0 "$work/reference.mp4"
# The movie box cut off: everything but the moov box.
python3 - "$work/whole.mp4" "$work/damaged.mp4" <<'PY'
import struct, sys
source, target = sys.argv[1], sys.argv[2]
with open(source, "rb") as f, open(target, "wb") as out:
    while True:
        head = f.read(8)
        if len(head) < 8:
            break
        size, kind = struct.unpack(">I4s", head)
        extra = b""
        if size == 1:
            extra = f.read(8)
            size = struct.unpack(">Q", extra)[0]
        elif size == 0:
            size = None
        if kind == b"moov":
            f.seek(size - 8 - len(extra), 1)
            continue
        out.write(head + extra)
        left = None if size is None else size - 8 - len(extra)
        while left is None or left > 0:
            block = f.read(1 << 20 if left is None else min(left, 1 << 20))
            if not block:
                break
            out.write(block)
            if left is not None:
                left -= len(block)
PY
rm -f "$work/whole.mp4"
printf "damaged file: %.2f GiB\n" "$(echo "$(stat -c %s "$work/damaged.mp4") / 1073741824" | bc -l)"

# CPU seconds (user and system) of the last run measured, from the report of time -v: on a machine
# shared with other work the wall time says more about the others than about the check.
cpu_of() { awk -F': ' '/User time|System time/ {s += $2} END {printf "%.2f", s}' "$1"; }

for mode in default verify; do
  args=()
  [ "$mode" = verify ] && args=(--verify)
  rm -f "$work/out.mp4"
  sync
  measured "$work/repair.out" "$work/repair.err" \
    "$binary" --cli --deep -c "$work/damaged.mp4" -r "$work/reference.mp4" -o "$work/out.mp4" \
    "${args[@]}"
  repair_wall=$wall_seconds
  repair_cpu=$(cpu_of "$work/repair.err")
  repair_rss=$rss_mib
  measured "$work/check.out" "$work/check.err" "$checker" "$work/out.mp4" "$work/reference.mp4" \
    "${args[@]}"
  check_wall=$(awk '/^check:/ {print $2}' "$work/check.out")
  check_cpu=$(cpu_of "$work/check.err")
  echo "== $mode check"
  tail -n 1 "$work/repair.out"
  awk -v wall="$repair_wall" -v cpu="$repair_cpu" -v check_wall="$check_wall" \
      -v check_cpu="$check_cpu" -v rss="$repair_rss" 'BEGIN {
    printf "repair with the check: %.2f s wall, %.2f s CPU (peak %s MiB)\n", wall, cpu, rss
    printf "the check alone:       %.2f s wall, %.2f s CPU\n", check_wall, check_cpu
    printf "the check adds %.1f %% of CPU time and %.1f %% of wall time to the repair\n",
           100 * check_cpu / (cpu - check_cpu), 100 * check_wall / (wall - check_wall) }'
done

#!/usr/bin/env bash
# Holes and zeros: each repair method on a cut recording followed by a 100 GB hole (a camera that
# preallocates its file, a copy that stopped), beside the same method on the same file without the
# hole, and whether the two outputs agree; then the speed at which runs of real zeros (written out,
# in the page cache) are passed over. Makes its own files in a temporary folder and removes them.
# Last, how soon each method stops once its repair is cancelled, on the files padded with 4 GiB of
# written zeros (the long loops: header restoration's search and copy, the frame scan, the deep
# walk).
#   bench/sparse.sh [HOLE_GB]   (default 100)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
hole_gb="${1:-100}"
binary="${NORVANTE_BINARY:-$root/build/src/cli/norvante}"
zero_bench="${NORVANTE_ZERO_BENCH:-$root/build/bench/bench_zero_runs}"
cancel_bench="${NORVANTE_CANCEL_BENCH:-$root/build/bench/bench_cancel}"
[ -x "$binary" ] && [ -x "$zero_bench" ] && [ -x "$cancel_bench" ] ||
  { echo "build first: cmake --build build" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed to make the recording" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/norvante-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
source "$root/bench/measure.sh"

# A recording of 60 s (H.264 and AAC), the same with its movie box first, and a reference of one
# frame (with which reference-guided reconstruction declines and the frame scan runs).
clip() {  # clip OUTPUT ARGS...
  ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=60 \
    -f lavfi -i sine=frequency=440:sample_rate=44100:duration=60 \
    -c:v libx264 -pix_fmt yuv420p -c:a aac "${@:2}" "$1"
}
clip "$work/recording.mp4"
clip "$work/fast_start.mp4" -movflags +faststart
clip "$work/one_frame.mp4" -frames:v 1

# The cut recording: ftyp and the media data, whose size field says "to the end of the file", no
# movie box. Each damaged file exists twice: as it is, and followed by the hole.
python3 - "$work/recording.mp4" "$work/cut.mp4" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
out, at = b"", 0
while at < len(data):
    size, kind = struct.unpack(">I4s", data[at:at + 8])
    if kind == b"mdat":
        out += struct.pack(">I", 0) + b"mdat" + data[at + 8:at + size]
    elif kind != b"moov":
        out += data[at:at + size]
    at += size
open(sys.argv[2], "wb").write(out)
PY
for name in cut fast_start; do
  src="$work/$name.mp4"
  cp "$src" "$work/${name}_whole.mp4"
  cp "$src" "$work/${name}_hole.mp4"
  truncate -s "+${hole_gb}G" "$work/${name}_hole.mp4"
done
printf "recording: %.1f MiB of media; hole: %s GB (%s MiB on disk with it)\n" \
  "$(echo "$(stat -c %s "$work/cut_whole.mp4") / 1048576" | bc -l)" "$hole_gb" \
  "$(du -m "$work/cut_hole.mp4" | cut -f1)"
sync

run() {  # run LABEL DAMAGED_NAME REFERENCE OPTIONS...: prints one row for both files
  local label="$1" name="$2" reference="$3"
  local times=() outputs=()
  for variant in whole hole; do
    rm -f "$work/out_$variant.mp4"
    measured "$work/stdout.txt" "$work/time.txt" "$binary" --cli -c "$work/${name}_$variant.mp4" \
      -r "$reference" -o "$work/out_$variant.mp4" "${@:4}" || true
    grep -q "Repair completed successfully" "$work/stdout.txt" || {
      echo "$label ($variant): the repair failed" >&2
      cat "$work/stdout.txt" "$work/time.txt" >&2
      exit 1
    }
    times+=("$wall_seconds")
  done
  # The same output, except that header restoration's copy keeps the hole at its end.
  local same="no"
  if [ "$name" = fast_start ]; then
    local whole_size
    whole_size=$(stat -c %s "$work/out_whole.mp4")
    cmp -s -n "$whole_size" "$work/out_whole.mp4" "$work/out_hole.mp4" && same="yes (+ hole)"
  else
    cmp -s "$work/out_whole.mp4" "$work/out_hole.mp4" && same="yes"
  fi
  printf "%-32s %10.2f s %12.2f s   %-12s %6s MiB\n" "$label" "${times[0]}" "${times[1]}" \
    "$same" "$(du -m "$work/out_hole.mp4" | cut -f1)"
  rm -f "$work/out_whole.mp4" "$work/out_hole.mp4"
}

printf "\n%-32s %12s %14s   %-12s %s\n" "method" "without hole" "with the hole" "same output" \
  "output on disk"
# (The frame scan's output may differ: its length-prefix pass takes a unit that ends at most 64
# bytes past the data, so zeros after the data can complete a unit, even a spurious one of many
# MiB, that the data alone cannot hold. The program before holes were passed over gave the same.)
run "header restoration" fast_start "$work/recording.mp4"
run "reference-guided reconstruction" cut "$work/recording.mp4"
run "frame scan" cut "$work/one_frame.mp4"
run "deep repair (--deep)" cut "$work/recording.mp4" --deep

# Real zeros, in the page cache: 2 GiB written out.
head -c 2G /dev/zero >"$work/zeros.bin"
echo
"$zero_bench" "$work/zeros.bin"
rm -f "$work/zeros.bin"

# Cancellation, 0.3 s into each method's run, on the files padded with 4 GiB of written zeros.
for name in cut fast_start; do
  cp "$work/$name.mp4" "$work/${name}_zeros.mp4"
  head -c 4G /dev/zero >>"$work/${name}_zeros.mp4"
done
mkdir -p "$work/cancel"
echo
cancel() {  # cancel LABEL DAMAGED_NAME REFERENCE AT_MESSAGE [--deep]
  printf "%-40s " "cancelled: $1"
  "$cancel_bench" "$work/${2}_zeros.mp4" "$3" "$work/cancel/out.mp4" "$4" 0.3 "${@:5}"
}
cancel "header restoration (copying)" fast_start "$work/recording.mp4" "Nivel 1"
cancel "header restoration (searching)" cut "$work/recording.mp4" "Nivel 1"
cancel "frame scan" cut "$work/one_frame.mp4" "Nivel 3"
cancel "deep repair (walking)" cut "$work/recording.mp4" "Reparación profunda: analizando" --deep

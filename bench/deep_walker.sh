#!/usr/bin/env bash
# Deep repair on a large recording cut off mid-write: the walk's speed on page-cached data and
# its peak memory at several lengths of the same file (flat in file size apart from the sample
# lists), then the whole repair (norvante --deep) of the largest. Makes its own files with ffmpeg
# in a temporary folder and removes them.
#   bench/deep_walker.sh [SIZE_GIB]   (default 2)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
gib="${1:-2}"
build="${NORVANTE_BUILD:-$root/build}"  # the build folder to take the programs from
[ -x "$build/bench/bench_deep_walker" ] && [ -x "$build/src/cli/norvante" ] ||
  { echo "build first: cmake --build build --target norvante bench_deep_walker" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/norvante-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
source "$root/bench/measure.sh"

# A camera-like recording: 720p H.264 at 8 Mbit/s with AAC sound at 128 kbit/s, and a shorter
# reference made the same way.
clip() {  # clip SECONDS PATH
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=$1" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$1" \
    -c:v libx264 -preset ultrafast -b:v 8M -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k "$2"
}
clip 10 "$work/clip.mp4"
clip 2 "$work/reference.mp4"

# The damaged recording: the clip's media data repeated up to SIZE GiB behind its own head, with
# the media-data size still 0 and no movie box, as a recorder leaves a file it could not finish.
python3 - "$work/clip.mp4" "$work/damaged.mp4" "$gib" <<'PY'
import struct, sys
src, dst, gib = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(src, "rb").read()
pos, boxes = 0, {}
while pos + 8 <= len(data):
    size, kind = struct.unpack(">I4s", data[pos:pos + 8])
    boxes[kind] = (pos, size)
    pos += size
mdat_pos, mdat_size = boxes[b"mdat"]
payload = data[mdat_pos + 8:mdat_pos + mdat_size]
with open(dst, "wb") as f:
    f.write(data[:mdat_pos] + struct.pack(">I", 0) + b"mdat")
    written, target = 0, gib << 30
    while written + len(payload) <= target:
        f.write(payload)
        written += len(payload)
PY
start=$(python3 -c "
import struct
d = open('$work/damaged.mp4', 'rb').read(4096)
print(d.index(b'mdat') + 4)")
ls -l "$work/damaged.mp4" | awk '{printf "damaged recording: %.2f GiB\n", $5 / 1073741824}'
cat "$work/damaged.mp4" >/dev/null  # page cache warm

for length in 268435456 1073741824 $((gib << 30)); do
  "$build/bench/bench_deep_walker" "$work/damaged.mp4" "$work/reference.mp4" "$start" "$length"
done

measured "$work/log.txt" "$work/time.txt" "$build/src/cli/norvante" --cli --deep -c "$work/damaged.mp4" \
  -r "$work/reference.mp4" -o "$work/repaired.mp4"
tail -2 "$work/log.txt" | head -1
printf "whole repair (norvante --deep): wall %s, peak RSS %.1f MiB\n" "$wall" "$rss_mib"
ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1 "$work/repaired.mp4"

#!/usr/bin/env bash
# Reference-guided reconstruction of a large damaged file: time and peak resident memory of
# norvante beside cp of the same damaged file. The reference's media data is a hole (its payload is
# never read); the damaged file's payload is real data laid out chunk for chunk like the
# reference's. Makes its own files in a temporary folder and removes them.
#   bench/reference_repair.sh [SIZE_GIB]   (default 2)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
gib="${1:-2}"
binary="${NORVANTE_BINARY:-$root/build/src/cli/norvante}"
[ -x "$binary" ] || { echo "build first: ./run.sh --help" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/norvante-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
source "$root/bench/measure.sh"

# Interleaved video (one frame of 20 to 60 KiB per chunk) and sound (two frames of 300 to 700
# bytes per chunk) until SIZE GiB of chunks; the reference gets the movie box and a sparse mdat of
# that size, the damaged file the same payload as real bytes behind an mdat header, no movie box.
python3 - "$work/reference.mp4" "$work/damaged.mp4" "$gib" <<'PY'
import random, struct, sys
reference, damaged, gib = sys.argv[1], sys.argv[2], int(sys.argv[3])
target = gib << 30
rng = random.Random(7)
video, sound, order = [], [], []  # sizes per chunk; order: (track, chunk index)
total = 0
while True:
    v = rng.randint(20 << 10, 60 << 10)
    s = (rng.randint(300, 700), rng.randint(300, 700))
    if total + v + sum(s) > target:
        break
    video.append(v); order.append(("v", len(video) - 1)); total += v
    sound.append(s); order.append(("s", len(sound) - 1)); total += sum(s)

def box(kind, body): return struct.pack(">I", 8 + len(body)) + kind + body
def full(kind, body): return box(kind, b"\0\0\0\0" + body)
def u32s(values): return struct.pack(">%dI" % len(values), *values)

ftyp = box(b"ftyp", b"isom" + u32s([512]) + b"isomiso2avc1mp41")
mdat_header = struct.pack(">I", 1) + b"mdat" + struct.pack(">Q", 16 + total)

def trak(handler, timescale, delta, codec, sample_sizes, per_chunk, offsets):
    stsd = full(b"stsd", u32s([1, 16]) + codec + bytes(8))
    stbl = box(b"stbl", stsd
               + full(b"stts", u32s([1, len(sample_sizes), delta]))
               + full(b"stsc", u32s([1, 1, per_chunk, 1]))
               + full(b"stsz", u32s([0, len(sample_sizes)] + sample_sizes))
               + full(b"stco", u32s([len(offsets)] + offsets)))
    mdhd = full(b"mdhd", u32s([0, 0, timescale, len(sample_sizes) * delta, 0]))
    hdlr = full(b"hdlr", u32s([0]) + handler + bytes(13))
    return box(b"trak", full(b"tkhd", bytes(80)) + box(b"mdia", mdhd + hdlr + box(b"minf", stbl)))

def movie(video_offsets, sound_offsets):
    mvhd = full(b"mvhd", u32s([0, 0, 1000, 0]) + bytes(80))
    return box(b"moov", mvhd
               + trak(b"vide", 90000, 3600, b"avc1", video, 1, video_offsets)
               + trak(b"soun", 44100, 1024, b"mp4a", [x for pair in sound for x in pair], 2,
                      sound_offsets))

# Chunk offsets count from the end of the movie box, whose length does not depend on their values.
head = len(ftyp) + len(movie([0] * len(video), [0] * len(sound))) + len(mdat_header)
video_offsets, sound_offsets, at = [0] * len(video), [0] * len(sound), head
for track, k in order:
    if track == "v":
        video_offsets[k] = at; at += video[k]
    else:
        sound_offsets[k] = at; at += sum(sound[k])
with open(reference, "wb") as f:
    f.write(ftyp + movie(video_offsets, sound_offsets) + mdat_header)
    f.truncate(head + total)

with open(damaged, "wb") as f:
    f.write(ftyp + mdat_header)
    block = bytes((i * 131 + 17) & 0xFF for i in range(1 << 20))
    left = total
    while left:
        n = min(left, len(block))
        f.write(block[:n])
        left -= n
print("reference: movie box %d bytes, %d video and %d sound chunks, %.2f GiB of media data"
      % (head - len(ftyp) - len(mdat_header), len(video), len(sound), total / (1 << 30)))
PY
ls -l "$work/damaged.mp4" | awk '{printf "damaged file: %.2f GiB\n", $5 / 1073741824}'
sync

measure() {  # measure LABEL COMMAND...
  measured /dev/null "$work/time.txt" "${@:2}"
  printf "%-22s wall %-10s peak RSS %6.1f MiB\n" "$1" "$wall" "$rss_mib"
}

cat "$work/damaged.mp4" >/dev/null  # page cache warm for every run
# Two rounds, alternating, so that neither command alone pays for writing back the other's output.
for round in 1 2; do
  rm -f "$work/copy.mp4" "$work/out.mp4"
  sync
  measure "cp, round $round" cp "$work/damaged.mp4" "$work/copy.mp4"
  rm -f "$work/copy.mp4"
  sync
  measure "norvante, round $round" "$binary" --cli -c "$work/damaged.mp4" \
    -r "$work/reference.mp4" -o "$work/out.mp4"
done

# The output: the payload behind its head, byte for byte the damaged file's.
python3 - "$work/out.mp4" "$work/damaged.mp4" <<'PY'
import struct, sys
out, damaged = sys.argv[1], sys.argv[2]
with open(out, "rb") as f:
    data = f.read(1 << 20)
at = data.find(b"mdat") - 4
size, = struct.unpack(">I", data[at:at + 4])
head = at + (16 if size == 1 else 8)
with open(out, "rb") as a, open(damaged, "rb") as b:
    a.seek(head); b.seek(48)  # the damaged payload starts after ftyp (32) and its mdat header (16)
    while True:
        x, y = a.read(1 << 22), b.read(1 << 22)
        if x != y:
            sys.exit("output payload differs from the damaged payload")
        if not x:
            break
print("output ok: head %d bytes, payload equal to the damaged file's" % head)
PY

#!/usr/bin/env bash
# Header restoration of a large damaged file: time and peak resident memory of norvante beside
# cp of the same file. Makes its own files in a temporary folder and removes them.
#   bench/header_restoration.sh [SIZE_GIB]   (default 2)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
gib="${1:-2}"
binary="$root/build/src/cli/norvante"
[ -x "$binary" ] || { echo "build first: ./run.sh --help" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/norvante-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
source "$root/bench/measure.sh"

# ftyp, an mdat of SIZE GiB (real blocks, not a hole), then a movie box whose type was overwritten.
python3 - "$work/damaged.mp4" "$gib" <<'PY'
import struct, sys
path, gib = sys.argv[1], int(sys.argv[2])
payload = gib << 30
def box(kind, body): return struct.pack(">I", 8 + len(body)) + kind + body
def full(kind, fields): return box(kind, b"\0\0\0\0" + fields)
stbl = box(b"stbl", full(b"stsz", struct.pack(">III", 0, 1, 4)) + full(b"stco", struct.pack(">II", 1, 40)))
trak = box(b"trak", full(b"tkhd", bytes(80)) + box(b"mdia", full(b"mdhd", bytes(20)) + box(b"minf", stbl)))
moov = box(b"wide", full(b"mvhd", bytes(96)) + trak)
with open(path, "wb") as f:
    f.write(box(b"ftyp", b"isom\0\0\2\0isomavc1"))
    f.write(struct.pack(">I", 1) + b"mdat" + struct.pack(">Q", 16 + payload))
    block = bytes(range(256)) * 4096
    for _ in range(payload // len(block)):
        f.write(block)
    f.write(moov)
PY
ls -l "$work/damaged.mp4" | awk '{printf "damaged file: %.2f GiB\n", $5 / 1073741824}'
sync

measure() {  # measure LABEL COMMAND...
  measured /dev/null "$work/time.txt" "${@:2}"
  printf "%-22s wall %-10s peak RSS %6.1f MiB\n" "$1" "$wall" "$rss_mib"
}

cat "$work/damaged.mp4" >/dev/null  # page cache warm for both runs
measure "cp" cp "$work/damaged.mp4" "$work/copy.mp4"
rm -f "$work/copy.mp4"
measure "norvante (restore)" "$binary" --cli -c "$work/damaged.mp4" -r "$work/none.mp4" -o "$work/out.mp4"
cmp -n 64 "$work/out.mp4" "$work/damaged.mp4" >/dev/null && echo "output ok: $(stat -c %s "$work/out.mp4") bytes"

#!/usr/bin/env bash
# Makes the fragmented-recording seeds of repair_fuzz and deep_walker_fuzz from a tiny fragmented
# clip encoded by ffmpeg: its first fragment header zeroed, 32 bytes of garbage after the movie box,
# the first trun's data offset made to lie, and fragment-header signatures that claim 16 MiB each.
# The seeds are committed; this script records how they were made. Run from anywhere; it replaces
# the fragment-* seeds of fuzz/corpus/{repair,deep_walker}_fuzz.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

clip() {  # clip OUTPUT SECONDS
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=64x48:rate=10:duration=$2" -f lavfi \
    -i "sine=frequency=440:sample_rate=8000:duration=$2" -c:v libx264 -pix_fmt yuv420p -g 5 \
    -c:a aac -map_metadata -1 -fflags +bitexact -flags:v +bitexact -flags:a +bitexact \
    -movflags frag_keyframe+empty_moov+default_base_moof "$1"
}
clip "$work/fragmented.mp4" 1
clip "$work/reference.mp4" 0.5

rm -f "$here"/corpus/repair_fuzz/fragment-* "$here"/corpus/deep_walker_fuzz/fragment-*
python3 - "$here/corpus" "$work" <<'PY'
import os, random, struct, sys
corpus, work = sys.argv[1:3]
data = open(os.path.join(work, 'fragmented.mp4'), 'rb').read()
reference = open(os.path.join(work, 'reference.mp4'), 'rb').read()

def top_box(kind):
    pos = 0
    while pos + 8 <= len(data):
        size = struct.unpack_from('>I', data, pos)[0]
        if data[pos + 4:pos + 8] == kind:
            return pos, size
        pos += size
    raise SystemExit('no ' + kind.decode())

moov, moov_size = top_box(b'moov')
moof, _ = top_box(b'moof')
zeroed = bytearray(data)
zeroed[moof:moof + 8] = bytes(8)
garbage = data[:moov + moov_size] + random.Random(24).randbytes(32) + data[moov + moov_size:]
lying = bytearray(data)
trun = data.index(b'trun', moof)
offset = struct.unpack_from('>I', lying, trun + 12)[0]
struct.pack_into('>I', lying, trun + 12, offset + 16)
signature = struct.pack('>I', 16 * 1024 * 1024) + b'moof' + struct.pack('>I', 16) + b'mfhd'
signatures = data[:moov + moov_size] + signature * 256

cases = {'zeroed-first-header': bytes(zeroed), 'garbage-after-movie': garbage,
         'lying-trun': bytes(lying), 'moof-signatures': signatures}
for name, damaged in cases.items():
    # repair_fuzz: deep repair on, the damaged file's length, the damaged file, the reference.
    with open(os.path.join(corpus, 'repair_fuzz', 'fragment-' + name), 'wb') as f:
        f.write(b'\x01' + struct.pack('>I', len(damaged)) + damaged + reference)
    # deep_walker_fuzz: the mode byte of the fragmented recording, then the recording.
    with open(os.path.join(corpus, 'deep_walker_fuzz', 'fragment-' + name), 'wb') as f:
        f.write(b'\x0c' + damaged)
PY

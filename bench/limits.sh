#!/usr/bin/env bash
# Hostile inputs at the engine's limits, each repaired by the command line with the time and peak
# resident memory it took: containers nested 100000 deep, sample tables whose counts claim billions
# of entries, 64-bit box sizes near 2^64, 100 MiB payloads of zeros or of start codes, and a deep
# repair of 100 MiB of pictures of 14 bytes (7.5 million samples); with deep repair, a cut
# fragmented recording followed by a 100 GB hole, 20 MB of crafted fragment-header signatures (with
# a stereo and with a mono AAC reference), and an AAC reference of channel configuration 0 over
# 2 MiB of noise (these need ffmpeg). Each must end quickly, with memory bounded by the input, in a
# repair or in a message. Makes its own files in a temporary folder and removes them.
#   bench/limits.sh
# BUILD names the build folder (default build); the norvante target is built there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$root/build}"
[ -f "$build/build.ninja" ] || { echo "configure first: ./run.sh --help" >&2; exit 1; }
cmake --build "$build" --target norvante >/dev/null
norvante="$build/src/cli/norvante"
work="$(mktemp -d "${TMPDIR:-/tmp}/norvante-limits-XXXXXX")"
trap 'rm -rf "$work"' EXIT
source "$root/bench/measure.sh"

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work" <<'PY'
import os, struct, sys
work = sys.argv[1]

def box(kind, body=b''):
    return struct.pack('>I', 8 + len(body)) + kind + body

def box64(kind, size, body=b''):
    return struct.pack('>I', 1) + kind + struct.pack('>Q', size) + body

def full(kind, fields):
    return box(kind, b'\0\0\0\0' + fields)

def u32s(*values):
    return b''.join(struct.pack('>I', v) for v in values)

ftyp = box(b'ftyp', b'isom' + u32s(512) + b'isomavc1')

def trak(stbl_children, handler=b'vide', long_durations=False):
    mdhd = full(b'mdhd', u32s(0, 0, 90000, 0, 0))
    if long_durations:  # version 1: a 64-bit duration
        mdhd = box(b'mdhd', b'\x01\0\0\0' + bytes(16) + u32s(90000) + bytes(8) + bytes(4))
    hdlr = full(b'hdlr', u32s(0) + handler + u32s(0, 0, 0) + b'\0')
    stsd = full(b'stsd', u32s(1, 16) + b'avc1' + bytes(8))
    stts = full(b'stts', u32s(1, 2, 3000))
    stbl = box(b'stbl', stsd + stts + b''.join(stbl_children))
    return box(b'trak', full(b'tkhd', bytes(80)) + box(b'mdia', mdhd + hdlr + box(b'minf', stbl)))

def moov(*traks):
    return box(b'moov', full(b'mvhd', u32s(0, 0, 1000, 0) + bytes(80)) + b''.join(traks))

def write(name, data):
    with open(os.path.join(work, name), 'wb') as f:
        f.write(data)

def nested(kind, depth):
    out = bytearray(8 * depth)
    for level in range(depth):
        struct.pack_into('>I4s', out, 8 * level, 8 * (depth - level), kind)
    return bytes(out)

# A reference whose video track holds one sample: reference-guided reconstruction declines, and
# the frame scan reads the damaged payload.
write('one_sample.mp4', ftyp + moov(trak([full(b'stsz', u32s(0, 1, 100)),
                                           full(b'stsc', u32s(1, 1, 1, 1)),
                                           full(b'stco', u32s(1, 48))])))

# The same with a media header that holds a 64-bit duration: a frame scan of millions of samples
# writes its output.
write('one_sample_long.mp4', ftyp + moov(trak([full(b'stsz', u32s(0, 1, 100)),
                                                full(b'stsc', u32s(1, 1, 1, 1)),
                                                full(b'stco', u32s(1, 48))],
                                               long_durations=True)))

write('nested_damaged.mp4', ftyp + nested(b'trak', 100000))
write('nested_reference.mp4', ftyp + box(b'moov', nested(b'trak', 100000)))

# Counts that claim 2^32 - 1 entries over a few present ones; a run of chunks without samples.
claims = moov(trak([full(b'stsz', u32s(0, 0xFFFFFFFF, 10, 10, 10)),
                    full(b'stsc', u32s(0xFFFFFFFF, 1, 0, 1, 2, 1, 1)),
                    full(b'stco', u32s(0xFFFFFFFF, 100, 110, 120))]),
              trak([full(b'stsz', u32s(4, 0xFFFFFFFF)),
                    full(b'stsc', u32s(2, 1, 0xFFFFFFFF, 1, 0xFFFFFFFE, 1, 1)),
                    full(b'co64', u32s(0xFFFFFFFF) + struct.pack('>Q', 50))], b'soun'))
write('claims_reference.mp4', ftyp + claims)

# Box sizes near 2^64: a free box claiming almost all of it before the movie box, and a media data
# box that does.
near = 2**64 - 16
write('huge_size_reference.mp4', ftyp + box64(b'free', near) + moov())
write('huge_size_damaged.mp4', ftyp + box64(b'mdat', near, bytes(4096)))

mib = 1024 * 1024
with open(os.path.join(work, 'zeros.mp4'), 'wb') as f:
    f.write(ftyp + struct.pack('>I', 0) + b'mdat')
    f.truncate(32 + 8 + 100 * mib)  # a sparse tail of zeros
dense = b'\0\0\x01\x65' * (100 * mib // 4)  # a start code every 4 bytes: too close for a sample
write('start_codes_dense.mp4', ftyp + struct.pack('>I', 0) + b'mdat' + dense)
spaced = (b'\0\0\x01\x65' + b'\x11' * 12) * (100 * mib // 16)  # one 16-byte sample each
write('start_codes_spaced.mp4', ftyp + struct.pack('>I', 0) + b'mdat' + spaced)
PY

# Deep repair of 100 MiB of pictures of 14 bytes: the bundled reference's first picture, then its
# two smallest pictures over and over, behind a media-data header of size 0; the reference's
# composition offsets renamed to a free box, so that the pictures play in decoding order.
python3 - "$root/samples/reference.mp4" "$work" <<'PY'
import os, struct, sys
ref = open(sys.argv[1], 'rb').read()
work = sys.argv[2]

def boxes(pos, end):
    while pos + 8 <= end:
        size, kind = struct.unpack('>I4s', ref[pos:pos + 8])
        if size < 8:
            break
        yield kind, pos, size
        pos += size

def find(pos, end, path):
    for kind, p, s in boxes(pos, end):
        if kind == path[0]:
            if len(path) == 1:
                return p, s
            found = find(p + 8, p + s, path[1:])
            if found:
                return found
    return None

def payload(stbl, kind):
    p, s = find(stbl[0] + 8, stbl[0] + stbl[1], [kind])
    return ref[p + 8:p + s]

moov = find(0, len(ref), [b'moov'])
trak = next((p, s) for k, p, s in boxes(moov[0] + 8, moov[0] + moov[1]) if k == b'trak')
stbl = find(trak[0] + 8, trak[0] + trak[1], [b'mdia', b'minf', b'stbl'])
stsz, stco, stsc = payload(stbl, b'stsz'), payload(stbl, b'stco'), payload(stbl, b'stsc')
count = struct.unpack('>I', stsz[8:12])[0]
sizes = struct.unpack('>%dI' % count, stsz[12:12 + 4 * count])
chunks = struct.unpack('>%dI' % struct.unpack('>I', stco[4:8])[0], stco[8:])
runs = [struct.unpack('>III', stsc[8 + 12 * i:20 + 12 * i])
        for i in range(struct.unpack('>I', stsc[4:8])[0])]
positions = []
for number, chunk in enumerate(chunks, 1):
    at = chunk
    for _ in range([per for first, per, _ in runs if first <= number][-1]):
        if len(positions) < count:
            positions.append(at)
            at += sizes[len(positions) - 1]
picture = lambda i: ref[positions[i]:positions[i] + sizes[i]]
smallest = sorted(range(1, count), key=lambda i: sizes[i])[:2]
unit = picture(smallest[0]) + picture(smallest[1])
reference = bytearray(ref)
ctts = find(stbl[0] + 8, stbl[0] + stbl[1], [b'ctts'])
if ctts:
    reference[ctts[0] + 4:ctts[0] + 8] = b'free'
open(os.path.join(work, 'tiny_reference.mp4'), 'wb').write(reference)
ftyp = find(0, len(ref), [b'ftyp'])
with open(os.path.join(work, 'tiny_pictures.mp4'), 'wb') as f:
    f.write(ref[ftyp[0]:ftyp[0] + ftyp[1]] + struct.pack('>I', 0) + b'mdat' + picture(0))
    f.write(unit * (100 * 1024 * 1024 // len(unit)))
PY

samples="$root/samples"
measure() {  # measure LABEL DAMAGED REFERENCE [OPTION...]
  local status=0 outcome
  measured "$work/out.txt" "$work/time.txt" "$norvante" --cli -c "$2" -r "$3" \
    -o "$work/out.mp4" "${@:4}" || status=$?
  outcome=$(grep -h -E '^Error during|^\[100' "$work/out.txt" "$work/time.txt" | head -1 | cut -c1-70)
  printf "%-26s wall %-8s peak RSS %7.1f MiB  exit %s  %s\n" "$1" "$wall" "$rss_mib" "$status" \
    "$outcome"
  rm -f "$work/out.mp4"
}

measure "nested 100000, damaged" "$work/nested_damaged.mp4" "$samples/reference.mp4"
measure "nested 100000, reference" "$samples/truncated_no_moov.mp4" "$work/nested_reference.mp4"
measure "counts of 2^32-1" "$samples/truncated_no_moov.mp4" "$work/claims_reference.mp4"
measure "size near 2^64, reference" "$samples/truncated_no_moov.mp4" "$work/huge_size_reference.mp4"
measure "size near 2^64, damaged" "$work/huge_size_damaged.mp4" "$work/one_sample.mp4"
measure "100 MiB of zeros" "$work/zeros.mp4" "$work/one_sample.mp4"
measure "100 MiB dense start codes" "$work/start_codes_dense.mp4" "$work/one_sample.mp4"
measure "100 MiB start codes/16 B" "$work/start_codes_spaced.mp4" "$work/one_sample.mp4"
measure "the same, written" "$work/start_codes_spaced.mp4" "$work/one_sample_long.mp4"
measure "100 MiB pictures/14 B, deep" "$work/tiny_pictures.mp4" "$work/tiny_reference.mp4" --deep

command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed: the deep repair inputs are left out"; exit 0; }
measure_deep() {  # measure_deep LABEL DAMAGED REFERENCE
  local status=0 outcome
  measured "$work/out.txt" "$work/time.txt" "$norvante" --cli --deep -c "$2" -r "$3" \
    -o "$work/out.mp4" || status=$?
  outcome=$(grep -h -E '^Error during|^\[100' "$work/out.txt" "$work/time.txt" | head -1 | cut -c1-70)
  printf "%-26s wall %-8s peak RSS %7.1f MiB  exit %s  %s\n" "$1" "$wall" "$rss_mib" "$status" \
    "$outcome"
  rm -f "$work/out.mp4"
}
clip() {  # clip OUTPUT SECONDS [MORE OPTIONS...]
  local out="$1" seconds="$2"
  shift 2
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=320x240:rate=25:duration=$seconds" -f lavfi \
    -i "anoisesrc=color=pink:sample_rate=48000:duration=$seconds" -c:v libx264 -pix_fmt yuv420p \
    -g 25 -c:a aac -ac 2 "$@" "$out"
}
fragmented=(-movflags frag_keyframe+empty_moov+default_base_moof)
clip "$work/fragmented.mp4" 8 "${fragmented[@]}"
clip "$work/fragmented_reference.mp4" 1 "${fragmented[@]}"
clip "$work/fragmented_mono_reference.mp4" 1 "${fragmented[@]}" -ac 1
clip "$work/aac.mp4" 1
python3 - "$work" <<'PY'
import os, struct, sys
work = sys.argv[1]
path = lambda name: os.path.join(work, name)
data = open(path('fragmented.mp4'), 'rb').read()
# Cut inside the media at 90 %, then 100 GB of hole.
with open(path('fragment_hole.mp4'), 'wb') as f:
    f.write(data[:len(data) * 9 // 10])
    f.truncate(len(data) * 9 // 10 + 100 * 10**9)
# Fragment-header signatures, each claiming the largest header the search reads (16 MiB), over
# 20 MB after the file-type box.
signature = struct.pack('>I', 16 * 1024 * 1024) + b'moof' + struct.pack('>I', 16) + b'mfhd'
with open(path('moof_signatures.mp4'), 'wb') as f:
    f.write(data[:data.index(b'moov') - 4])
    f.write(signature * (20 * 1000 * 1000 // len(signature)))
# The reference's AAC configuration with channel configuration 0 (its layout then comes from the
# sample entry): the 4 bits after the object type and sampling-frequency index.
ref = bytearray(open(path('aac.mp4'), 'rb').read())
def descriptor(pos):  # its tag, where its body begins
    tag, pos = ref[pos], pos + 1
    while ref[pos] & 0x80:
        pos += 1
    return tag, pos + 1
tag, body = descriptor(ref.index(b'esds') + 8)  # ES descriptor
assert tag == 3
tag, body = descriptor(body + 3)  # decoder configuration, after the ES id and flags
assert tag == 4
tag, config = descriptor(body + 13)  # decoder-specific information
assert tag == 5
ref[config + 1] &= 0x87
open(path('aac_config0_reference.mp4'), 'wb').write(ref)
head = data[:data.index(b'moov') - 4]
with open(path('aac_noise.mp4'), 'wb') as f:
    f.write(head + struct.pack('>I', 0) + b'mdat' + os.urandom(2 * 1024 * 1024))
PY
measure_deep "cut fragments + 100 GB hole" "$work/fragment_hole.mp4" "$work/fragmented_reference.mp4"
measure_deep "20 MB moof signatures" "$work/moof_signatures.mp4" "$work/fragmented_reference.mp4"
# The same with a mono reference: the zero bytes of the signatures open like a mono AAC frame.
measure_deep "the same, mono AAC" "$work/moof_signatures.mp4" "$work/fragmented_mono_reference.mp4"
measure_deep "AAC configuration 0" "$work/aac_noise.mp4" "$work/aac_config0_reference.mp4"

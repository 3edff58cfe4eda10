#!/usr/bin/env bash
# Makes the seed corpora of tables_fuzz, scanner_fuzz and repair_fuzz from tiny clips encoded by
# ffmpeg and from samples/reference.mp4. The seeds are committed; this script records how they were
# made. Run from anywhere; it replaces fuzz/corpus/{tables,scanner,repair}_fuzz.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

clip() {  # clip OUTPUT VIDEO_CODEC AUDIO_CODEC SECONDS [MORE OPTIONS...]
  local out="$1" vcodec="$2" acodec="$3" seconds="$4"
  shift 4
  local args=(-v error -y -f lavfi -i "testsrc2=size=64x48:rate=10:duration=$seconds")
  [ -n "$acodec" ] && args+=(-f lavfi -i "sine=frequency=440:sample_rate=8000:duration=$seconds")
  args+=(-c:v "$vcodec" -pix_fmt yuv420p -map_metadata -1 -fflags +bitexact -flags:v +bitexact)
  [ "$vcodec" = libx265 ] && args+=(-tag:v hvc1 -x265-params log-level=error)
  [ -n "$acodec" ] && args+=(-c:a "$acodec" -flags:a +bitexact)
  ffmpeg "${args[@]}" "$@" "$out"
}

clip "$work/h264_aac.mp4" libx264 aac 1
clip "$work/h264_pcm.mov" libx264 pcm_s16le 1
clip "$work/h265_aac.mp4" libx265 aac 1
clip "$work/one_frame.mp4" libx264 "" 1 -frames:v 1
clip "$work/one_frame_h265.mp4" libx265 "" 1 -frames:v 1
ffmpeg -v error -y -i "$work/h264_aac.mp4" -c:v copy -bsf:v h264_mp4toannexb -f h264 "$work/h264.annexb"
ffmpeg -v error -y -i "$work/h265_aac.mp4" -c:v copy -bsf:v hevc_mp4toannexb -f hevc "$work/h265.annexb"

rm -rf "$here/corpus/tables_fuzz" "$here/corpus/scanner_fuzz" "$here/corpus/repair_fuzz"
mkdir -p "$here/corpus/tables_fuzz" "$here/corpus/scanner_fuzz" "$here/corpus/repair_fuzz"

python3 - "$here/corpus" "$work" "$here/../samples/reference.mp4" <<'PY'
import os, struct, sys
corpus, work, sample = sys.argv[1:4]
CONTAINERS = {b'moov', b'trak', b'mdia', b'minf', b'stbl', b'dinf', b'edts', b'udta'}

def boxes(data):
    """Top-level boxes as (type, whole box bytes, body bytes)."""
    out, pos = [], 0
    while pos + 8 <= len(data):
        size, kind = struct.unpack('>I4s', data[pos:pos + 8])
        header = 8
        if size == 1:
            size, header = struct.unpack('>Q', data[pos + 8:pos + 16])[0], 16
        elif size == 0:
            size = len(data) - pos
        if size < header:
            break
        out.append((kind, data[pos:pos + size], data[pos + header:pos + size]))
        pos += size
    return out

def child(body, kind):
    return next(b for k, _, b in boxes(body) if k == kind)

def read(name):
    return open(os.path.join(work, name), 'rb').read()

def write(target, name, data):
    open(os.path.join(corpus, target, name), 'wb').write(data)

def payload_start(data):
    at = data.find(b'mdat')
    return at + 4

def without_moov(data):
    """The clip with its movie box gone and the media data cut to 60 %."""
    out = b''
    for kind, whole, body in boxes(data):
        if kind == b'mdat':
            out += whole[:8 + len(body) * 6 // 10]
        elif kind != b'moov':
            out += whole
    return out

def overwritten_moov(data):
    at = data.find(b'moov')
    return data[:at] + b'free' + data[at + 4:]

def repair_seed(deep, damaged, reference):
    return bytes([deep]) + struct.pack('>I', len(damaged)) + damaged + reference

# tables_fuzz: each trak of the clips and of the bundled reference, in the three modes.
for label, data in [('h264_aac', read('h264_aac.mp4')), ('h265_aac', read('h265_aac.mp4')),
                    ('h264_pcm', read('h264_pcm.mov')), ('sample', open(sample, 'rb').read())]:
    moov = child(data, b'moov')
    write('tables_fuzz', label + '-moov', b'\x02' + moov)
    for i, (kind, whole, body) in enumerate(k for k in boxes(moov) if k[0] == b'trak'):
        write('tables_fuzz', f'{label}-trak{i}', b'\x00' + body)
        mdia = child(body, b'mdia')
        stbl = child(child(mdia, b'minf'), b'stbl')
        heads = b''.join(w for k, w, _ in boxes(mdia) if k in (b'mdhd', b'hdlr'))
        write('tables_fuzz', f'{label}-stbl{i}', b'\x01' + heads + stbl)

# scanner_fuzz: length-prefixed media data of each codec and the Annex B streams, a few KB each.
for label, data, h265 in [('h264_mp4', read('h264_aac.mp4'), 0), ('h265_mp4', read('h265_aac.mp4'), 1)]:
    start = payload_start(data)
    write('scanner_fuzz', label, bytes([h265 | 0x20, 0]) + data[start:start + 6000])
for label, data, h265 in [('h264_annexb', read('h264.annexb'), 0), ('h265_annexb', read('h265.annexb'), 1)]:
    write('scanner_fuzz', label, bytes([h265 | 0x40, 3]) + b'\x00\x00\x00' + data[:6000])

# repair_fuzz: a damaged file and its reference for each method, with and without deep repair.
h264, h265, mov = read('h264_aac.mp4'), read('h265_aac.mp4'), read('h264_pcm.mov')
seeds = {
    'header-restoration': (0, overwritten_moov(h264), h264),
    'reference-guided': (0, without_moov(h264), h264),
    'reference-guided-mov': (0, without_moov(mov), mov),
    'frame-scan-h264': (0, without_moov(h264), read('one_frame.mp4')),
    'frame-scan-h265': (0, without_moov(h265), read('one_frame_h265.mp4')),
    'deep-h264': (1, without_moov(h264), h264),
    'deep-h265': (1, without_moov(h265), h265),
    'deep-mov': (1, without_moov(mov), mov),
}
for name, (deep, damaged, reference) in seeds.items():
    write('repair_fuzz', name, repair_seed(deep, damaged, reference))
PY
du -sh "$here/corpus/tables_fuzz" "$here/corpus/scanner_fuzz" "$here/corpus/repair_fuzz"

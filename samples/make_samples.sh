#!/usr/bin/env bash
# Makes the bundled sample pairs from synthetic clips encoded by ffmpeg (H.264 + AAC). The files
# are committed; this script records how they were made. Run from anywhere.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

encode() {  # encode OUTPUT SECONDS PATTERN
  ffmpeg -v error -y -f lavfi -i "$3=size=320x240:rate=25:duration=$2" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$2" \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 64k \
    -map_metadata -1 -fflags +bitexact -flags:v +bitexact -flags:a +bitexact "$1"
}

# --- Overwritten movie box type: the damaged file is a clip whose 'moov' tag was overwritten with
# 'free'; header restoration puts it back. The undamaged original is kept to compare against.
encode "$here/overwritten_moov_original.mp4" 4 testsrc2
encode "$here/reference.mp4" 3 smptebars
python3 - "$here/overwritten_moov_original.mp4" "$here/overwritten_moov.mp4" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
at = data.find(b'moov')
data[at:at + 4] = b'free'
open(sys.argv[2], 'wb').write(data)
PY

# --- Truncated recording without movie box: the clip cut off at 60 % of its media data, with the
# movie box (written after the media data) lost; the intact clip serves as the reference, and
# reference-guided reconstruction rebuilds the tables for the chunks that survived.
encode "$here/truncated_reference.mp4" 4 testsrc
python3 - "$here/truncated_reference.mp4" "$here/truncated_no_moov.mp4" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
pos = 0
while pos + 8 <= len(data):  # top-level boxes: find the media data
    size, kind = struct.unpack('>I4s', data[pos:pos + 8])
    if kind == b'mdat':
        break
    pos += size
payload_start, payload_size = pos + 8, size - 8
open(sys.argv[2], 'wb').write(data[:payload_start + payload_size * 6 // 10])
PY

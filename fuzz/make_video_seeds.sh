#!/usr/bin/env bash
# Makes the seed corpus of learn_video_fuzz: the media data of tiny clips encoded by ffmpeg whose
# pictures describe themselves (H.264 and H.265 with their parameter sets in the samples, Motion
# JPEG, ProRes), cut to their first few kilobytes. The seeds are committed; this script records how
# they were made. Run from anywhere; it replaces fuzz/corpus/learn_video_fuzz.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

clip() {  # clip OUTPUT VIDEO_OPTIONS...
  local out="$1"
  shift
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=64x48:rate=10:duration=0.3" -f lavfi \
    -i "sine=frequency=440:sample_rate=8000:duration=0.3" "$@" -c:a aac -map_metadata -1 \
    -fflags +bitexact -flags:v +bitexact -flags:a +bitexact "$out"
}
clip "$work/avc3.mp4" -c:v libx264 -pix_fmt yuv420p -tag:v avc3 -x264-params repeat-headers=1
clip "$work/hev1.mp4" -c:v libx265 -pix_fmt yuv420p -tag:v hev1 \
  -x265-params log-level=error:repeat-headers=1
clip "$work/mjpeg.mov" -c:v mjpeg -pix_fmt yuvj420p
clip "$work/prores.mov" -c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le

rm -rf "$here/corpus/learn_video_fuzz"
mkdir -p "$here/corpus/learn_video_fuzz"
python3 - "$here/corpus/learn_video_fuzz" "$work" <<'PY'
import os, struct, sys
corpus, work = sys.argv[1:3]
for name in ('avc3.mp4', 'hev1.mp4', 'mjpeg.mov', 'prores.mov'):
    data = open(os.path.join(work, name), 'rb').read()
    pos = 0
    while pos + 8 <= len(data):
        size, kind = struct.unpack('>I4s', data[pos:pos + 8])
        if kind == b'mdat':
            body = data[pos + 8:pos + size]
            open(os.path.join(corpus, name.split('.')[0]), 'wb').write(body[:16000])
            break
        pos += size
PY

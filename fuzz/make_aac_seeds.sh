#!/usr/bin/env bash
# Makes the seed corpus of aac_frames_fuzz: single AAC frames of ffmpeg's encoder, each behind the
# byte that names its layout (bit 0: stereo; the bits above: the sampling-frequency index), in mono
# and stereo, with long and short windows, noise substitution, intensity and mid/side stereo, and
# escape values. The seeds are committed; this script records how they were made. Run from
# anywhere; it replaces fuzz/corpus/aac_frames_fuzz.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
corpus="$here/corpus/aac_frames_fuzz"
rm -rf "$corpus"
mkdir -p "$corpus"

sound() {  # sound OUTPUT CHANNEL_EXPRESSION CHANNELS RATE BIT_RATE
  local expression="$2"
  [ "$3" = 2 ] && expression="$2|$2"
  ffmpeg -v error -y -f lavfi -i "aevalsrc=$expression:s=$4:d=2" -c:a aac -b:a "$5" \
    -map_metadata -1 -fflags +bitexact -flags:a +bitexact "$1"
}
clicks='0.8*lt(mod(t\,0.25)\,0.004)*sin(3000*2*PI*t)+0.05*(random(0)-0.5)'
noise='0.3*sin(440*2*PI*t)+0.2*(random(0)-0.5)'
sound "$work/mono44.mp4" "$clicks" 1 44100 64k
sound "$work/stereo48.mp4" "$noise" 2 48000 128k
sound "$work/stereo16.mp4" "$clicks" 2 16000 32k

for name in mono44:1:4 stereo48:2:3 stereo16:2:8; do
  IFS=: read -r label channels index <<<"$name"
  ffprobe -v error -select_streams a:0 -show_entries packet=pos,size -of compact=p=0 \
    "$work/$label.mp4" >"$work/$label.packets"
  python3 - "$work/$label.mp4" "$work/$label.packets" "$corpus/$label" "$channels" "$index" <<'PY'
import sys
path, packets, prefix = sys.argv[1:4]
channels, index = int(sys.argv[4]), int(sys.argv[5])
data = open(path, 'rb').read()
rows = [dict(f.split('=') for f in line.strip().split('|') if f) for line in open(packets) if '=' in line]
for i, k in enumerate([1, 9, 19, 29]):
    pos, size = int(rows[k]['pos']), int(rows[k]['size'])
    open(f'{prefix}-{i}', 'wb').write(bytes([(index << 1) | (channels - 1)]) + data[pos:pos + size])
PY
done
du -sh "$corpus"

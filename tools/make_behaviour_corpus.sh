#!/usr/bin/env bash
# Fills a folder with repair cases for comparing the behaviour of two builds of norvante
# (tools/compare_behaviour.sh): each case is a damaged file and a reference, chosen so that
# together they reach every repair method and every way a repair fails.
#
#   tools/make_behaviour_corpus.sh DIR
#
# DIR is created if missing. It holds cases/ (the files) and manifest.tsv, one case a line:
#   NAME <tab> DAMAGED <tab> REFERENCE
# with the paths relative to DIR (some name files that do not exist, on purpose). A stamp records
# what the corpus was made from (this script, the bundled samples and fuzz seeds, the ffmpeg
# version); when it matches, the script returns at once. Otherwise cases/ is made again.
#
# The cases:
#   sample/...       the bundled sample pairs of samples/
#   media/...        clips encoded by ffmpeg as the real-media matrix tests encode them, damaged
#                    three ways: movie box type overwritten, movie box cut and media data truncated,
#                    and the latter with a one-frame reference that reference-guided
#                    reconstruction cannot use
#   deep/...         recordings as the deep-repair media tests encode them (another, shorter one is
#                    the reference), cut at 30/70/99 % with the media-data size 0, cut at 55 % with
#                    a 64-bit placeholder size, movie box zeroed, first 4 KiB zeroed, head missing
#   cross/...        H.264 data with an H.265 reference and the reverse
#   odd/...          empty, tiny, random and zero-filled files, missing files, folders, a sound-only
#                    reference, a reference without movie box, media data beyond 4 MiB, noise
#   fuzz_parser/...  the box-parser fuzz seeds as damaged files, with a real reference
#   fuzz_repair/...  the whole-repair fuzz seeds as damaged files, with a real reference, and
#                    split into the damaged file and reference each seed holds
# It takes about half a minute and 60 MB.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mkdir -p "$1"
dir="$(cd "$1" && pwd)"
marker="$dir/.norvante-behaviour-corpus"
stamp="$dir/stamp"

# What the corpus is made from; a change to any of it makes the corpus again.
source_stamp() {
  {
    sha256sum "$root/tools/make_behaviour_corpus.sh"
    (cd "$root" && sha256sum samples/* fuzz/corpus/parser_fuzz/* fuzz/corpus/repair_fuzz/*)
    ffmpeg -version | head -n 1
  } | sha256sum | cut -d' ' -f1
}
wanted="$(source_stamp)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ] && [ -f "$dir/manifest.tsv" ]; then
  exit 0
fi

# Only a folder this script made (or an empty one) is filled: cases/ is deleted when it is made
# again, and nothing else of a folder the user named by mistake must go.
if [ ! -f "$marker" ] && [ -n "$(ls -A "$dir")" ]; then
  echo "$dir is not empty and was not made by this script; name a new folder" >&2
  exit 2
fi
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed to make the corpus" >&2; exit 2; }
touch "$marker"
# Two comparisons started at once make the corpus once.
exec 9>"$dir/.lock"
flock 9
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ] && [ -f "$dir/manifest.tsv" ]; then
  exit 0
fi
rm -rf "$dir/cases" "$stamp" "$dir/manifest.tsv" "$dir/manifest.tsv.part"
mkdir -p "$dir/cases"
cd "$dir"

manifest="$dir/manifest.tsv.part"
: >"$manifest"
add_case() {  # add_case NAME DAMAGED REFERENCE (paths relative to DIR)
  printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$manifest"
}

# --- Clips -------------------------------------------------------------------------------------
# clip OUTPUT CONTAINER SECONDS VIDEO_CODEC AUDIO_CODEC WIDTH HEIGHT FASTSTART [MORE OPTIONS...]
# The command line of the tests' clip maker: a test pattern at 25 frames a second and a 440 Hz
# tone at 44.1 kHz; an empty codec leaves that input out.
clip() {
  local out="$1" container="$2" seconds="$3" vcodec="$4" acodec="$5" width="$6" height="$7"
  local faststart="$8"
  shift 8
  local args=(-v error -y)
  [ -n "$vcodec" ] && args+=(-f lavfi -i "testsrc2=size=${width}x${height}:rate=25:duration=$seconds")
  [ -n "$acodec" ] && args+=(-f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$seconds")
  if [ -n "$vcodec" ]; then
    args+=(-c:v "$vcodec" -pix_fmt yuv420p)
    [ "$vcodec" = libx265 ] && args+=(-tag:v hvc1 -x265-params log-level=error)
  fi
  [ -n "$acodec" ] && args+=(-c:a "$acodec")
  [ "$faststart" = yes ] && args+=(-movflags +faststart)
  ffmpeg "${args[@]}" "$@" -f "$container" "$out"
}

# --- Damage ------------------------------------------------------------------------------------
# damage KIND SOURCE TARGET [FRACTION]: writes a damaged copy of SOURCE.
#   type_overwritten  the top-level movie box's type becomes 'free'
#   cut_truncated     the movie box left out, the media data ending at 60 % of its payload with its
#                     header as it was
#   cut_size0         the file cut at FRACTION of the media data, whose size field becomes 0
#   cut_large         the same cut; the 8 bytes before the media data (ffmpeg's free or wide box)
#                     become the front of a 16-byte header whose 64-bit size is 0
#   zero_moov         the movie box's bytes all zero
#   zero_head         the first 4096 bytes zero
#   missing_head      the first 10000 bytes gone
damage() {
  python3 - "$@" <<'PY'
import struct, sys

kind, source, target = sys.argv[1:4]
fraction = float(sys.argv[4]) if len(sys.argv) > 4 else 1.0
data = bytearray(open(source, 'rb').read())

def top_boxes(data):
    """(type, position, size, header size) of each top-level box."""
    boxes, pos = [], 0
    while pos + 8 <= len(data):
        size, kind = struct.unpack('>I4s', data[pos:pos + 8])
        header = 8
        if size == 1:
            size, header = struct.unpack('>Q', data[pos + 8:pos + 16])[0], 16
        if size < 8:
            break
        boxes.append((kind, pos, size, header))
        pos += size
    return boxes

def box(kind):
    for b in top_boxes(data):
        if b[0] == kind:
            return b
    sys.exit(f'{source}: no top-level {kind.decode()} box')

if kind == 'type_overwritten':
    _, pos, _, _ = box(b'moov')
    data[pos + 4:pos + 8] = b'free'
elif kind == 'cut_truncated':
    out = bytearray()
    for k, pos, size, header in top_boxes(data):
        if k == b'moov':
            continue
        end = pos + size
        if k == b'mdat':
            end = pos + header + (size - header) * 6 // 10
        out += data[pos:end]
    data = out
elif kind in ('cut_size0', 'cut_large'):
    _, pos, size, _ = box(b'mdat')
    cut = pos + 8 + int(fraction * (size - 8))
    data = data[:cut]
    if kind == 'cut_size0':
        data[pos:pos + 4] = struct.pack('>I', 0)
    else:
        if pos < 8:
            sys.exit(f'{source}: no box before the media data')
        data[pos - 8:pos + 8] = struct.pack('>I4sQ', 1, b'mdat', 0)
elif kind == 'zero_moov':
    _, pos, size, _ = box(b'moov')
    data[pos:pos + size] = bytes(size)
elif kind == 'zero_head':
    data[:4096] = bytes(4096)
elif kind == 'missing_head':
    data = data[10000:]
else:
    sys.exit(f'unknown damage {kind}')
open(target, 'wb').write(data)
PY
}

# --- The bundled samples -----------------------------------------------------------------------
mkdir -p cases/sample
cp "$root"/samples/*.mp4 cases/sample/
add_case sample/overwritten_moov cases/sample/overwritten_moov.mp4 cases/sample/reference.mp4
add_case sample/overwritten_moov_original cases/sample/overwritten_moov_original.mp4 \
  cases/sample/reference.mp4
add_case sample/truncated_no_moov cases/sample/truncated_no_moov.mp4 \
  cases/sample/truncated_reference.mp4
add_case sample/truncated_no_moov_other_reference cases/sample/truncated_no_moov.mp4 \
  cases/sample/reference.mp4

# --- The real-media matrix ---------------------------------------------------------------------
# media_kind NAME CONTAINER SECONDS VIDEO AUDIO WIDTH HEIGHT FASTSTART [MORE...]: the clip, a
# one-frame clip of the same settings, and the three damages.
media_kind() {
  local name="$1" container="$2"
  shift 1
  local base=(-bf 0 -map_metadata -1 -fflags +bitexact)
  local folder="cases/media/$name"
  mkdir -p "$folder"
  clip "$folder/original.$container" "$@" "${base[@]}" "${extra[@]}"
  clip "$folder/one_frame.$container" "$@" "${base[@]}" "${extra[@]}" -frames:v 1 -use_editlist 0
  damage type_overwritten "$folder/original.$container" "$folder/type_overwritten.$container"
  damage cut_truncated "$folder/original.$container" "$folder/cut_truncated.$container"
  add_case "media/$name/movie_type_overwritten" "$folder/type_overwritten.$container" \
    "$folder/original.$container"
  add_case "media/$name/movie_cut_media_truncated" "$folder/cut_truncated.$container" \
    "$folder/original.$container"
  add_case "media/$name/movie_cut_reference_unusable" "$folder/cut_truncated.$container" \
    "$folder/one_frame.$container"
}
extra=()
media_kind h264_aac_mp4 mp4 2 libx264 aac 160 120 no
media_kind h265_aac_mp4 mp4 2 libx265 aac 160 120 no
media_kind h264_pcm_mov mov 2 libx264 pcm_s16le 160 120 no
# Lossless frames, so that the single track holds several 1 MiB chunks.
extra=(-qp 0 -preset ultrafast)
media_kind h264_video_only_mp4 mp4 5 libx264 "" 480 360 no
extra=()
media_kind h264_aac_moov_first_mp4 mp4 2 libx264 aac 160 120 yes

# --- Interrupted recordings (deep repair) ------------------------------------------------------
# recording NAME CONTAINER VIDEO AUDIO DAMAGES -- [MORE...]: a 2 s recording and a 1 s reference
# of the same settings; DAMAGES is a list of NAME=KIND[:FRACTION].
recording() {
  local name="$1" container="$2" vcodec="$3" acodec="$4" damages="$5"
  shift 6
  local folder="cases/deep/$name"
  mkdir -p "$folder"
  clip "$folder/original.$container" "$container" 2 "$vcodec" "$acodec" 160 120 no "$@"
  clip "$folder/reference.$container" "$container" 1 "$vcodec" "$acodec" 160 120 no "$@"
  local item case_name kind fraction
  for item in $damages; do
    case_name="${item%%=*}"
    kind="${item#*=}"
    fraction=""
    if [[ "$kind" == *:* ]]; then
      fraction="${kind#*:}"
      kind="${kind%%:*}"
    fi
    damage "$kind" "$folder/original.$container" "$folder/$case_name.$container" $fraction
    add_case "deep/$name/$case_name" "$folder/$case_name.$container" "$folder/reference.$container"
  done
}
all_damages="Cut30=cut_size0:0.30 Cut70=cut_size0:0.70 Cut99=cut_size0:0.99
  Cut55LargeHeader=cut_large:0.55 ZeroedMovie=zero_moov ZeroedHead=zero_head
  MissingHead=missing_head"
recording H264Aac mp4 libx264 aac "$all_damages" -- -g 12
recording H265Aac mp4 libx265 aac "$all_damages" -- -x265-params log-level=error:keyint=12:open-gop=0
recording BFramesSlices mp4 libx264 aac "$all_damages" -- -g 12 -bf 3 -slices 4
recording H264PcmMovTimecode mov libx264 pcm_s16le "$all_damages" -- \
  -map 1:a -map 0:v -timecode 00:00:00:00 -g 12
recording VideoOnly mp4 libx264 "" "$all_damages" -- -g 12
recording H265OpenGop mp4 libx265 aac "Cut45=cut_size0:0.45 Cut80=cut_size0:0.80 ZeroedMovie=zero_moov" \
  -- -x265-params log-level=error:keyint=12:min-keyint=12:open-gop=1
# The movie box in front of the media data: a cut leaves it whole.
recording MoovFirst mp4 libx264 aac "Cut70=cut_size0:0.70 ZeroedMovie=zero_moov" -- \
  -g 12 -movflags +faststart

# --- One codec's data with the other's reference -----------------------------------------------
add_case cross/h264_data_h265_reference cases/media/h264_aac_mp4/cut_truncated.mp4 \
  cases/media/h265_aac_mp4/original.mp4
add_case cross/h265_data_h264_reference cases/media/h265_aac_mp4/cut_truncated.mp4 \
  cases/media/h264_aac_mp4/original.mp4
add_case cross/h264_cut70_h265_reference cases/deep/H264Aac/Cut70.mp4 cases/deep/H265Aac/reference.mp4
add_case cross/h265_cut70_h264_reference cases/deep/H265Aac/Cut70.mp4 cases/deep/H264Aac/reference.mp4

# --- Odd inputs --------------------------------------------------------------------------------
mkdir -p cases/odd/folder_input
real_reference=cases/media/h264_aac_mp4/original.mp4
clip cases/odd/sound_only.mp4 mp4 2 "" aac 0 0 no -map_metadata -1 -fflags +bitexact
python3 - cases/odd "$real_reference" <<'PY'
import random, struct, sys
folder, reference = sys.argv[1:3]
head = open(reference, 'rb').read()
def write(name, data):
    open(f'{folder}/{name}', 'wb').write(data)
write('empty.mp4', b'')
write('head_31.mp4', head[:31])
write('head_40.mp4', head[:40])
# A file-type box and a media-data header with a 64-bit size: 40 bytes, the last 8 of them the
# large size, so that the payload start lands exactly on the end of the file.
ftyp = struct.pack('>I4s4sI', 24, b'ftyp', b'isom', 512) + b'isomiso2'
write('mdat64_header_40.mp4', ftyp + struct.pack('>I4sQ', 1, b'mdat', 16))
rng = random.Random(20240601)
write('random_1mib.mp4', rng.randbytes(1 << 20))
write('zeros_1mib.mp4', bytes(1 << 20))
# Media data with no video in it, behind a media-data header of size 0: small, and 40 MiB so that
# the deep walk reports its progress several times before it gives up.
write('noise_after_mdat.mp4', ftyp + struct.pack('>I4s', 0, b'mdat') + rng.randbytes(200000))
write('noise_40mib_after_mdat.mp4', ftyp + struct.pack('>I4s', 0, b'mdat') + rng.randbytes(40 << 20))
PY
# The media data further than 4 MiB into the file, behind a large free box, and the movie box
# left out so that header restoration declines.
python3 - cases/deep/H264Aac/original.mp4 cases/odd/mdat_beyond_4mib.mp4 <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
padding = 4608 * 1024
out, pos = b'', 0
while pos + 8 <= len(data):
    size, kind = struct.unpack('>I4s', data[pos:pos + 8])
    if size < 8:
        break
    if kind == b'mdat':
        out += struct.pack('>I4s', padding, b'free') + bytes(padding - 8)
    if kind != b'moov':
        out += data[pos:pos + size]
    pos += size
open(sys.argv[2], 'wb').write(out)
PY
# A reference whose movie box holds its movie header and nothing else.
python3 - "$real_reference" cases/odd/moov_without_tracks.mp4 <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
out, pos = b'', 0
while pos + 8 <= len(data):
    size, kind = struct.unpack('>I4s', data[pos:pos + 8])
    if size < 8:
        break
    if kind == b'moov':
        body, at = data[pos + 8:pos + size], 0
        while at + 8 <= len(body):
            child_size, child = struct.unpack('>I4s', body[at:at + 8])
            if child == b'mvhd':
                out += struct.pack('>I4s', 8 + child_size, b'moov') + body[at:at + child_size]
                break
            at += max(child_size, 8)
    else:
        out += data[pos:pos + size]
    pos += size
open(sys.argv[2], 'wb').write(out)
PY
add_case odd/empty cases/odd/empty.mp4 "$real_reference"
add_case odd/head_31_bytes cases/odd/head_31.mp4 "$real_reference"
add_case odd/head_40_bytes cases/odd/head_40.mp4 "$real_reference"
add_case odd/mdat64_header_40_bytes cases/odd/mdat64_header_40.mp4 "$real_reference"
add_case odd/random_bytes cases/odd/random_1mib.mp4 "$real_reference"
add_case odd/zeros cases/odd/zeros_1mib.mp4 "$real_reference"
add_case odd/noise_after_mdat cases/odd/noise_after_mdat.mp4 "$real_reference"
add_case odd/noise_40mib_after_mdat cases/odd/noise_40mib_after_mdat.mp4 \
  cases/media/h264_video_only_mp4/original.mp4
add_case odd/mdat_beyond_4mib cases/odd/mdat_beyond_4mib.mp4 cases/deep/H264Aac/reference.mp4
add_case odd/sound_only_reference cases/deep/H264Aac/Cut70.mp4 cases/odd/sound_only.mp4
add_case odd/missing_damaged cases/odd/no_such_damaged.mp4 "$real_reference"
add_case odd/missing_reference cases/deep/H264Aac/Cut70.mp4 cases/odd/no_such_reference.mp4
add_case odd/missing_both cases/odd/no_such_damaged.mp4 cases/odd/no_such_reference.mp4
add_case odd/reference_without_moov cases/deep/H264Aac/Cut70.mp4 cases/deep/H264Aac/ZeroedMovie.mp4
add_case odd/reference_moov_without_tracks cases/deep/H264Aac/Cut70.mp4 cases/odd/moov_without_tracks.mp4
add_case odd/reference_cut_no_moov cases/deep/H264Aac/Cut70.mp4 cases/deep/H264Aac/Cut30.mp4
add_case odd/damaged_is_folder cases/odd/folder_input "$real_reference"
add_case odd/reference_is_folder cases/deep/H264Aac/Cut70.mp4 cases/odd/folder_input
add_case odd/reference_empty cases/deep/H264Aac/Cut70.mp4 cases/odd/empty.mp4
add_case odd/reference_random cases/deep/H264Aac/Cut70.mp4 cases/odd/random_1mib.mp4
add_case odd/damaged_is_reference "$real_reference" "$real_reference"

# --- Fuzz seeds --------------------------------------------------------------------------------
mkdir -p cases/fuzz_parser cases/fuzz_repair cases/fuzz_repair_split
for seed in "$root"/fuzz/corpus/parser_fuzz/*; do
  name="$(basename "$seed")"
  cp "$seed" "cases/fuzz_parser/$name"
  add_case "fuzz_parser/$name" "cases/fuzz_parser/$name" "$real_reference"
done
for seed in "$root"/fuzz/corpus/repair_fuzz/*; do
  name="$(basename "$seed")"
  cp "$seed" "cases/fuzz_repair/$name"
  add_case "fuzz_repair/$name" "cases/fuzz_repair/$name" "$real_reference"
  # A repair seed is a flag byte, the damaged file's length (4 bytes, big-endian, taken modulo
  # what follows), the damaged file and the reference.
  python3 - "$seed" "cases/fuzz_repair_split/$name" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
rest = data[5:]
length = struct.unpack('>I', data[1:5])[0] % (len(rest) + 1) if rest else 0
open(sys.argv[2] + '.damaged', 'wb').write(rest[:length])
open(sys.argv[2] + '.reference', 'wb').write(rest[length:])
PY
  add_case "fuzz_repair_split/$name" "cases/fuzz_repair_split/$name.damaged" \
    "cases/fuzz_repair_split/$name.reference"
done

mv "$manifest" "$dir/manifest.tsv"
echo "$wanted" >"$stamp"
echo "corpus: $(wc -l <"$dir/manifest.tsv") cases in $dir ($(du -sh "$dir/cases" | cut -f1))" >&2

#!/usr/bin/env bash
# A batch of cut-off recordings: wall time of norvante --batch with -j 1 and -j 2 beside a cp of
# the same files, each followed by sync so that every run ends with its bytes on the disk. Makes
# its own files in a temporary folder and removes them (FILES x SIZE_MB of disk, twice).
#   bench/batch.sh [FILES] [SIZE_MB]   (default 20 files of 100 MB)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
files="${1:-20}"
size_mb="${2:-100}"
binary="$root/build/src/cli/norvante"
[ -x "$binary" ] || { echo "build first: ./run.sh --help" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/norvante-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
source "$root/bench/measure.sh"

# One camera: H.264 with AAC at 1280x720 and a high bit rate (noise defeats the coder), recorded
# long enough to cut SIZE_MB off its start; a short healthy recording of the same settings.
record() {  # record SECONDS PATH
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=$1" \
    -f lavfi -i "anoisesrc=color=pink:amplitude=0.5:sample_rate=48000:duration=$1:seed=1" \
    -vf "noise=alls=30:allf=t" -c:v libx264 -preset ultrafast -qp 12 -g 30 -c:a aac "$2"
}
record 3 "$work/reference.mp4"
seconds=$(( size_mb / 3 + 5 ))
record "$seconds" "$work/long.mp4"
long_size=$(stat -c %s "$work/long.mp4")
if (( long_size < size_mb * 1048576 )); then
  echo "the recording holds only $long_size bytes; asked for $size_mb MB" >&2
  exit 1
fi
mkdir "$work/card"
for i in $(seq -w 1 "$files"); do
  head -c $(( size_mb * 1048576 )) "$work/long.mp4" > "$work/card/clip$i.mp4"
done
rm "$work/long.mp4"
echo "$files cut-off recordings of $size_mb MB each (H.264 + AAC, 1280x720), $(nproc) cores"
sync

run() {  # run LABEL COMMAND...
  local out="$work/out"
  rm -rf "$out"
  mkdir "$out"
  cat "$work"/card/* >/dev/null  # the same warm page cache for every run
  sync
  measured "$work/stdout.txt" "$work/time.txt" bash -c "\"\$@\" && sync" _ "${@:2}"
  printf "%-28s wall %-10s (%6.1f MB/s) peak RSS %7.1f MiB\n" "$1" "$wall" \
    "$(echo "$files $size_mb $wall_seconds" | awk '{ printf "%.1f", $1 * $2 / $3 }')" "$rss_mib"
}

run "cp + sync" cp -r "$work/card/." "$work/out/"
for jobs in 1 2; do
  run "norvante --batch -j $jobs" "$binary" --batch -j "$jobs" -c "$work/card" \
    -r "$work/reference.mp4" -o "$work/out"
  tail -1 "$work/stdout.txt"
done

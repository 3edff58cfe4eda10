#!/usr/bin/env bash
# Takes the screenshots of the desktop window into docs/ on a virtual X display, after real
# repairs of the bundled sample pairs: main-window.png and result-dialog.png (header restoration),
# help-window.png, result-dialog-partial.png (the cut-off recording without deep repair),
# diagnosis-dialog.png (its diagnosis), main-window-repairing.png (during a deep repair of it),
# result-dialog-deep.png (its result), batch-window.png and batch-result-dialog.png (a batch of both
# pairs' damaged files, each reference chosen automatically).
#   tools/screenshot.sh            the nine pictures of docs/
#   tools/screenshot.sh --minimum  only DIR/main-window-minimum.png at the minimum window size
#                                  (DIR: $SCREENSHOT_DIR, by default a new temporary folder)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/tools/deps.sh"
norvante_install_missing xvfb xauth >&2

build="${NORVANTE_BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi
cmake --build "$build" --target norvante_screenshot >&2

# The sample pairs under a short, fixed folder name, since the paths show in the picture.
videos=/tmp/norvante-demo/Videos
rm -rf /tmp/norvante-demo
trap 'rm -rf /tmp/norvante-demo' EXIT
mkdir -p "$videos"
cp "$root/samples/overwritten_moov.mp4" "$videos/boda_2024.mp4"
cp "$root/samples/reference.mp4" "$videos/referencia.mp4"
cp "$root/samples/truncated_no_moov.mp4" "$videos/cumple_cortado.mp4"
cp "$root/samples/truncated_reference.mp4" "$videos/cumple_referencia.mp4"
# A card of both pairs for the batch pictures: each damaged file's reference is chosen among the
# healthy ones.
card=/tmp/norvante-demo/Tarjeta
mkdir -p "$card"
cp "$root/samples/overwritten_moov.mp4" "$card/boda_2024.mp4"
cp "$root/samples/reference.mp4" "$card/boda_referencia.mp4"
cp "$root/samples/truncated_no_moov.mp4" "$card/cumple_cortado.mp4"
cp "$root/samples/truncated_reference.mp4" "$card/cumple_referencia.mp4"

out="$root/docs"
extra=()
if [ "${1:-}" = "--minimum" ]; then
  out="${SCREENSHOT_DIR:-$(mktemp -d /tmp/norvante-minimum.XXXXXX)}"
  extra=(--minimum)
fi
mkdir -p "$out"

unset QT_QPA_PLATFORM  # the real X display of xvfb-run, not the offscreen one of the tests
NORVANTE_SCREENSHOT_BATCH="$([ "${1:-}" = "--minimum" ] || echo "$card")" \
  xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -dpi 96" \
  "$build/src/gui/norvante_screenshot" "$out" "$videos/boda_2024.mp4" "$videos/referencia.mp4" \
  "$videos/boda_2024_reparado.mp4" "$videos/cumple_cortado.mp4" "$videos/cumple_referencia.mp4" \
  "$videos/cumple_cortado_reparado.mp4" "${extra[@]}"

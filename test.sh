#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the main build (g++, with the window),
# the engine and its tests again under AddressSanitizer and UndefinedBehaviorSanitizer (clang),
# and a short run of every fuzz target.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$root/tools/deps.sh"
norvante_install_missing
export QT_QPA_PLATFORM=offscreen
jobs="$(nproc)"

configure() {  # configure BUILD_DIR CMAKE_ARGS... (warnings are errors here, not in a user's build)
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANTE_WERROR=ON "${@:2}" \
    >/dev/null
}

echo "== main build"
configure "$root/build"
cmake --build "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

# The README's first set-up command, on the bundled sample: run.sh must find the program it built.
echo "== ./run.sh on the bundled sample"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
"$root/run.sh" --cli -c "$root/samples/overwritten_moov.mp4" -r "$root/samples/reference.mp4" \
  -o "$scratch/repaired.mp4" >/dev/null
cmp -s "$scratch/repaired.mp4" "$root/samples/overwritten_moov_original.mp4"

# One clang build serves both: the engine instrumented for the sanitizers and for coverage, its
# tests, and the fuzz targets, so the engine is compiled once for the two.
echo "== sanitizer build (address, undefined), with the fuzz targets"
asan="$root/build-asan"
configure "$asan" -DCMAKE_CXX_COMPILER=clang++ \
  -DNORVANTE_SANITIZE=ON -DNORVANTE_FUZZ=ON -DNORVANTE_BUILD_GUI=OFF -DNORVANTE_BENCH=OFF
cmake --build "$asan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$asan" --output-on-failure -j "$jobs"

echo "== fuzz smoke runs"
NORVANTE_FUZZ_BUILD="$asan" "$root/fuzz/run.sh" "${NORVANTE_FUZZ_SECONDS:-5}"

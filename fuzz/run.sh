#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each and prints executions, coverage and crashes.
#   fuzz/run.sh SECONDS [TARGET...]
# Targets are built with clang in build-fuzz/, or in the build folder NORVANTE_FUZZ_BUILD names
# (configured with -DNORVANTE_FUZZ=ON, as test.sh does). Each starts from its seed corpus in
# fuzz/corpus/ and grows a working corpus in fuzz/corpus-work/ (not committed); crashing inputs
# land in fuzz/artifacts/. The exit status is 1 when any target crashed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:?usage: fuzz/run.sh SECONDS [TARGET...]}"
shift
build="${NORVANTE_FUZZ_BUILD:-$root/build-fuzz}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DNORVANTE_FUZZ=ON -DNORVANTE_BUILD_GUI=OFF -DNORVANTE_BUILD_TESTS=OFF -DNORVANTE_BENCH=OFF >/dev/null
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(sed -n 's/^set(NORVANTE_FUZZ_TARGETS \(.*\))$/\1/p' "$root/fuzz/CMakeLists.txt" | tr ' ' '\n')
fi
cmake --build "$build" --target "${targets[@]}" >/dev/null

failed=0
printf "%-22s %12s %10s %10s %8s\n" target executions coverage features crashes
for target in "${targets[@]}"; do
  work="$root/fuzz/corpus-work/$target"
  artifacts="$root/fuzz/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  seeds=()
  [ -d "$root/fuzz/corpus/$target" ] && seeds=("$root/fuzz/corpus/$target")
  # Each run logs to a file of its own, which becomes last-run.log at the end, so runs of the same
  # target side by side (a long run and the smoke run of test.sh) do not write into one file.
  log="$(mktemp "$artifacts/run-XXXXXX.log")"
  before=$(find "$artifacts" -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' | wc -l)
  set +e
  "$build/fuzz/$target" "$work" "${seeds[@]}" -max_total_time="$seconds" -max_len=1048576 \
    -timeout=30 -rss_limit_mb=4096 -artifact_prefix="$artifacts/" -print_final_stats=1 >"$log" 2>&1
  status=$?
  set -e
  mv -f "$log" "$artifacts/last-run.log"
  log="$artifacts/last-run.log"
  after=$(find "$artifacts" -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' | wc -l)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -ao 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  ft=$(grep -ao 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  crashes=$((after - before))
  printf "%-22s %12s %10s %10s %8s\n" "$target" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$crashes"
  if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    failed=1
    echo "  $target failed (status $status); see $log" >&2
    grep -a -m 5 -E 'ERROR|SUMMARY|==[0-9]+==' "$log" >&2 || true
  fi
done
exit "$failed"

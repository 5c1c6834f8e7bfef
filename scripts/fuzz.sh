#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each one for the given number of
# seconds (default 60) on its seed corpus. They are part of the dev build in
# build/ (preset "dev", clang, whose libraries are instrumented for them and
# serve the tests too); a build/ not yet configured is configured so.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
if [[ ! -f build/CMakeCache.txt ]]; then
  cmake --preset dev >/dev/null
fi
if ! grep -q '^VDK_BUILD_FUZZ:BOOL=ON$' build/CMakeCache.txt; then
  echo "fuzz: build/ is configured without the fuzz targets (-DVDK_BUILD_FUZZ=ON, preset dev)" >&2
  exit 1
fi
# Only the fuzz targets and their libraries, when called on their own.
cmake --build build --target fuzzers
shopt -s nullglob
# Each target runs on its own core, several at once: one at a time the smoke
# run alone took over five minutes of an otherwise idle machine. Each run's
# output is kept apart and printed in order, and any failing run fails the
# whole script after all have ended.
jobs=${VDK_FUZZ_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
run_one() {
  local target=$1 seconds=$2 logs=$3 name work status=0
  name=$(basename "$target" _fuzzer)
  work=$(mktemp -d)
  [[ -d fuzz/corpus/$name ]] && cp -r "fuzz/corpus/$name/." "$work/"
  "$target" -max_total_time="$seconds" -print_final_stats=0 "$work" >"$logs/$name.log" 2>&1 || status=$?
  rm -rf "$work"
  echo "$status" >"$logs/$name.status"
}
export -f run_one
targets=()
for target in build/fuzz/*_fuzzer; do
  name=$(basename "$target" _fuzzer)
  if awk -v n="$name" '!/^[[:space:]]*(#|$)/ && NF >= 2 && $1 == n {found=1} END {exit !found}' fuzz/smoke-skip; then
    echo "fuzz: $name not run (fuzz/smoke-skip)"
    continue
  fi
  targets+=("$target")
done
# xargs puts each target after the fixed arguments, so it arrives as $3.
printf '%s\0' "${targets[@]}" | xargs -0 -r -n 1 -P "$jobs" bash -c 'run_one "$3" "$1" "$2"' _ "$seconds" "$logs"
failed=0
for target in "${targets[@]}"; do
  name=$(basename "$target" _fuzzer)
  echo "fuzz: $name for ${seconds}s"
  status=$(cat "$logs/$name.status" 2>/dev/null || echo missing)
  if [[ $status == 0 ]]; then
    tail -n 3 "$logs/$name.log"
  else
    cat "$logs/$name.log"
    echo "fuzz: $name failed (status $status)" >&2
    failed=1
  fi
done
exit "$failed"

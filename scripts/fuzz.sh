#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each one
# for the given number of seconds (default 60) on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVDK_BUILD_FUZZ=ON -DVDK_BUILD_TESTS=OFF -DVDK_BUILD_BENCH=OFF >/dev/null
# Only the fuzz targets and their libraries: the rest of the tree is built
# and tested by the main build.
cmake --build build-fuzz --target fuzzers
shopt -s nullglob
for target in build-fuzz/fuzz/*_fuzzer; do
  name=$(basename "$target" _fuzzer)
  if awk -v n="$name" '!/^[[:space:]]*(#|$)/ && NF >= 2 && $1 == n {found=1} END {exit !found}' fuzz/smoke-skip; then
    echo "fuzz: $name not run (fuzz/smoke-skip)"
    continue
  fi
  work=$(mktemp -d)
  [[ -d fuzz/corpus/$name ]] && cp -r "fuzz/corpus/$name/." "$work/"
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=0 "$work" 2>&1 | tail -n 3
  rm -rf "$work"
done

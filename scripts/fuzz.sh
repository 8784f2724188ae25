#!/usr/bin/env bash
# Builds the telvaro reply fuzzer with clang, ASan and UBSan (build dir build-fuzz) and
# runs it from the seed corpus for a fixed number of executions, a minute at most.
# Exits non-zero on a finding; the crashing input is left in the build dir.
# Usage: scripts/fuzz.sh [runs] (default 2000000).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-fuzz
runs=${1:-2000000}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DVTX_BUILD_FUZZERS=ON -DVTX_SANITIZE=ON -DVTX_WERROR=ON
cmake --build "$build" -j"$(nproc)" --target telvaro_reply_fuzzer

# libFuzzer adds what it finds to the corpus directory: work on a copy.
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp tests/fuzz/corpus/* "$corpus"/
"$build/bin/telvaro_reply_fuzzer" -runs="$runs" -max_total_time=60 -max_len=1100 -timeout=10 \
    -artifact_prefix="$build/" -print_final_stats=1 "$corpus"

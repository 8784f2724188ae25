#!/usr/bin/env bash
# Builds the telvaro fuzzers with clang, ASan and UBSan (build dir build-fuzz) and runs
# each from its seed corpus (tests/fuzz/<name>_corpus) for a fixed number of executions,
# at most a minute each: telvaro_reply_fuzzer (replies to the device queries) and
# telvaro_programming_fuzzer (whole programming runs). Exits non-zero on a finding; the
# crashing input is left in the build dir. Installs clang and its libFuzzer runtime first
# when they are missing (scripts/install-deps.sh fuzz).
# Usage: scripts/fuzz.sh [runs] (default 2000000 per fuzzer).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh fuzz

build=build-fuzz
runs=${1:-2000000}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DVTX_BUILD_FUZZERS=ON -DVTX_SANITIZE=ON -DVTX_TSAN=OFF -DVTX_WERROR=ON
cmake --build "$build" -j"$(nproc)" --target telvaro_reply_fuzzer telvaro_programming_fuzzer

run() {
  local name=$1 corpus_name=$2 max_len=$3
  # libFuzzer adds what it finds to the corpus directory: work on a copy.
  local corpus
  corpus=$(mktemp -d)
  cp "tests/fuzz/${corpus_name}"/* "$corpus"/
  local status=0
  "$build/bin/$name" -runs="$runs" -max_total_time=60 -max_len="$max_len" -timeout=10 \
      -artifact_prefix="$build/$name-" -print_final_stats=1 "$corpus" || status=$?
  rm -rf "$corpus"
  return $status
}

run telvaro_reply_fuzzer reply_corpus 1100
run telvaro_programming_fuzzer programming_corpus 4096

#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs all
# tests. Usage: scripts/test.sh [build-dir] (default: build). With VTX_SANITIZE=1 the
# build uses AddressSanitizer and UndefinedBehaviorSanitizer. The configuration is
# scripts/configure.sh, shared with scripts/demo.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${1:-build}
bash scripts/configure.sh "$build"
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j2

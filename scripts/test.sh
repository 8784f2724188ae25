#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs all
# tests. Usage: scripts/test.sh [build-dir] (default: build). With VTX_SANITIZE=1 the
# build uses AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${1:-build}
sanitize=${VTX_SANITIZE:-0}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVTX_WERROR=ON \
      -DVTX_SANITIZE=$([ "$sanitize" = 1 ] && echo ON || echo OFF)
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j2

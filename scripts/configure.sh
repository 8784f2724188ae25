#!/usr/bin/env bash
# The one build configuration that scripts/test.sh and scripts/demo.sh share, so that
# running one after the other rebuilds only what changed: RelWithDebInfo, warnings as
# errors; with VTX_SANITIZE=1 AddressSanitizer and UndefinedBehaviorSanitizer, with
# VTX_SANITIZE=thread clang and ThreadSanitizer. VTX_PYTHON_TESTS=ON requires the Python
# tests (python3 and pytest, as scripts/test.sh asks), OFF leaves them out; unset, the
# build directory keeps its setting (AUTO at first: where pytest is installed).
# Installs first what the configuration needs (scripts/install-deps.sh).
# Usage: scripts/configure.sh [build-dir] (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
sanitize=${VTX_SANITIZE:-0}
purposes=()
case "$sanitize" in
  0) options=(-DVTX_SANITIZE=OFF -DVTX_TSAN=OFF) ;;
  1) options=(-DVTX_SANITIZE=ON -DVTX_TSAN=OFF) ;;
  thread)
    purposes+=(sanitizers)
    options=(-DVTX_SANITIZE=OFF -DVTX_TSAN=ON
             -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "VTX_SANITIZE must be 0, 1 or thread" >&2; exit 2 ;;
esac
case "${VTX_PYTHON_TESTS:-}" in
  "") ;;
  ON) purposes+=(tests); options+=(-DVTX_PYTHON_TESTS=ON) ;;
  OFF|AUTO) options+=(-DVTX_PYTHON_TESTS="$VTX_PYTHON_TESTS") ;;
  *) echo "VTX_PYTHON_TESTS must be ON, OFF or AUTO" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh "${purposes[@]}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVTX_WERROR=ON "${options[@]}"

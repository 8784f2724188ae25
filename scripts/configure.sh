#!/usr/bin/env bash
# The one build configuration that scripts/test.sh and scripts/demo.sh share, so that
# running one after the other rebuilds only what changed: RelWithDebInfo, warnings as
# errors; with VTX_SANITIZE=1 AddressSanitizer and UndefinedBehaviorSanitizer, with
# VTX_SANITIZE=thread clang and ThreadSanitizer.
# Usage: scripts/configure.sh [build-dir] (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
sanitize=${VTX_SANITIZE:-0}
case "$sanitize" in
  0) options=(-DVTX_SANITIZE=OFF -DVTX_TSAN=OFF) ;;
  1) options=(-DVTX_SANITIZE=ON -DVTX_TSAN=OFF) ;;
  thread)
    options=(-DVTX_SANITIZE=OFF -DVTX_TSAN=ON
             -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "VTX_SANITIZE must be 0, 1 or thread" >&2; exit 2 ;;
esac
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVTX_WERROR=ON "${options[@]}"

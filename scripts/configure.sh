#!/usr/bin/env bash
# The one build configuration that scripts/test.sh and scripts/demo.sh share, so that
# running one after the other rebuilds only what changed: RelWithDebInfo, warnings as
# errors, sanitizers with VTX_SANITIZE=1.
# Usage: scripts/configure.sh [build-dir] (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
sanitize=${VTX_SANITIZE:-0}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVTX_WERROR=ON \
      -DVTX_SANITIZE=$([ "$sanitize" = 1 ] && echo ON || echo OFF)

#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs all
# tests, the Python package's included (VTX_PYTHON_TESTS=ON: python3 and pytest are
# installed and required). Usage: scripts/test.sh [build-dir] (default: build). With
# VTX_SANITIZE=1 the build uses AddressSanitizer and UndefinedBehaviorSanitizer; with
# VTX_SANITIZE=thread it is built with clang and ThreadSanitizer, and any report fails
# the test. The configuration is scripts/configure.sh (which installs what it needs
# through scripts/install-deps.sh), shared with scripts/demo.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

# The service console's page tests drive Debian's headless Chromium.
bash scripts/install-deps.sh browser
build=${1:-build}
VTX_PYTHON_TESTS=${VTX_PYTHON_TESTS:-ON} bash scripts/configure.sh "$build"
cmake --build "$build" -j"$(nproc)"
if [ "${VTX_SANITIZE:-0}" = thread ]; then
  # A report makes the process exit non-zero, so the test fails.
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
fi
junit="$(realpath "$build")/ctest-results.xml"
ctest --test-dir "$build" --output-on-failure -j2 --output-junit "$junit"
# A skipped test is run once more on its own and reported; more than a few fail the run.
python3 scripts/skipped-tests.py "$build" "$junit"

#!/usr/bin/env bash
# The service console against the bundled device simulator: starts four devsim devices
# on pseudo-terminals and `telvaro serve` with their lines and the sample images, and
# prints the page's address. Ctrl-C ends all of them.
# Usage: scripts/serve-devsim.sh [--installed] [ADDR:PORT]   (default 127.0.0.1:8080)
#   from a source tree: builds what changed into VTX_BUILD_DIR (default build) first;
#   --installed: the telvaro and devsim found on PATH (the packages, or a prefix's bin),
#   with the samples installed beside them (PREFIX/share/vtx/samples); nothing is built.
set -euo pipefail
installed=0
if [ "${1:-}" = "--installed" ]; then installed=1; shift; fi
listen=${1:-127.0.0.1:8080}

if [ "$installed" = 1 ]; then
  telvaro=$(command -v telvaro) || { echo "no telvaro on PATH" >&2; exit 1; }
  devsim=$(command -v devsim) || { echo "no devsim on PATH (package vtx-simulators)" >&2; exit 1; }
  samples=$(cd "$(dirname "$devsim")/../share/vtx/samples" && pwd) ||
    { echo "no samples beside $devsim" >&2; exit 1; }
else
  root=$(cd "$(dirname "$0")/.." && pwd)
  cd "$root"
  build=${VTX_BUILD_DIR:-build}
  bash scripts/install-deps.sh
  bash scripts/configure.sh "$build" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target telvaro_cli devsim
  telvaro=$build/bin/telvaro devsim=$build/bin/devsim samples=tools/device_sim/samples
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/telvaro-serve.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ports=()
for i in 1 2 3 4; do
  "$devsim" --pty --address $((4 + i)) --chip TUNER:5:3/1,4/2 >"$work/devsim$i.log" &
  pids+=($!)
  for _ in $(seq 50); do
    port=$(sed -n 's/^devsim: device [0-9]* on \(.*\)$/\1/p' "$work/devsim$i.log")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "devsim did not start" >&2; exit 1; }
  ports+=(--port "$port")
done
"$telvaro" "${ports[@]}" serve --listen "$listen" --image-dir "$samples" &
pids+=($!)
wait "${pids[-1]}"

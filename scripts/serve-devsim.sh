#!/usr/bin/env bash
# The service console against the bundled device simulator: builds what changed, starts
# four devsim devices on pseudo-terminals and `telvaro serve` with their lines and the
# sample images, and prints the page's address. Ctrl-C ends all of them.
# Usage: scripts/serve-devsim.sh [ADDR:PORT]   (default 127.0.0.1:8080)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
listen=${1:-127.0.0.1:8080}

bash scripts/install-deps.sh
bash scripts/configure.sh build >/dev/null
cmake --build build -j"$(nproc)" --target telvaro_cli devsim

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
  build/bin/devsim --pty --address $((4 + i)) --chip TUNER:5:3/1,4/2 >"$work/devsim$i.log" &
  pids+=($!)
  for _ in $(seq 50); do
    port=$(sed -n 's/^devsim: device [0-9]* on \(.*\)$/\1/p' "$work/devsim$i.log")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "devsim did not start" >&2; exit 1; }
  ports+=(--port "$port")
done
build/bin/telvaro "${ports[@]}" serve --listen "$listen" \
  --image-dir tools/device_sim/samples &
pids+=($!)
wait "${pids[-1]}"

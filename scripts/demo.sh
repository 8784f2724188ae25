#!/usr/bin/env bash
# Quick start: builds what changed, starts the bundled VTX-9 receiver simulator (vtx9sim)
# on 127.0.0.1 port 8000 and uploads the sample files to it with vtxload, twice: the
# first run sends them, the second finds the receiver up to date.
# Usage: scripts/demo.sh   (no input needed; leaves nothing behind in the tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
address=127.0.0.1
samples=(user.bin prog.bin nit.bin)

# Always through the build system, so a changed source is rebuilt and nothing else;
# the configuration is the one scripts/test.sh uses (scripts/configure.sh).
echo "== building vtxload and vtx9sim (build/)"
bash scripts/install-deps.sh
bash scripts/configure.sh build >/dev/null
cmake --build build -j"$(nproc)" --target vtxload vtx9sim

work=$(mktemp -d "${TMPDIR:-/tmp}/vtxload-demo.XXXXXX")
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/storage" "$work/files"
for f in "${samples[@]}"; do cp "tools/receiver_sim/samples/$f" "$work/files/"; done

build/bin/vtx9sim --address "$address" --storage "$work/storage" >"$work/sim.log" 2>&1 </dev/null &
sim_pid=$!
for _ in $(seq 200); do
  grep -q "listening" "$work/sim.log" && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    cat "$work/sim.log" >&2
    echo "vtx9sim did not start (is something else listening on $address:8000?)" >&2
    exit 1
  fi
  sleep 0.05
done
grep -q "listening" "$work/sim.log" || { echo "vtx9sim did not start" >&2; exit 1; }

for round in first second; do
  shown=$(wc -l <"$work/sim.log")
  echo
  echo "== $round run: vtxload $address ${samples[*]}"
  (cd "$work/files" && "$root/build/bin/vtxload" "$address" "${samples[@]}" </dev/null)
  echo
  echo
  echo "== what vtx9sim saw"
  tail -n +"$((shown + 1))" "$work/sim.log"
  echo "== what vtx9sim has stored"
  ls -l --time-style=+%Y-%m-%d\ %H:%M:%S "$work/storage"
done
for f in "${samples[@]}"; do
  cmp -s "$work/files/$f" "$work/storage/$f" && echo "$f: stored copy is identical"
done

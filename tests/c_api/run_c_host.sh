#!/usr/bin/env bash
# The C host against devsim on a pseudo-terminal: the query must print what devsim
# plays, and a programmed image must be what devsim's flash holds when it ends.
# Usage: run_c_host.sh C_HOST DEVSIM
set -euo pipefail
host=$1 devsim=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/vtx-c-host.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

start() {
  "$devsim" --pty "$@" >"$work/devsim.out" 2>&1 </dev/null &
  pid=$!
  pty=
  for _ in $(seq 200); do
    pty=$(sed -n 's/^devsim: device [0-9]* on \(.*\)$/\1/p' "$work/devsim.out")
    [ -n "$pty" ] && return 0
    sleep 0.05
  done
  cat "$work/devsim.out" >&2
  exit 1
}

info=$(printf '%02X' $(seq 11 50))
chips=("ALPHA:3:1/2,3/4" "BETA:0:255/0" "GAMMA:17:")
args=(--address 7 --info "$info")
for c in "${chips[@]}"; do args+=(--chip "$c"); done
start "${args[@]}"
got=$("$host" "$pty" 7)
expected=$(printf 'info %s\n' "$info"; printf 'chip %s\n' "${chips[@]}")
[ "$got" = "$expected" ] || { echo "query printed:"$'\n'"$got"$'\n'"expected:"$'\n'"$expected" >&2; exit 1; }
kill "$pid"; wait "$pid" || true; pid=

head -c 1000 /dev/urandom >"$work/image.bin"
start --address 7 --page-size 128 --pages 16 --flash-out "$work/flash.bin"
"$host" "$pty" 7 "$work/image.bin"
kill "$pid"; wait "$pid" || true; pid=
cmp -n 1000 "$work/image.bin" "$work/flash.bin"
echo "c_host: query and programming as devsim played them"

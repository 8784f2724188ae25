#!/usr/bin/env bash
# Quick start: builds what changed, starts the bundled VTX-9 receiver simulator (vtx9sim)
# on 127.0.0.1 port 8000 and uploads the sample files to it with vtxload, twice: the
# first run sends them, the second finds the receiver up to date. Then the service tool
# telvaro against the simulated serial device devsim on a pseudo-terminal: information
# record, state, a new address, and an Intel HEX image programmed into the device,
# whose memory is then compared with the image. Last, two devsims on two pseudo-terminals
# programmed at once by one telvaro run, each with its own serial number and a line in
# the production record.
# Usage: scripts/demo.sh   (no input needed; leaves nothing behind in the tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
address=127.0.0.1
samples=(user.bin prog.bin nit.bin)

# Always through the build system, so a changed source is rebuilt and nothing else;
# the configuration is the one scripts/test.sh uses (scripts/configure.sh). The demo
# needs no Python: it installs only the build's packages and leaves the Python tests as
# the build directory has them (where python3 has no pytest, left out).
echo "== building vtxload, vtx9sim, telvaro and devsim (build/)"
bash scripts/install-deps.sh
bash scripts/configure.sh build >/dev/null
cmake --build build -j"$(nproc)" --target vtxload vtx9sim telvaro_cli devsim

work=$(mktemp -d "${TMPDIR:-/tmp}/vtxload-demo.XXXXXX")
sim_pid=
devsim_pid=
rack_pids=
cleanup() {
  for pid in $sim_pid $devsim_pid $rack_pids; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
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

echo
echo "== telvaro against devsim (a simulated device at address 5 on a pseudo-terminal)"
firmware=tools/device_sim/samples/firmware
build/bin/devsim --pty --chip TUNER:5:3/1,4/2 --chip DEMOD:0x80 --page-size 128 --pages 64 \
  --flash-out "$work/flash.bin" >"$work/devsim.log" 2>&1 </dev/null &
devsim_pid=$!
port=
for _ in $(seq 200); do
  port=$(sed -n 's/^devsim: device [0-9]* on //p' "$work/devsim.log")
  [ -n "$port" ] && break
  kill -0 "$devsim_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$port" ] || { cat "$work/devsim.log" >&2; echo "devsim did not start" >&2; exit 1; }
export TELVARO_PORT=$port
for args in "info 5" "state 5" "set-address 5 7" "info 7" "program --flash $firmware.hex"; do
  echo
  echo "== telvaro $args"
  # shellcheck disable=SC2086
  build/bin/telvaro $args </dev/null
done
kill "$devsim_pid"
wait "$devsim_pid" || true
devsim_pid=
echo
size=$(stat -c %s "$firmware.bin")
if cmp -s -n "$size" "$work/flash.bin" "$firmware.bin"; then
  echo "devsim's flash holds the $size bytes of $firmware.hex"
else
  echo "devsim's flash differs from $firmware.hex" >&2
  exit 1
fi

echo
echo "== telvaro on two ports at once: serial numbers 1000 and 1001, a production record"
# Starts devsim number $1 on a new pseudo-terminal; its path goes into rack_ports.
rack_ports=()
start_devsim() {
  local n=$1 log="$work/rack$1.log" path=
  build/bin/devsim --pty --page-size 128 --pages 64 --flash-out "$work/rack$n-flash.bin" \
    --eeprom-out "$work/rack$n-eeprom.bin" >"$log" 2>&1 </dev/null &
  rack_pids="$rack_pids $!"
  for _ in $(seq 200); do
    path=$(sed -n 's/^devsim: device [0-9]* on //p' "$log")
    [ -n "$path" ] && break
    sleep 0.05
  done
  [ -n "$path" ] || { cat "$log" >&2; echo "devsim did not start" >&2; exit 1; }
  rack_ports+=("$path")
}
start_devsim 1
start_devsim 2
port1=${rack_ports[0]}
port2=${rack_ports[1]}
build/bin/telvaro image "$firmware.hex" --page-size 128 </dev/null
echo
build/bin/telvaro --port "$port1" --port "$port2" program --flash "$firmware.hex" \
  --serial 1000 --serial-at 0x10:4 --serial-file "$work/serial.next" \
  --record "$work/production.jsonl" </dev/null
echo
echo "== the production record ($work/production.jsonl)"
cat "$work/production.jsonl"
echo "== the next serial number: $(cat "$work/serial.next")"
for pid in $rack_pids; do
  kill "$pid"
  wait "$pid" || true
done
rack_pids=
for n in 1 2; do
  rack_port=${rack_ports[n - 1]}
  cmp -s -n "$size" "$work/rack$n-flash.bin" "$firmware.bin" ||
    { echo "the flash of the device on $rack_port differs from $firmware.hex" >&2; exit 1; }
  serial=$(od -An -tu4 -j16 -N4 "$work/rack$n-eeprom.bin" | tr -d ' ')
  echo "$rack_port: flash holds $firmware.hex, serial number $serial in its EEPROM"
done

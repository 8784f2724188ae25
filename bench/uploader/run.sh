#!/usr/bin/env bash
# vtxload benchmarks; they print figures and assert nothing.
#  1. upload of a 64 MiB file to vtx9sim on loopback, against a minimal stop-and-wait
#     client (bench_stopwait) timed side by side in the same run (goal: ratio >= 0.95);
#     on a loaded machine the figure drops, so compare it on a quiet one
#  2. ComputeFileDigest on a 256 MiB file against `openssl dgst -md5` (goal: >= 0.95)
#  3. peak resident memory of vtxload for a 1 MiB and a 64 MiB file (goal: same within 1 MiB)
# Usage: bench/uploader/run.sh [build-dir]   (default: build; built when missing)
# Installs time and openssl first when they are missing (scripts/install-deps.sh bench).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh bench
build=$(realpath -m "${1:-build}")
rounds=${ROUNDS:-5}
address=127.0.0.77

if [ ! -x "$build/bin/vtxload" ] || [ ! -x "$build/bin/vtx9sim" ] ||
   [ ! -x "$build/bin/bench_stopwait" ] || [ ! -x "$build/bin/bench_digest" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target vtxload vtx9sim bench_stopwait bench_digest -j"$(nproc)" >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vtxload-bench.XXXXXX")
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/storage" "$work/run"

now() { date +%s.%N; }
# Seconds taken by a command (process start included), its output discarded.
seconds() { local t0; t0=$(now); "$@" >/dev/null 2>&1; calc "$(now) - $t0"; }
calc() { awk "BEGIN { printf \"%.4f\", $1 }"; }
min() { printf '%s\n' "$@" | sort -g | head -1; }
ratio() { awk "BEGIN { printf \"%.3f\", $1 / $2 }"; }

"$build/bin/vtx9sim" --quiet --address "$address" --storage "$work/storage" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 200); do grep -q listening "$work/sim.out" 2>/dev/null && break; sleep 0.05; done

echo "== upload throughput, 64 MiB, $rounds rounds each, side by side, best taken"
head -c $((64 << 20)) /dev/urandom >"$work/run/big.bin"
client=(); baseline=()
upload() { client+=("$(cd "$work/run" && seconds "$build/bin/vtxload" "$address" forceupload big.bin)"); }
minimal() { baseline+=("$(seconds "$build/bin/bench_stopwait" "$address" "$work/run/big.bin")"); }
# The two take turns, each going first every other round, so that a change in the
# machine's load weighs on both alike.
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then upload; minimal; else minimal; upload; fi
done
cmp -s "$work/run/big.bin" "$work/storage/big.bin" || echo "WARNING: stored copy differs"
tv=$(min "${client[@]}"); tb=$(min "${baseline[@]}")
mib=64
printf 'vtxload:        %.3f s  %.2f MiB/s\n' "$tv" "$(calc "$mib / $tv")"
printf 'stop-and-wait:  %.3f s  %.2f MiB/s\n' "$tb" "$(calc "$mib / $tb")"
echo "throughput ratio vtxload/baseline: $(ratio "$tb" "$tv")  (goal >= 0.95)"
echo "load average during the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

echo "== peak resident memory of vtxload"
head -c $((1 << 20)) /dev/urandom >"$work/run/small.bin"
for f in small.bin big.bin; do
  kib=$(cd "$work/run" && /usr/bin/time -f %M "$build/bin/vtxload" "$address" forceupload "$f" 2>&1 >/dev/null | tail -1)
  echo "$f ($(stat -c %s "$work/run/$f") bytes): peak RSS $kib KiB"
done
rm -f "$work/run/big.bin" "$work/storage/big.bin"

echo "== digest throughput, 256 MiB, $rounds rounds each, best taken"
head -c $((256 << 20)) /dev/urandom >"$work/huge.bin"
ours=(); theirs=()
for _ in $(seq "$rounds"); do
  ours+=("$(seconds "$build/bin/bench_digest" "$work/huge.bin")")
  theirs+=("$(seconds openssl dgst -md5 "$work/huge.bin")")
done
read -r _ digest < <("$build/bin/bench_digest" "$work/huge.bin")
expected=$(openssl dgst -md5 -r "$work/huge.bin" | cut -d' ' -f1)
[ "$digest" = "$expected" ] || echo "WARNING: digest differs from openssl's"
to=$(min "${ours[@]}"); tt=$(min "${theirs[@]}")
printf 'ComputeFileDigest:  %.3f s  %.1f MiB/s\n' "$to" "$(calc "256 / $to")"
printf 'openssl dgst -md5:  %.3f s  %.1f MiB/s\n' "$tt" "$(calc "256 / $tt")"
echo "digest ratio ours/openssl: $(ratio "$tt" "$to")  (goal >= 0.95)"

#!/usr/bin/env bash
# Checks the installed libraries the way a downstream project meets them: builds the
# consumer programs of tests/consumers against the installed files only, one set
# through find_package(VtxServiceTools), one through pkg-config, and runs them against
# the installed devsim on a pseudo-terminal (GetInfo, GetState, the scrambling stream).
#
#   scripts/check-install.sh [build-dir]   configures build-dir (default build-install)
#       with scrambling parameters other than the defaults, installs it with
#       `cmake --install --prefix` into a scratch directory, moves the installed tree
#       elsewhere and checks it there: no environment, no extra flags.
#   scripts/check-install.sh --debs DIR    unpacks the .deb files of DIR (dpkg -x) into
#       a scratch root and checks that; the libraries there are laid out for the system
#       library directory and carry no run path, so only they get LD_LIBRARY_PATH, and
#       their pkg-config files name /usr plainly, so pkg-config gets the scratch root as
#       its sysroot (PKG_CONFIG_SYSROOT_DIR).
# Installs the build's packages first when they are missing (scripts/install-deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/vtx-consumers.XXXXXX")
devsim_pid=
cleanup() {
  if [ -n "$devsim_pid" ]; then
    kill "$devsim_pid" 2>/dev/null || true
    wait "$devsim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

# Scrambling parameters of the library under test (the library's own, for --debs).
seed=0x1234 start=0x21 step=0x35
libpath=
sysroot=
if [ "${1:-}" = "--debs" ]; then
  debs=${2:?usage: check-install.sh --debs DIR}
  shopt -s nullglob
  files=("$debs"/*.deb)
  ((${#files[@]})) || fail "no .deb files in $debs"
  for f in "${files[@]}"; do dpkg -x "$f" "$work/root"; done
  prefix=$work/root/usr
  sysroot=$work/root
  libpath=$(dirname "$(find "$prefix" -name 'libtelvaro.so.1' | head -n 1)")
  seed= start= step=
else
  build=${1:-build-install}
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVTX_WERROR=ON -DVTX_BUILD_TESTS=OFF \
        -DVTX_BUILD_BENCHMARKS=OFF -DVTX_SANITIZE=OFF -DCMAKE_INSTALL_PREFIX=/usr/local \
        -DTELVARO_SCRAMBLE_SEED=$seed -DTELVARO_RNG_COUNTER_START=$start \
        -DTELVARO_RNG_COUNTER_STEP=$step >/dev/null
  cmake --build "$build" -j"$(nproc)"
  cmake --install "$build" --prefix "$work/staged" >/dev/null
  # A relocatable tree works wherever it ends up.
  mv "$work/staged" "$work/moved"
  prefix=$work/moved
  lib=$(find "$prefix" -name 'libtelvaro.so.1' | head -n 1)
  readelf -d "$lib" | grep -q 'R.*PATH.*\$ORIGIN' || fail "$lib has no \$ORIGIN run path"
fi
run() { if [ -n "$libpath" ]; then LD_LIBRARY_PATH=$libpath "$@"; else "$@"; fi; }
pcdir=$(dirname "$(find "$prefix" -name telvaro.pc | head -n 1)")
[ -f "$pcdir/comm.pc" ] || fail "no pkg-config files under $prefix"
[ -f "$prefix/include/vtx/telvaro.h" ] || fail "no <vtx/telvaro.h> under $prefix/include"
for h in comm.h rng.h clock.h; do
  [ ! -e "$prefix/include/$h" ] || fail "generic header $h at the top of the include path"
done
! grep -rq ForTest "$prefix/include" || fail "a test seam is in the installed headers"
for sample in firmware.hex firmware.bin user.bin prog.bin nit.bin; do
  cmp -s "$prefix/share/vtx/samples/$sample" tools/*/samples/"$sample" ||
    fail "sample $sample missing or changed under $prefix/share/vtx/samples"
done

echo "== consumers through find_package(VtxServiceTools)"
cmake -S tests/consumers/cmake -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$work/cmake-build"
if [ -n "$sysroot" ]; then
  # A system install's flags hold no system directory: pkg-config drops them.
  flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs telvaro)
  [ "$(echo $flags)" = "-ltelvaro -lcomm" ] ||
    fail "pkg-config flags of the system install are \"$flags\", not just -ltelvaro -lcomm"
fi
echo "== consumers through pkg-config"
mkdir "$work/pc-build"
PKG_CONFIG_SYSROOT_DIR=$sysroot PKG_CONFIG_PATH=$pcdir make -s -C "$work/pc-build" -f "$root/tests/consumers/pkgconfig/Makefile"

# The device that devsim plays, and what the consumers must read back from it.
address=7
info=$(printf '%02X' $(seq 101 140))
chips=("ALPHA:3:1/2,3/4" "BETA:0:255/0" "GAMMA:17:")
start_devsim() {
  local args=(--pty --address "$address" --info "$info" "$@")
  for c in "${chips[@]}"; do args+=(--chip "$c"); done
  # Started directly (not through run, a shell function), so that $! is devsim itself.
  local loader=()
  [ -z "$libpath" ] || loader=(env LD_LIBRARY_PATH="$libpath")
  "${loader[@]}" "$prefix/bin/devsim" "${args[@]}" >"$work/devsim.out" 2>&1 </dev/null &
  devsim_pid=$!
  for _ in $(seq 200); do
    pty=$(sed -n 's/^devsim: device [0-9]* on \(.*\)$/\1/p' "$work/devsim.out")
    [ -n "$pty" ] && return 0
    kill -0 "$devsim_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$work/devsim.out" >&2
  fail "devsim did not start"
}
stop_devsim() { kill "$devsim_pid"; wait "$devsim_pid" 2>/dev/null || true; devsim_pid=; }

expected=$(printf 'info %s\n' "$info"; printf 'chip %s\n' "${chips[@]}")
for program in "$work/cmake-build/query_device_cmake" "$work/pc-build/query_device_pc"; do
  start_devsim
  got=$(run "$program" "$pty" "$address") || fail "$(basename "$program") failed"
  # A failed call says why, from the installed libraries' error record.
  why=$(run "$program" "$pty" $(((address + 1) % 254)) 2>&1 >/dev/null) &&
    fail "$(basename "$program") found a device where none is"
  [ "$why" = "GetInfo failed: no reply" ] || fail "$(basename "$program") said: $why"
  why=$(run "$program" /nonexistent/vtx-port "$address" 2>&1 >/dev/null) &&
    fail "$(basename "$program") opened a missing port"
  [ "$why" = "cannot open /nonexistent/vtx-port: no such port" ] ||
    fail "$(basename "$program") said: $why"
  stop_devsim
  [ "$got" = "$expected" ] || fail "$(basename "$program") read:"$'\n'"$got"$'\n'"expected:"$'\n'"$expected"
  echo "$(basename "$program"): GetInfo and GetState as devsim played them, failures named"
done

# The stream a consumer gets must be the library's own: computed here from the
# parameters the library was configured with (for --debs, from what it reports).
for program in "$work/cmake-build/scramble_stream_cmake" "$work/pc-build/scramble_stream_pc"; do
  got=$(run "$program" 8) || fail "$(basename "$program") failed"
  read -r s0 s1 s2 < <(sed -n 's/^params //p' <<<"$got")
  if [ -n "$seed" ]; then
    [ "$s0 $s1 $s2" = "$((seed)) $((start)) $((step))" ] ||
      fail "$(basename "$program") reports parameters $s0 $s1 $s2, the library was built with $seed $start $step"
  fi
  state=$s0 counter=$s1 stream=
  for _ in $(seq 8); do
    state=$(((state * 1103515245 + 12345) % 4294967296 >> 8))
    counter=$(((counter + s2) % 256))
    stream+=" $((counter ^ (state & 255)))"
  done
  [ "$(sed -n 's/^stream//p' <<<"$got")" = "$stream" ] ||
    fail "$(basename "$program") stream differs: $got, expected$stream"
  echo "$(basename "$program"): parameters $s0 $s1 $s2, stream as the generator gives it"
done
# The C host (C99, <vtx/telvaro_c.h> only) and a Python script on the installed package
# (PREFIX/lib/python3/dist-packages): the same query, then an image programmed into
# devsim, whose flash must hold it.
python=$(command -v /usr/bin/python3 || command -v python3)
pydir=$prefix/lib/python3/dist-packages
[ -f "$pydir/telvaro/__init__.py" ] || fail "no telvaro Python package in $pydir"
head -c 700 /dev/urandom >"$work/image.bin"
for program in "$work/cmake-build/c_host_cmake" "$work/pc-build/c_host_pc" python; do
  command=("$program")
  [ "$program" != python ] || command=(env -u TELVARO_LIBRARY PYTHONPATH="$pydir" "$python"
                                       "$root/tests/consumers/query_device.py")
  name=$(basename "$program")
  start_devsim
  got=$(run "${command[@]}" "$pty" "$address") || fail "$name failed"
  stop_devsim
  [ "$got" = "$expected" ] || fail "$name read:"$'\n'"$got"$'\n'"expected:"$'\n'"$expected"
  rm -f "$work/flash.bin"
  start_devsim --page-size 64 --pages 16 --flash-out "$work/flash.bin"
  run "${command[@]}" "$pty" "$address" "$work/image.bin" >/dev/null 2>"$work/host.err" ||
    { cat "$work/host.err" >&2; fail "$name could not program"; }
  stop_devsim
  cmp -s -n 700 "$work/image.bin" "$work/flash.bin" || fail "$name: devsim's flash differs from the image"
  echo "$name: query and programming through the C interface"
done
echo "check-install: all consumers passed"

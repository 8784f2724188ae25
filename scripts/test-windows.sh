#!/usr/bin/env bash
# Cross-builds comm.dll, telvaro.dll and their tests with mingw-w64 and runs the tests
# under Wine. Usage: scripts/test-windows.sh [build-dir] (default: build-windows).
#
# Safety: /dev/ttyS0 may be the machine's console, and Wine maps COM ports to
# /dev/ttyS* on its own. So every Wine process runs inside a private mount namespace
# whose /dev is a fresh tmpfs with no serial devices at all; COM ports are mapped
# only through Wine's registry (HKLM\Software\Wine\Ports), to links on pseudo-terminal
# pairs made by pty_link; and before the first test every dosdevices/com* link must
# lead to one of those pseudo-terminals, or the run stops. The Wine prefix lives in
# the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."

# COM numbers: the port ends of the linked pairs (the library's side) and their peer
# ends (the device simulator's side), pair by pair. Wine maps COM ports up to 255.
PORT_ENDS=(1 10 100 255)
PEER_ENDS=(21 22 23 24)

inside() {
  local build=$1 linux=$2
  # A /dev of our own: only what Wine and the tests need, no serial devices.
  local dev
  dev=$(mktemp -d /tmp/vtx-wine-dev.XXXXXX)
  mount -t tmpfs -o mode=0755,nosuid tmpfs "$dev"
  mknod -m 666 "$dev/null" c 1 3
  mknod -m 666 "$dev/zero" c 1 5
  mknod -m 666 "$dev/full" c 1 7
  mknod -m 666 "$dev/random" c 1 8
  mknod -m 666 "$dev/urandom" c 1 9
  mknod -m 666 "$dev/tty" c 5 0
  mkdir "$dev/pts" "$dev/shm"
  mount --bind /dev/pts "$dev/pts"
  ln -s pts/ptmx "$dev/ptmx"
  ln -s /proc/self/fd "$dev/fd"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$dev/shm"
  mount --move "$dev" /dev
  rmdir "$dev" 2>/dev/null || true
  if compgen -G '/dev/ttyS*' >/dev/null || compgen -G '/dev/ttyUSB*' >/dev/null; then
    echo "test-windows: serial devices are visible in the namespace; not starting Wine" >&2
    return 1
  fi
  exec </dev/null

  export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEARCH=win64
  local links=$build/wine-ports
  rm -rf "$links"
  mkdir -p "$links" "$build/wine-logs"

  # The linked pseudo-terminal pairs, for the whole run.
  "$linux/bin/pty_link" "$links" "${#PORT_ENDS[@]}" >"$build/wine-logs/pty_link.txt" 2>&1 &
  local link_pid=$!
  trap 'wineserver -k >/dev/null 2>&1 || true; kill '"$link_pid"' 2>/dev/null || true' EXIT
  trap 'exit 1' INT TERM
  for _ in $(seq 50); do
    grep -q ready "$build/wine-logs/pty_link.txt" 2>/dev/null && break
    sleep 0.1
  done
  grep -q ready "$build/wine-logs/pty_link.txt" || { echo "test-windows: pty_link failed" >&2; return 1; }

  # Map the COM ports in the registry (the first call makes the prefix), then restart
  # the server so that Wine makes the dosdevices links from the registry; a
  # persistent server serves the rest of the run.
  local started=$SECONDS
  local k pairs=""
  for k in "${!PORT_ENDS[@]}"; do
    wine reg add 'HKLM\Software\Wine\Ports' /v "COM${PORT_ENDS[k]}" /d "$links/port$k" /f \
      >>"$build/wine-logs/setup.txt" 2>&1
    wine reg add 'HKLM\Software\Wine\Ports' /v "COM${PEER_ENDS[k]}" /d "$links/peer$k" /f \
      >>"$build/wine-logs/setup.txt" 2>&1
    pairs+="${pairs:+,}${PORT_ENDS[k]}:${PEER_ENDS[k]}"
  done
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w
  wineserver -p >/dev/null 2>&1
  wine reg query 'HKLM\Software\Wine\Ports' >>"$build/wine-logs/setup.txt" 2>&1

  # Every COM link must lead to a pseudo-terminal of this run, or nowhere.
  local ours=() link target
  for k in "${!PORT_ENDS[@]}"; do
    ours+=("$(readlink "$links/port$k")" "$(readlink "$links/peer$k")")
  done
  for link in "$WINEPREFIX"/dosdevices/com*; do
    [ -L "$link" ] || [ -e "$link" ] || continue
    target=$(readlink -f "$link" || true)
    [ -e "$target" ] || continue  # leads nowhere
    if [[ " ${ours[*]} " != *" $target "* ]]; then
      echo "test-windows: $link leads to $target, not to a pseudo-terminal of this run;" \
           "refusing to run" >&2
      return 1
    fi
  done
  echo "test-windows: Wine ready in $((SECONDS - started)) s; port pairs $pairs"

  export VTX_WINE_PORT_PAIRS=$pairs
  local failed=() exe name
  local args=(--gtest_brief=1)
  [ -z "${VTX_WINE_ONLY:-}" ] || args=(${VTX_WINE_ARGS:-})
  for exe in "$build"/bin/*_test.exe; do
    name=$(basename "$exe" .exe)
    [ -z "${VTX_WINE_ONLY:-}" ] || [ "$name" = "$VTX_WINE_ONLY" ] || continue
    local t0=$SECONDS
    if timeout 600 wine "$exe" "${args[@]}" >"$build/wine-logs/$name.txt" 2>&1; then
      echo "  passed  $name ($((SECONDS - t0)) s)"
    else
      echo "  FAILED  $name ($((SECONDS - t0)) s)"
      cat "$build/wine-logs/$name.txt"
      failed+=("$name")
    fi
  done
  # The installed DLLs in hosts of our own, a C++ one and a C one, one after the other
  # against the Linux device simulator on the peer end of the first pair; the hosts
  # open the port end, COM<first>.
  if [ -z "${VTX_WINE_ONLY:-}" ]; then
    local info chips=("ALPHA:3:1/2,3/4" "BETA:0:255/0") expected got
    info=$(printf '%02X' $(seq 101 140))
    "$linux/bin/devsim" "$links/peer0" --address 7 --info "$info" \
      --chip "${chips[0]}" --chip "${chips[1]}" >"$build/wine-logs/devsim.txt" 2>&1 &
    local devsim_pid=$!
    for _ in $(seq 50); do
      grep -q "^devsim: device" "$build/wine-logs/devsim.txt" 2>/dev/null && break
      sleep 0.1
    done
    expected=$(printf 'info %s\n' "$info"; printf 'chip %s\n' "${chips[@]}")
    # The C++ host opens \\.\COM<n>; the C host (C, <vtx/telvaro_c.h>) the plain COM<n>.
    local host port
    for host in query_device_cmake c_host_cmake; do
      port="\\\\.\\COM${PORT_ENDS[0]}"
      [ "$host" = query_device_cmake ] || port="COM${PORT_ENDS[0]}"
      WINEPATH="$build/install/bin" timeout 120 wine "$build/consumers/$host.exe" "$port" 7 \
        >"$build/wine-logs/$host.txt" 2>&1 || true
      got=$(tr -d '\r' <"$build/wine-logs/$host.txt")
      if [ "$got" = "$expected" ]; then
        echo "  passed  $host on the installed DLLs, against devsim on $port"
      else
        echo "  FAILED  $host on the installed DLLs: got"$'\n'"$got"$'\n'"expected"$'\n'"$expected"
        failed+=("$host")
      fi
    done
    kill "$devsim_pid" 2>/dev/null || true
    wait "$devsim_pid" 2>/dev/null || true
  fi
  if ((${#failed[@]})); then
    echo "test-windows: ${#failed[@]} test programs failed: ${failed[*]}" >&2
    return 1
  fi
  echo "test-windows: all test programs passed"
}

if [ "${1:-}" = "--inside-namespace" ]; then
  inside "$2" "$3"
  exit
fi

bash scripts/install-deps.sh windows
start=$SECONDS
build=$(realpath -m "${1:-build-windows}")
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVTX_WERROR=ON
cmake --build "$build" -j2
# A host of our own against the installed DLLs, import libraries and headers only.
rm -rf "$build/install" "$build/consumers"
cmake --install "$build" --prefix "$build/install" >/dev/null
cmake -S tests/consumers/cmake -B "$build/consumers" \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
      -DVtxServiceTools_DIR="$build/install/lib/cmake/VtxServiceTools" >/dev/null
cmake --build "$build/consumers" -j2
# The Linux side: the port pairs, and the device simulator that plays for that host;
# from the Linux build named by VTX_LINUX_BUILD (CI passes its own), else a small one
# in the build tree.
linux=$(realpath -m "${VTX_LINUX_BUILD:-$build/linux}")
if [ ! -f "$linux/CMakeCache.txt" ]; then
  cmake -S . -B "$linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVTX_WERROR=ON \
        -DVTX_BUILD_TESTS=OFF -DVTX_BUILD_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$linux" -j2 --target pty_link devsim
echo "test-windows: built in $((SECONDS - start)) s"
# What the DLLs export (read from the files; no Wine needed).
ctest --test-dir "$build" -L exports --output-on-failure
unshare --mount --propagation private bash "$0" --inside-namespace "$build" "$linux"
echo "test-windows: Windows pass took $((SECONDS - start)) s"

#!/usr/bin/env bash
# Builds the C# host with mono's compiler and runs it against devsim on a
# pseudo-terminal, with the build tree's libtelvaro: what it prints must match what
# devsim plays, and the image must be what devsim's flash holds when it ends.
# Usage: run_dotnet_host.sh SOURCE LIBTELVARO DEVSIM
set -euo pipefail
source=$1 library=$2 devsim=$3
for tool in mcs mono; do
  command -v "$tool" >/dev/null ||
    { echo "run_dotnet_host: $tool is missing (scripts/install-deps.sh tests installs it)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vtx-dotnet.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mcs -nologo -warnaserror -out:"$work/TelvaroHost.exe" "$source"
# P/Invoke's "telvaro" is the build tree's library.
cat >"$work/TelvaroHost.exe.config" <<CONFIG
<configuration><dllmap dll="telvaro" target="$library"/></configuration>
CONFIG

"$devsim" --pty --address 7 --info 0A0B0C --page-size 64 --pages 16 \
  --flash-out "$work/flash.bin" >"$work/devsim.out" 2>&1 </dev/null &
pid=$!
pty=
for _ in $(seq 200); do
  pty=$(sed -n 's/^devsim: device [0-9]* on \(.*\)$/\1/p' "$work/devsim.out")
  [ -n "$pty" ] && break
  sleep 0.05
done
[ -n "$pty" ] || { cat "$work/devsim.out" >&2; exit 1; }

head -c 300 /dev/urandom >"$work/image.bin"
LD_LIBRARY_PATH=$(dirname "$library") mono "$work/TelvaroHost.exe" "$pty" 7 "$work/image.bin" \
  | tee "$work/out.txt"
kill "$pid"; wait "$pid" || true; pid=
grep -qx 'info 0A0B0C' "$work/out.txt"
grep -qx 'programmed 5 pages of 64 bytes, progress 320/320' "$work/out.txt"
grep -qx 'absent 204 noReply "no reply"' "$work/out.txt"
cmp -n 300 "$work/image.bin" "$work/flash.bin"
echo "dotnet host: information record, programming and error text as devsim played them"

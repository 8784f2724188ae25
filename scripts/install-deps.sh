#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the benchmarks, the fuzzer and
# the packaging need, when any is missing, then checks the CMake version the build
# requires. Runs as root, or as a user who may use sudo; says so when neither works.
# Usage: scripts/install-deps.sh   (quiet and quick when everything is there)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(cmake make g++ clang pkg-config libssl-dev openssl libgtest-dev libgmock-dev
          googletest procps time debhelper dpkg-dev lintian file
          libcli11-dev nlohmann-json3-dev libsrecord-dev libboost-dev scdoc
          g++-mingw-w64-x86-64 wine wine64)  # the last three for scripts/test-windows.sh

die() { echo "install-deps: $*" >&2; exit 1; }
command -v dpkg-query >/dev/null && command -v apt-get >/dev/null ||
  die "this script installs Debian packages with apt-get; on another system install the" \
      "equivalents of: ${packages[*]}"

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# Runs a command as root: directly, or through sudo (asking for a password only when
# there is a terminal to ask on).
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif ! command -v sudo >/dev/null; then
    die "installing packages needs root, and sudo is not installed. Run this script as" \
        "root, or install sudo and allow this user to use it."
  elif sudo -n true 2>/dev/null; then
    sudo "$@"
  elif [ -t 0 ]; then
    sudo "$@" || die "sudo failed: this user may not install packages. Run this script as root."
  else
    die "installing packages needs root: sudo wants a password and there is no terminal to" \
        "ask for it. Run this script as root, or from a terminal."
  fi
}

updated=0
install_missing() {
  local missing=() p
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  ((${#missing[@]})) || return 0
  echo "install-deps: installing ${missing[*]}"
  if ((!updated)); then
    as_root apt-get update
    updated=1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

install_missing "${packages[@]}"

# libFuzzer's runtime belongs to the installed clang's own version: libclang-rt-N-dev
# (Debian 12 and later), or within libclang-common-N-dev on older releases.
clang_major=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
[ -n "$clang_major" ] || die "cannot tell the version of the installed clang"
fuzz_runtime=
for p in "libclang-rt-$clang_major-dev" "libclang-common-$clang_major-dev"; do
  if installed "$p" || apt-cache show "$p" >/dev/null 2>&1; then fuzz_runtime=$p; break; fi
done
[ -n "$fuzz_runtime" ] || die "no package with the fuzzing runtime of clang $clang_major"
install_missing "$fuzz_runtime"

# The CMake version that the top-level CMakeLists.txt requires.
need=$(sed -n 's/^cmake_minimum_required(VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
have=$(cmake --version | sed -n 's/^cmake version \([0-9.]*\).*/\1/p')
if [ "$(printf '%s\n%s\n' "$need" "$have" | sort -V | head -n 1)" != "$need" ]; then
  die "CMake $have is installed, the build needs $need or later. On Debian 11, install it" \
      "from bullseye-backports (apt-get install -t bullseye-backports cmake), or install a" \
      "current CMake from Kitware (https://apt.kitware.com) or with 'pip install cmake'," \
      "then run this script again."
fi

#!/usr/bin/env bash
# Installs the Debian packages that are missing for a purpose, then checks the CMake
# version the build requires. Runs as root, or as a user who may use sudo; says so when
# neither works.
# Usage: scripts/install-deps.sh [PURPOSE...]   (quiet and quick when everything is there)
#   (none)      the build and the demo (scripts/demo.sh): compiler, CMake, the libraries
#               the programs use (SQLite and libpq for the store), GoogleTest
#               (configuring builds the tests), scdoc
#   tests       and the tests (scripts/test.sh): python3, pytest and intelhex for the Python package,
#               groff and curl for the documentation's checks (tests/python/test_docs.py),
#               mono for the .NET host, ccache (the tests' builds compile through it),
#               the PostgreSQL server (the store's tests start a throwaway one)
#   browser     Debian's headless Chromium, its driver and Selenium (the console's page tests)
#   sanitizers  clang, for the ThreadSanitizer build (VTX_SANITIZE=thread)
#   fuzz        clang and its libFuzzer runtime (scripts/fuzz.sh)
#   abi         abigail-tools (scripts/check-abi.sh)
#   debs        debhelper and lintian (scripts/build-debs.sh)
#   windows     mingw-w64, Wine and GoogleTest's sources (scripts/test-windows.sh)
#   bench       time and openssl, for the uploader's benchmarks (bench/uploader/run.sh)
#   fresh       debootstrap, for the check on a minimal Debian root (scripts/check-fresh.sh)
# Every purpose includes the build's packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(cmake make g++ pkg-config libssl-dev libgtest-dev libgmock-dev libcli11-dev
          nlohmann-json3-dev libsrecord-dev libboost-dev libcpp-httplib-dev libsqlite3-dev
          libpq-dev scdoc)
fuzz=0
for purpose in "$@"; do
  case $purpose in
    tests) packages+=(python3 python3-pytest python3-intelhex groff-base curl mono-mcs mono-runtime ccache postgresql) ;;
    browser) packages+=(chromium chromium-driver python3-selenium) ;;
    sanitizers) packages+=(clang) ;;
    fuzz) packages+=(clang); fuzz=1 ;;
    abi) packages+=(abigail-tools) ;;
    debs) packages+=(debhelper dpkg-dev lintian file) ;;
    windows) packages+=(g++-mingw-w64-x86-64 gcc-mingw-w64-x86-64 googletest wine wine64) ;;
    bench) packages+=(time openssl) ;;
    fresh) packages+=(debootstrap) ;;
    *) echo "install-deps: unknown purpose $purpose" \
            "(tests, browser, sanitizers, fuzz, abi, debs, windows, bench, fresh)" >&2
       exit 2 ;;
  esac
done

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
  # Another apt (an unattended upgrade) may hold the locks for a while: wait for them.
  local wait=(-o DPkg::Lock::Timeout=600)
  if ((!updated)); then
    as_root apt-get "${wait[@]}" update
    updated=1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get "${wait[@]}" install -y "${missing[@]}"
}

install_missing "${packages[@]}"

if ((fuzz)); then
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
fi

# The CMake version that the top-level CMakeLists.txt requires.
need=$(sed -n 's/^cmake_minimum_required(VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
have=$(cmake --version | sed -n 's/^cmake version \([0-9.]*\).*/\1/p')
if [ "$(printf '%s\n%s\n' "$need" "$have" | sort -V | head -n 1)" != "$need" ]; then
  die "CMake $have is installed, the build needs $need or later. On Debian 11, install it" \
      "from bullseye-backports (apt-get install -t bullseye-backports cmake), or install a" \
      "current CMake from Kitware (https://apt.kitware.com) or with 'pip install cmake'," \
      "then run this script again."
fi

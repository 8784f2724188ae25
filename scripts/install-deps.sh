#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need,
# when any is missing.
set -euo pipefail

packages=(cmake make g++ clang libclang-rt-14-dev libssl-dev openssl libgtest-dev libgmock-dev
          googletest procps time)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi

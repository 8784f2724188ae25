#!/usr/bin/env bash
# Builds the Debian binary packages (debhelper, debian/) from a scratch copy of the
# tree and checks them with lintian: any error fails, warnings are shown. Installs
# debhelper and lintian first when they are missing.
# The telvaro service tool's package is built when the tree has the tool (cli/).
# Usage: scripts/build-debs.sh [out-dir] (default build-deb); the .deb files land there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-build-deb}
case $out in /*) ;; *) out=$root/$out ;; esac
bash "$root/scripts/install-deps.sh" debs

work=$(mktemp -d "${TMPDIR:-/tmp}/vtx-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/vtx-service-tools
mkdir "$src"
tar -C "$root" --exclude=./.git --exclude='./build*' --exclude=./obj-* -cf - . | tar -C "$src" -xf -

if [ ! -f "$src/cli/CMakeLists.txt" ]; then
  echo "build-debs: no telvaro service tool in this tree, its package is left out"
  awk 'BEGIN { RS = ""; ORS = "\n\n" } index($0, "Package: telvaro\n") != 1' \
      "$src/debian/control" >"$work/control"
  grep -v -e libsrecord-dev -e libcli11-dev -e nlohmann-json3-dev -e libboost-dev \
      "$work/control" >"$src/debian/control"
  rm -f "$src/debian/telvaro.install" "$src/debian/telvaro.copyright"
fi
if [ ! -f "$src/man/CMakeLists.txt" ]; then
  sed -i '/^ *scdoc,$/d' "$src/debian/control"
  sed -i '/share\/man/d' "$src"/debian/*.install
fi

(cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -b -us -uc)

mkdir -p "$out"
rm -f "$out"/*.deb
cp "$work"/*.deb "$out"/
echo "== packages"
for f in "$out"/*.deb; do
  echo "$(basename "$f"): $(dpkg-deb -f "$f" Depends)"
done
echo "== lintian"
lintian --fail-on error --tag-display-limit 0 "$out"/*.deb
echo "build-debs: lintian found no errors"

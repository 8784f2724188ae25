#!/usr/bin/env bash
# Guards the ABI of libcomm and libtelvaro with abidiff (Debian's abigail-tools) against
# the baselines committed in abi/ (abidw XML of the public interface, <vtx/...>).
#
#   scripts/check-abi.sh [build-dir]            check (default build; RelWithDebInfo, as
#                                               scripts/configure.sh builds it)
#   scripts/check-abi.sh --update [build-dir]   renew the baselines from build-dir
#
# Fails when a library differs from its baseline in anything but added symbols (a
# changed layout of an exported class, a removed or changed function): raise VTX_SOVERSION
# (CMakeLists.txt) and renew the baselines in the same change. Fails as well when a
# baseline was renewed over an incompatible change without a new SONAME (against the
# baseline's previous version in git), and when a baseline's SONAME is not the built
# one. Compatible changes (additions) pass, with a note to renew the baseline.
# Installs abigail-tools first when it is missing (scripts/install-deps.sh abi).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh abi

update=0
if [ "${1:-}" = "--update" ]; then update=1; shift; fi
build=${1:-build}
libraries=(comm telvaro)
dump=(abidw --headers-dir include/vtx --drop-private-types --no-corpus-path --no-show-locs
      --no-comp-dir-path --type-id-style hash)
fail() { echo "check-abi: $*" >&2; exit 1; }
command -v abidiff >/dev/null || fail "abidiff is missing (Debian package abigail-tools)"

soname_of() { readelf -d "$1" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p'; }
baseline_soname() { sed -n "1s/.* soname='\([^']*\)'.*/\1/p" "$1"; }
# abidiff's status: bit 1 error, 2 usage, 4 a change, 8 an incompatible change.
compare() {
  local status=0
  abidiff --drop-private-types --no-show-locs "$@" >"$work/report" 2>&1 || status=$?
  return $status
}

work=$(mktemp -d "${TMPDIR:-/tmp}/vtx-abi.XXXXXX")
trap 'rm -rf "$work"' EXIT
soversion=$(sed -n 's/^set(VTX_SOVERSION \([0-9]*\)).*/\1/p' CMakeLists.txt)
[ -n "$soversion" ] || fail "no VTX_SOVERSION in CMakeLists.txt"

failed=0
for lib in "${libraries[@]}"; do
  built=$build/lib/lib$lib.so.$soversion
  [ -f "$built" ] || fail "$built is missing: build $build first (its SONAME must be lib$lib.so.$soversion)"
  [ "$(soname_of "$built")" = "lib$lib.so.$soversion" ] || fail "$built has SONAME $(soname_of "$built")"
  baseline=abi/lib$lib.abi
  if ((update)); then
    mkdir -p abi
    "${dump[@]}" "$built" >"$baseline"
    echo "check-abi: renewed $baseline (lib$lib.so.$soversion)"
    continue
  fi
  [ -f "$baseline" ] || fail "no baseline $baseline (scripts/check-abi.sh --update)"

  # A baseline renewed over an incompatible change must carry a new SONAME: compared
  # with its version before the renewal (uncommitted, or the last commit that changed it).
  previous=
  if git rev-parse --verify -q HEAD >/dev/null 2>&1; then
    if ! git diff --quiet HEAD -- "$baseline" 2>/dev/null; then
      previous=HEAD
    else
      previous=$(git log -n 2 --format=%H -- "$baseline" | sed -n 2p)
    fi
  fi
  if [ -n "$previous" ] && git show "$previous:$baseline" >"$work/previous.abi" 2>/dev/null; then
    status=0
    compare --no-added-syms "$work/previous.abi" "$baseline" || status=$?
    if ((status & 12)) &&
       [ "$(baseline_soname "$work/previous.abi")" = "$(baseline_soname "$baseline")" ]; then
      cat "$work/report"
      echo "check-abi: $baseline was renewed over an incompatible change but keeps the SONAME" \
           "$(baseline_soname "$baseline"): raise VTX_SOVERSION" >&2
      failed=1
      continue
    fi
  fi

  if [ "$(baseline_soname "$baseline")" != "lib$lib.so.$soversion" ]; then
    echo "check-abi: $baseline is for $(baseline_soname "$baseline"), the build makes" \
         "lib$lib.so.$soversion: renew it (scripts/check-abi.sh --update) in this change" >&2
    failed=1
    continue
  fi
  # Anything but added symbols is a break: abidiff flags a changed class layout as a
  # change (4), a removed symbol as incompatible (8).
  status=0
  compare --no-added-syms "$baseline" "$built" || status=$?
  if ((status & 3)); then
    cat "$work/report" >&2
    fail "abidiff failed on $built"
  elif ((status & 12)); then
    cat "$work/report"
    echo "check-abi: lib$lib.so.$soversion is incompatible with $baseline: raise" \
         "VTX_SOVERSION in CMakeLists.txt and renew the baselines (scripts/check-abi.sh" \
         "--update) in the same change" >&2
    failed=1
  elif ! compare "$baseline" "$built"; then
    sed 's/^/  /' "$work/report"
    echo "check-abi: lib$lib.so.$soversion: additions only; renew the baseline to keep them"
  else
    echo "check-abi: lib$lib.so.$soversion: as its baseline"
  fi
done

# The Python package loads the library by its SONAME.
grep -q "libtelvaro.so.$soversion" python/telvaro/_library.py ||
  fail "python/telvaro/_library.py does not load libtelvaro.so.$soversion"
((failed == 0)) || exit 1
((update)) || echo "check-abi: libraries compatible with their baselines"

#!/usr/bin/env bash
# Runs the README's quick-start commands as a new user would: in a minimal Debian root
# (debootstrap --variant=minbase with git and ca-certificates only), from a clean clone
# of the committed HEAD, each command exactly as the README's Quick start block writes
# it, with nothing installed but what the commands install themselves. Prints the time
# of each. Fails when one fails, e.g. when install-deps misses a package they need.
#
# The root is cached in /var/cache/vtx-fresh (VTX_FRESH_CACHE) and made again when it is
# older than a week; each run works on a copy of it under /var/tmp/vtx-fresh. The runs
# happen in mount and PID namespaces of their own: /proc, /dev and /dev/pts of the root
# are mounted there only (never in the machine's namespace, so nothing stays mounted
# after the run, even when it is killed), and every process of the run ends with it.
# The root's /dev has null, zero, full, random, urandom, tty, ptmx and the
# pseudo-terminals; no serial devices, and the run refuses to start if a /dev/ttyS* is
# there. Its /etc gets the machine's resolv.conf (apt needs the archive) and, as an
# installed Debian has, an /etc/hosts that names the loopback addresses.
#
# Usage: scripts/check-fresh.sh          (as root; installs debootstrap if missing)
#   VTX_FRESH_COMMANDS=N   how many of the quick-start commands to run (default: all)
#   VTX_FRESH_MIRROR=URL   the Debian archive (default http://deb.debian.org/debian)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
self=$repo/scripts/check-fresh.sh
suite=bookworm
cache=${VTX_FRESH_CACHE:-/var/cache/vtx-fresh}
scratch_top=/var/tmp/vtx-fresh
clone=/root/vtx-service-tools
fail() { echo "check-fresh: $*" >&2; exit 1; }

# Inside the namespaces (pid 1 there): mounts the root's /dev, /dev/pts and /proc, runs
# the commands in a chroot, one after the other, and prints their times.
inside() {
  local root=$1; shift
  # shellcheck disable=SC2064 # the root's path now: the trap runs after this function
  trap "umount -R $(printf '%q %q' "$root/proc" "$root/dev") 2>/dev/null || true" EXIT
  trap 'exit 1' INT TERM
  local dev=$root/dev
  for node in "$dev"/ttyS*; do
    [ ! -e "$node" ] || fail "${node#"$root"} exists in the root: no serial devices there"
  done
  mount -t tmpfs -o mode=0755,nosuid,noexec,size=1m fresh-dev "$dev"
  mknod -m 666 "$dev/null" c 1 3
  mknod -m 666 "$dev/zero" c 1 5
  mknod -m 666 "$dev/full" c 1 7
  mknod -m 666 "$dev/random" c 1 8
  mknod -m 666 "$dev/urandom" c 1 9
  mknod -m 666 "$dev/tty" c 5 0
  mknod -m 666 "$dev/ptmx" c 5 2
  ln -s /proc/self/fd "$dev/fd"
  ln -s /proc/self/fd/0 "$dev/stdin"
  ln -s /proc/self/fd/1 "$dev/stdout"
  ln -s /proc/self/fd/2 "$dev/stderr"
  mkdir "$dev/pts"
  mount --bind /dev/pts "$dev/pts"
  mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
  if compgen -G "$dev/ttyS*" >/dev/null; then fail "a /dev/ttyS* is in the root's /dev"; fi
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The loopback names that an installed Debian has and a minbase root lacks.
  [ -e "$root/etc/hosts" ] ||
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"

  local command start took status
  for command in "$@"; do
    echo "== check-fresh: $command"
    start=$SECONDS
    status=0
    chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      /bin/bash -c "cd $clone && $command" </dev/null || status=$?
    took=$((SECONDS - start))
    if ((status)); then
      fail "$command failed (exit status $status) after $took s"
    fi
    echo "== check-fresh: $command took $took s"
  done
}
if [ "${1:-}" = --inside ]; then
  shift
  inside "$@"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot and mounts)"
bash "$repo/scripts/install-deps.sh" fresh

# The commands of the README's Quick start block, comments dropped.
mapfile -t commands < <(awk '/^## Quick start/ { s = 1; next }
                             s && /^```/ { if (b) exit; b = 1; next }
                             b' "$repo/README.md" | sed -e 's/[[:space:]]*#.*//' -e '/^$/d')
((${#commands[@]})) || fail "no commands in the README's Quick start block"
commands=("${commands[@]:0:${VTX_FRESH_COMMANDS:-${#commands[@]}}}")

head=$(git -C "$repo" rev-parse HEAD)
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
  echo "check-fresh: the checkout has uncommitted changes; the check runs the commit $head"
fi

# Copies of earlier runs that were killed before they could remove theirs.
mkdir -p "$scratch_top"
for old in "$scratch_top"/run.*; do
  [ -d "$old" ] || continue
  pid=${old##*.}
  kill -0 "$pid" 2>/dev/null || rm -rf --one-file-system "$old"
done
scratch=$scratch_top/run.$$
runner=
cleanup() {
  if [ -n "$runner" ]; then
    # The namespaces end with their first process, and with them every mount and process.
    kill -KILL "$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
  fi
  rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The cached root, made again when it is missing or older than a week; locked while it
# is made or copied.
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
cached=$cache/$suite-minbase
if [ -z "$(find "$cached/.made" -mtime -7 2>/dev/null)" ]; then
  echo "== check-fresh: debootstrap --variant=minbase $suite into $cached"
  made=$SECONDS
  rm -rf --one-file-system "$cache/new"
  # In a mount namespace of its own: the mounts debootstrap makes go with it.
  unshare --mount --propagation private -- \
    debootstrap --variant=minbase --include=git,ca-certificates "$suite" "$cache/new" \
      "${VTX_FRESH_MIRROR:-http://deb.debian.org/debian}" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 20 "$cache/debootstrap.log" >&2; fail "debootstrap failed ($cache/debootstrap.log)"; }
  touch "$cache/new/.made"
  rm -rf --one-file-system "$cached"
  mv "$cache/new" "$cached"
  echo "== check-fresh: the root was made in $((SECONDS - made)) s"
fi
start=$SECONDS
mkdir "$scratch"
cp -a "$cached" "$scratch/root"
flock -u 9
exec 9>&-
root=$scratch/root
rm -f "$root/.made"

git clone --quiet --no-hardlinks "$repo" "$root$clone"
git -C "$root$clone" checkout --quiet --detach "$head"
echo "== check-fresh: a clean clone of $head in a copy of the $suite root ($((SECONDS - start)) s)"

unshare --mount --pid --fork --kill-child --propagation private -- \
  bash "$self" --inside "$root" "${commands[@]}" &
runner=$!
status=0
wait "$runner" || status=$?
runner=
((status == 0)) || exit "$status"
echo "== check-fresh: all ${#commands[@]} quick-start commands passed in a fresh $suite root" \
     "($((SECONDS - start)) s in all)"

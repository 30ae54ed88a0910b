#!/usr/bin/env bash
# The README's `make test` on a genuinely fresh Debian 12, as a new user meets it: a
# minimal system made with debootstrap (git and make only), the repository cloned as
# root into /root, LANG unset, no compiler cache. Runs `make test` twice; the second
# must pass too and build nothing. Not run by CI (it takes the better part of an hour).
#
#   sudo scripts/fresh-debian-check.sh [--cpus LIST] [--commit REV] ROOTFS
#
# ROOTFS is made with debootstrap unless it already holds a system made so (an earlier
# run's, to save the download; its /root/praxalo is cloned afresh). --cpus pins every
# process of the runs to those CPUs (taskset's list, e.g. 0,1 for a two-core machine).
# The chroot reaches the package registries with this machine's settings: its apt
# sources and apt configuration, its extra CA certificates, its npm registry, CA and
# proxy settings and its proxy variables are copied in.
# Writes ROOTFS/root/fresh-check/{first,second}.log and prints the times and the verdict.
set -euo pipefail

MIRROR="${MIRROR:-http://deb.debian.org/debian}"
cpus=""
rev="HEAD"
while [ $# -gt 1 ]; do
  case "$1" in
    --cpus) cpus="$2"; shift 2 ;;
    --commit) rev="$2"; shift 2 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || { echo "usage: fresh-debian-check.sh [--cpus LIST] [--commit REV] ROOTFS" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "fresh-debian-check: needs root (debootstrap, chroot, mounts)" >&2; exit 2; }
ROOTFS="$(realpath -m -- "$1")"
REPO="$(cd "$(dirname "$0")/.." && pwd)"
say() { printf '[%s] %s\n' "$(date -u +%H:%M:%S)" "$*"; }

# Mounts live in a mount namespace of their own, so that they end with the script.
if [ -z "${FRESH_CHECK_NS:-}" ]; then
  exec env FRESH_CHECK_NS=1 unshare --mount --propagation private bash "$0" ${cpus:+--cpus "$cpus"} \
    --commit "$rev" "$ROOTFS"
fi

if [ ! -x "$ROOTFS/usr/bin/git" ] || [ ! -x "$ROOTFS/usr/bin/make" ]; then
  command -v debootstrap >/dev/null || { echo "fresh-debian-check: install debootstrap first" >&2; exit 2; }
  say "debootstrap: Debian 12 minbase with git and make into $ROOTFS"
  debootstrap --variant=minbase --include=git,make bookworm "$ROOTFS" "$MIRROR" >"$ROOTFS.debootstrap.log" 2>&1 ||
    { tail -20 "$ROOTFS.debootstrap.log"; exit 1; }
fi

# This machine's ways to the registries.
mkdir -p "$ROOTFS/etc/apt/sources.list.d" "$ROOTFS/etc/apt/apt.conf.d" "$ROOTFS/usr/local/share/ca-certificates" \
  "$ROOTFS/etc/ssl/certs"
rm -f "$ROOTFS/etc/apt/sources.list" "$ROOTFS"/etc/apt/sources.list.d/*
if [ -f /etc/apt/sources.list ]; then cp /etc/apt/sources.list "$ROOTFS/etc/apt/sources.list"; fi
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && cp "$f" "$ROOTFS/etc/apt/sources.list.d/"
done
for f in /etc/apt/apt.conf.d/*; do
  [ -f "$f" ] && cp "$f" "$ROOTFS/etc/apt/apt.conf.d/"
done
cp -r /usr/local/share/ca-certificates/. "$ROOTFS/usr/local/share/ca-certificates/"
# Until the chroot's ca-certificates package makes its own bundle (with the certificates above).
[ -f /etc/ssl/certs/ca-certificates.crt ] && [ ! -f "$ROOTFS/etc/ssl/certs/ca-certificates.crt" ] &&
  cp /etc/ssl/certs/ca-certificates.crt "$ROOTFS/etc/ssl/certs/"
cp /etc/resolv.conf "$ROOTFS/etc/resolv.conf" 2>/dev/null || true
npmrc="$ROOTFS/root/.npmrc"
: >"$npmrc"
for f in /etc/npmrc "${HOME:-/root}/.npmrc"; do
  [ -f "$f" ] && grep -E '^[[:space:]]*(@[^:]+:)?(registry|cafile|ca|proxy|https-proxy|noproxy|strict-ssl|//[^=]+)[[:space:]]*=' "$f" >>"$npmrc" || true
done
passed_env=()
for v in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY npm_config_registry NPM_CONFIG_REGISTRY; do
  [ -n "${!v:-}" ] && passed_env+=("$v=${!v}")
done

for m in proc sys dev dev/pts dev/shm; do mkdir -p "$ROOTFS/$m"; done
mount -t proc proc "$ROOTFS/proc"
mount --bind /sys "$ROOTFS/sys"
mount --bind /dev "$ROOTFS/dev"
mount --bind /dev/pts "$ROOTFS/dev/pts"
mount -t tmpfs -o mode=1777 tmpfs "$ROOTFS/dev/shm"

# A fresh clone of the commit under test, as root's, in /root.
rm -rf "$ROOTFS/root/praxalo" "$ROOTFS/root/fresh-check"
mkdir -p "$ROOTFS/root/fresh-check"
commit="$(git -C "$REPO" rev-parse --verify "$rev^{commit}")"
# A bundle holds refs: the commit goes in under a branch of its own, for the time it takes.
branch="fresh-check-$$"
git -C "$REPO" branch -q "$branch" "$commit"
git -C "$REPO" bundle create -q "$ROOTFS/root/fresh-check/repo.bundle" "refs/heads/$branch" || {
  git -C "$REPO" branch -q -D "$branch"
  exit 1
}
git -C "$REPO" branch -q -D "$branch"
in_chroot() {
  chroot "$ROOTFS" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    TERM=dumb "${passed_env[@]}" ${cpus:+taskset -c "$cpus"} "$@"
}
in_chroot git clone -q -b "$branch" /root/fresh-check/repo.bundle /root/praxalo

run() {
  local name="$1" start end status=0
  say "make test ($name) in $ROOTFS/root/praxalo${cpus:+ on CPUs $cpus}; log: $ROOTFS/root/fresh-check/$name.log"
  start=$(date +%s)
  in_chroot bash -c 'cd /root/praxalo && make test' >"$ROOTFS/root/fresh-check/$name.log" 2>&1 || status=$?
  end=$(date +%s)
  printf '%s %d %d\n' "$name" "$status" "$((end - start))" >>"$ROOTFS/root/fresh-check/times"
  say "make test ($name): exit $status after $(((end - start) / 60)) min $(((end - start) % 60)) s"
  tail -n 30 "$ROOTFS/root/fresh-check/$name.log" | grep -E 'tests passed|tests failed|Failed|\*\*\*|Error' || true
  return "$status"
}

# The machine's load through the runs, a line a minute: a figure taken on a busy
# machine says so.
(while sleep 60; do echo "$(date -u +%H:%M) $(cut -d' ' -f1-3 /proc/loadavg)"; done) \
  >"$ROOTFS/root/fresh-check/load" &
sampler=$!
trap 'kill $sampler 2>/dev/null || true' EXIT

verdict=0
run first || verdict=1
run second || verdict=1
# What the second run built: the main build's output, and the sanitized and fuzzing
# builds' that CTest ran as tests: every step of a build is a line "[ NN%] ..." but for
# the targets found up to date.
built="$(grep -hE '^\[ *[0-9]+%\] ' "$ROOTFS/root/fresh-check/second.log" \
  "$ROOTFS/root/praxalo/build/Testing/Temporary/LastTest.log" | grep -v '\] Built target ' || true)"
if [ -n "$built" ]; then
  echo "the second make test built:"
  echo "$built" | head -40
  verdict=1
else
  say "the second make test built nothing"
fi
say "load average (1, 5, 15 min) through the runs: $(awk '{ s += $2; n++ } END { if (n) printf "%.1f on average over %d min", s / n, n }' \
  "$ROOTFS/root/fresh-check/load"), now $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$verdict" -eq 0 ]; then say "PASS"; else say "FAIL"; fi
exit "$verdict"

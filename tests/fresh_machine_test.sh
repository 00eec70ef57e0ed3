#!/bin/sh
# The two commands on a fresh Debian 12: a minimal root made with mmdebstrap from this
# machine's own apt sources (security suite included, so its libc6 may be newer than this
# machine's), entered as its own / through a private mount namespace and pivot_root (a plain
# chroot would refuse the namespaces that a real machine has). There, as root, a clone of
# HEAD runs make deps, make run (its first 411 bytes must be the stream's) and the build of
# every architecture's preset; each stripped static binary must be byte for byte the one
# built here, since both link the one pinned C library (riscv64's built from its source). Skips, saying why, where it cannot
# run. The root lies outside the clone and goes with the test; its mounts live only in the
# namespace, so they end with it on every path.
# usage: fresh_machine_test.sh
set -eu
cd "$(dirname "$0")/.."
skip() { echo "fresh-machine: skipped: $*"; exit 0; }
fail() { echo "fresh-machine: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || skip "mmdebstrap and pivot_root need root"
command -v mmdebstrap >/dev/null || skip "no mmdebstrap (make fresh-machine-test installs it)"
unshare --mount --propagation private true 2>/dev/null || skip "the kernel refuses a mount namespace here"
architectures="native aarch64 armhf i386 riscv64 s390x"
for preset in $architectures; do
    [ -x "build/$preset/stillclock" ] || fail "no build/$preset/stillclock to compare with: make binaries first"
done

base=${TMPDIR:-/var/tmp}
root=$(mktemp -d "$base/stillclock-fresh.XXXXXX")
trap 'rm -rf "$root"' EXIT
sources=""
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$list" ] && sources="$sources $list"
done
[ -n "$sources" ] || skip "this machine has no apt sources to make the root from"
started=$(date +%s)
echo "fresh-machine: mmdebstrap bookworm into $root"
# shellcheck disable=SC2086 # the lists are words
mmdebstrap --quiet --variant=minbase --include=git,make,ca-certificates bookworm "$root" $sources \
    > "$root.log" 2>&1 || { tail -n 20 "$root.log"; rm -f "$root.log"; skip "mmdebstrap could not make the root (no archive?)"; }
rm -f "$root.log"
git clone -q . "$root/root/stillclock"
# riscv64's C library takes about eight minutes to build from nothing on two cores: the fresh
# root is handed the .debs built here, in its own user's cache, and its build takes them
# only where its key (the source, its own cross toolchain, the script) is this one and
# their SHA-256 is the pin's, as with any kept build. STILLCLOCK_FRESH_C_LIBRARY=build has
# the fresh root build them from nothing instead.
how="taken from this machine's cache"
if [ "${STILLCLOCK_FRESH_C_LIBRARY:-}" = build ]; then
    how="built there from nothing"
else
    kept=$(tools/build-c-library riscv64) || fail "no riscv64 C library built here to hand over"
    mkdir -p "$root/root/.cache/stillclock/c-library"
    cp -R "$kept" "$root/root/.cache/stillclock/c-library/"
fi

# What runs inside, as root of the fresh machine: the stream's first bytes, every preset's
# stripped binary's SHA-256.
cat > "$root/root/inside.sh" <<'INSIDE'
set -eu
cd /root/stillclock
echo "fresh-machine: libc6 $(dpkg-query -W -f '${Version}' libc6) here"
make deps > /root/deps.log 2>&1 || { tail -n 30 /root/deps.log; exit 1; }
grep '^need-packages: ' /root/deps.log
{ make run 2>/root/run.log || true; } | head -c 411 > /root/first-bytes
make binaries > /root/binaries.log 2>&1 || { tail -n 30 /root/binaries.log; exit 1; }
grep '^build-c-library: ' /root/binaries.log || true
for preset in native aarch64 armhf i386 riscv64 s390x; do
    strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' build/$preset/CMakeCache.txt)
    "$strip" -o /root/stripped build/$preset/stillclock
    echo "$preset $(sha256sum < /root/stripped | cut -d' ' -f1)"
done > /root/sums
INSIDE
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
unshare --mount --pid --fork --propagation private sh -eu -c '
    root=$1
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp"
    mkdir -p "$root/.host"
    cd "$root"
    pivot_root . .host
    umount -l /.host
    exec env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb LC_ALL=C.UTF-8 sh /root/inside.sh
' sh "$root" || fail "make deps or a preset's build failed in the fresh root"

cat tests/process/expected/header tests/process/expected/status_line | cmp -s - "$root/root/first-bytes" ||
    { cat "$root/root/run.log"; fail "make run in the fresh root does not write the stream"; }
for preset in $architectures; do
    strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "build/$preset/CMakeCache.txt")
    "$strip" -o "$root/stripped" "build/$preset/stillclock"
    here=$(sha256sum < "$root/stripped" | cut -d' ' -f1)
    there=$(awk -v preset="$preset" '$1 == preset { print $2 }' "$root/root/sums")
    [ "$here" = "$there" ] || fail "$preset: the fresh root built $there, this machine $here"
done
echo "fresh-machine: all passed in $(( $(date +%s) - started )) s; every stripped binary is the one built here" \
    "(riscv64's C library $how, with the pinned SHA-256)"

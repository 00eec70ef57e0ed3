#!/bin/sh
# make check as a plain user, who has had only mmdebstrap and uidmap installed and
# subordinate ids given: in a fresh Debian 12 root (made and entered as the fresh-machine
# test does, so that this machine's own packages and users stay as they are), a user with a
# clone of HEAD runs make check, which makes and enters the build root in a user namespace
# of the user's own. Prints the tests that skipped there, with the reasons they give.
# Not part of make check: it runs the whole of make check again.
# usage: plain_user_test.sh
set -eu
cd "$(dirname "$0")/.."
name=plain-user
. tests/fresh_root.sh
can_make_fresh_roots
base=${TMPDIR:-/var/tmp}
work=$(mktemp -d "$base/stillclock-plain-user.XXXXXX")
trap 'rm -rf "$work"' EXIT
started=$(date +%s)

root=$work/bookworm
make_root bookworm "$root" mmdebstrap,python3,uidmap
# The riscv64 C library built here, as the fresh-machine test hands it over.
kept=$(python3 -m tools build-root run -- tools/build-c-library riscv64) || fail "no riscv64 C library built here to hand over"
mkdir -p "$root/home/builder/.cache/stillclock/c-library"
cp -R "$kept" "$root/home/builder/.cache/stillclock/c-library/"
cat > "$root/root/inside.sh" <<'INSIDE'
set -eu
touch /etc/subuid /etc/subgid
useradd --home-dir /home/builder --shell /bin/sh builder
grep -q '^builder:' /etc/subuid || usermod --add-subuids 100000-165535 --add-subgids 100000-165535 builder
mv /root/stillclock /home/builder/
chown -R builder:builder /home/builder
status=0
su - builder -c 'cd stillclock && make check' > /home/builder/check.log 2>&1 || status=$?
echo "$status" > /home/builder/check.status
INSIDE
run_inside "$root" /root/inside.sh || fail "could not run make check as a plain user in the fresh root"
log=$root/home/builder/check.log
grep '^build-root: ' "$log" || true
echo "$name: the tests that skipped there:"
grep -E '\*\*\*Skipped|skipped' "$log" | sed 's/^/  /' | sort -u || true
[ "$(cat "$root/home/builder/check.status")" = 0 ] || { tail -n 40 "$log"; fail "make check failed as a plain user"; }
echo "$name: make check passed as a plain user in $(( $(date +%s) - started )) s"

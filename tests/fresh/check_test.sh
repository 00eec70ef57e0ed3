#!/bin/sh
# make check in a fresh Debian root, made and entered as the fresh-machine test does (so
# that this machine's own packages and users stay as they are): as root, after make deps;
# or, with "plain", as a plain user who has had only mmdebstrap, python3 and uidmap installed
# and subordinate ids given, whose make check makes and enters the build root in a user
# namespace of its own. Prints the build root's stages and what skipped in the native
# preset's tests there, with the reasons, and checks that the root's own system got none of
# the tests' tools.
# Not part of make check: it runs the whole of make check again.
# usage: check_test.sh SUITE [plain]
set -eu
cd "$(dirname "$0")/../.."
suite=$1 who=${2:-root}
name="fresh-check ($suite, $who)"
. tests/lib/fresh_root.sh
start_fresh_work fresh-check

root=$work/$suite
if [ "$who" = plain ]; then
    make_root "$suite" "$root" mmdebstrap,python3,uidmap
    home=/home/builder
else
    make_root "$suite" "$root"
    home=/root
fi
hand_over_c_library "$root" "$home"
if [ "$who" = plain ]; then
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
# What skipped, and why: ctest shows a passing test's output only when verbose.
su - builder -c 'cd stillclock && python3 -m tools build-root run -- ctest --preset native -V -j4' 2>&1 |
    grep -o "skipped '.*'" | sort | uniq -c > /home/builder/skipped || true
INSIDE
else
    cat > "$root/root/inside.sh" <<'INSIDE'
set -eu
cd /root/stillclock
status=0
{ make deps && make check; } > /root/check.log 2>&1 || status=$?
echo "$status" > /root/check.status
# What skipped, and why: ctest shows a passing test's output only when verbose.
python3 -m tools build-root run -- ctest --preset native -V -j4 2>&1 | grep -o "skipped '.*'" | sort | uniq -c > /root/skipped || true
INSIDE
fi
run_inside "$root" /root/inside.sh || fail "could not run make check in the fresh root"
log=$root$home/check.log
grep '^\(build-root\|need-packages\): ' "$log" || true
echo "$name: what skipped in the native preset's tests, and why:"
sed 's/^/  /' "$root$home/skipped"
[ "$(cat "$root$home/check.status")" = 0 ] || { tail -n 40 "$log"; fail "make check failed"; }
left=$(tests_tools_in "$root")
[ -z "$left" ] || fail "make check installed on the root's own system:$left"
echo "$name: make check passed in $(( $(date +%s) - started )) s, and the root's own system has none of the tests' tools"

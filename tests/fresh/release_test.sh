#!/bin/sh
# make release from two clones of HEAD: one here, one in a fresh Debian root of SUITE (made
# and entered as the fresh-machine test does, as root, after make deps), each in its own
# build root; their SHA256SUMS must be the same, file for file.
# Not part of make check: it makes two whole releases.
# usage: release_test.sh SUITE
set -eu
cd "$(dirname "$0")/../.."
suite=$1
name="fresh-release ($suite)"
. tests/lib/fresh_root.sh
start_fresh_work fresh-release

root=$work/$suite
make_root "$suite" "$root"
hand_over_c_library "$root" /root
cat > "$root/root/inside.sh" <<'INSIDE'
set -eu
cd /root/stillclock
{ make deps && make release; } > /root/release.log 2>&1 || { tail -n 30 /root/release.log; exit 1; }
INSIDE
run_inside "$root" /root/inside.sh || fail "make release failed in the fresh root"
git clone -q . "$work/here/at/another/path"
(cd "$work/here/at/another/path" && make release) > "$work/here.log" 2>&1 || { tail -n 30 "$work/here.log"; fail "make release failed here"; }
diff "$work/here/at/another/path/dist/SHA256SUMS" "$root/root/stillclock/dist/SHA256SUMS" >&2 ||
    fail "the fresh $suite root's release is not this machine's"
echo "$name: the same SHA256SUMS ($(wc -l < "$root/root/stillclock/dist/SHA256SUMS") files) in $(( $(date +%s) - started )) s"

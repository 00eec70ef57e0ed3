#!/bin/sh
# The two commands on a fresh Debian, 13 and 12: a minimal root of each made with mmdebstrap
# from this machine's own apt mirror (security suite included, so its libc6 may be newer than
# this machine's), entered as its own / through a private mount namespace and pivot_root (a
# plain chroot would refuse the namespaces that a real machine has). There, as root, a clone
# of HEAD runs make deps (which installs only what makes the build root), make run (its
# first 411 bytes must be the stream's, and its binary must hold that root's own C library)
# and make binaries, in a build root of its own made from the lock; each stripped static
# binary must be byte for byte the one built here, since both build roots hold the locked
# toolchains and link the one pinned C library (riscv64's and s390x's built from its
# source). Then apt's users there follow a key's rotation from docs/releasing.md's first
# install (its keyring package): a signed release, its rebuild published into it, which
# make c-library-update moved to a newer glibc (tests/lib/rebuild.sh), and whose notices,
# Static-Built-Using and bill of materials must name it, and a release signed by the new
# key alone; the check of the served release, as the docs write it, must pass with what each
# system has and fail for a changed byte. A third root walks a
# newcomer's first steps as a plain user with sudo (tests/lib/fresh_newcomer.sh). The releases
# and the roots are made side by side, each job's lines shown as they come. Skips, saying
# why, where it cannot run. Each root lies outside the clone and goes with the test; its
# mounts live only in the namespace, so they end with it on every path.
# usage: machine_test.sh
set -eu
cd "$(dirname "$0")/../.."
name=fresh-machine
. tests/lib/fresh_root.sh
# The rotation's steps out of the docs, and its keyring packages' versions.
. tests/lib/rotation.sh
start_fresh_work fresh
architectures=$(python3 -m tools architectures preset | tr '\n' ' ')
for preset in $architectures; do
    [ -x "build/$preset/stillclock" ] || fail "no build/$preset/stillclock to compare with: make binaries first"
done

# What both releases run: make run's first bytes, and the C library its binary holds against
# the root's own libc6-dev.
cat > "$work/make-run.sh" <<'INSIDE'
set -eu
cd /root/stillclock
echo "fresh-machine: $(. /etc/os-release && echo "$PRETTY_NAME"), libc6 $(dpkg-query -W -f '${Version}' libc6)"
{ make run 2>/root/run.log || true; } | head -c 411 > /root/first-bytes
echo "glibc (= $(dpkg-query -W -f '${source:Version}' libc6-dev))" > /root/own-c-library
INSIDE

# is_the_stream FILE: whether FILE holds the header and the first status line, exactly.
is_the_stream() {
    cat tests/process/expected/header tests/process/expected/status_line | cmp -s - "$1"
}

# check_make_run SUITE ROOT
check_make_run() {
    is_the_stream "$2/root/first-bytes" ||
        { cat "$2/root/run.log"; fail "make run in the fresh $1 root does not write the stream"; }
    cmp -s "$2/root/own-c-library" "$2/root/stillclock/build/host/built-using" ||
        fail "make run in the fresh $1 root built with $(cat "$2/root/stillclock/build/host/built-using"), not its own $(cat "$2/root/own-c-library")"
}

# Each fresh root is handed the C libraries built here; STILLCLOCK_FRESH_C_LIBRARY=build
# has the fresh roots build them from nothing instead.
how="taken from this machine's cache"
[ "${STILLCLOCK_FRESH_C_LIBRARY:-}" != build ] || how="built there from nothing"
# The stripped binaries built here, in this machine's build root.
python3 -m tools build-root run -- python3 -m tools build-tree stripped-sums $architectures > "$work/sums" ||
    fail "cannot strip the binaries built here"

# In each release: make deps, make run, and every architecture's release binary, which must
# be the one built here.
{ cat "$work/make-run.sh"; cat <<'INSIDE'; } > "$work/inside.sh"
make deps > /root/deps.log 2>&1 || { tail -n 30 /root/deps.log; exit 1; }
grep '^need-packages: ' /root/deps.log
# The build root's and the C library build's progress as it comes, the rest in the log.
{ make binaries 2>&1; echo $? > /root/binaries.status; } | tee /root/binaries.log |
    grep --line-buffered '^\(build-root\|c-library\): ' || true
[ "$(cat /root/binaries.status)" = 0 ] || { tail -n 30 /root/binaries.log; exit 1; }
# shellcheck disable=SC2046 # the presets are words
python3 -m tools build-root run -- python3 -m tools build-tree stripped-sums $(python3 -m tools architectures preset) > /root/sums
INSIDE
# The releases of a key's rotation (tests/lib/fresh_releases.sh): N of HEAD signed by OLD,
# N+1 its rebuild against a newer glibc signed by OLD and NEW, N+2 signed by NEW alone, each
# served in turn at /srv/stillclock in the fresh roots, where apt's users follow them from
# docs/releasing.md's first install (tests/lib/rotation_client.sh): one who skips N+1 and
# gets back as the docs say, then, from nothing, one who upgrades at each; then apt's audit,
# and its refusals of an altered index and of another key's Release.
releases=$(mktemp -d /tmp/stillclock-fresh-releases.XXXXXX)
trap 'rm -rf "$work" "$releases"' EXIT
mkdir -m 700 "$releases/gnupg"
make_releases() {
    GNUPGHOME=$releases/gnupg python3 -m tools build-root run -- sh tests/lib/fresh_releases.sh "$releases" file:///srv/stillclock ||
        fail "cannot make the releases that apt installs"
}
cat > "$work/apt.sh" <<'INSIDE'
set -eu
sh /drill/rotation_client.sh apt skipping > /root/skipping.log 2>&1 || { cat /root/skipping.log; exit 1; }
mv /drill/versions /drill/skipping-versions
mv /drill/n2.keyring /drill/skipping.keyring
# From nothing again: the packages and their files purged, the repository's lists gone.
apt-get -q purge -y stillclock stillclock-archive-keyring stillclock-apt-source > /root/purge.log 2>&1 || { cat /root/purge.log; exit 1; }
rm -f /var/lib/apt/lists/*srv_stillclock*
sh /drill/rotation_client.sh apt through > /root/through.log 2>&1 || { cat /root/through.log; exit 1; }
{ stillclock 2>/dev/null || true; } | head -c 411 > /root/repository-first-bytes
# What apt 3 (Debian 13) would one day refuse of the repository's signature it says under
# --audit; Debian 12's apt has no such option. Nothing it says may be of stillclock's.
if apt-get -q --audit update > /root/apt-audit.log 2>&1; then
    if grep -E "^(W|N|E|Audit):" /root/apt-audit.log | grep -q stillclock; then
        cat /root/apt-audit.log; echo "apt's audit finds fault with the repository"; exit 1
    fi
elif ! grep -q "not understood" /root/apt-audit.log || grep -qx 'VERSION_ID="13"' /etc/os-release; then
    cat /root/apt-audit.log; echo "apt-get --audit update failed"; exit 1
fi
# The documented check of the release that the user fetched at N+2, with one byte of
# SHA256SUMS changed, which must fail.
printf x | dd of=/tmp/fetched/SHA256SUMS bs=1 conv=notrunc 2>/dev/null
if (cd /tmp/fetched && sh /drill/check.sh) > /root/signature-altered.log 2>&1; then
    cat /root/signature-altered.log; echo "the documented signature check takes a SHA256SUMS with one byte changed"; exit 1
fi
# What the upgraded package says it holds.
dpkg-query -W -f '${Static-Built-Using}\n' stillclock > /root/upgraded-built-using
zcat /usr/share/doc/stillclock/THIRD-PARTY-NOTICES.gz > /root/upgraded-notices
cp /usr/share/doc/stillclock/stillclock.cdx.json /root/upgraded-cdx.json
# What apt must refuse, each met from nothing kept: an altered index, another key's Release.
for refused in altered other-key; do
    rm -rf /var/lib/apt/lists/*
    ln -sfn "/srv/$refused" /srv/stillclock
    if apt-get -q update > "/root/apt-$refused.log" 2>&1 && ! grep -q '^E:' "/root/apt-$refused.log"; then
        cat "/root/apt-$refused.log"; echo "apt took the $refused repository"; exit 1
    fi
done
grep -q "Hash Sum mismatch" /root/apt-altered.log || { cat /root/apt-altered.log; echo "apt refused the altered index, but not for its hash"; exit 1; }
grep -q "NO_PUBKEY\|Missing key\|not signed" /root/apt-other-key.log ||
    { cat /root/apt-other-key.log; echo "apt refused another key's repository, but not for its signature"; exit 1; }
INSIDE

# check_apt SUITE ROOT: apt's users in the fresh root followed the rotation to N+2's keyring,
# holding NEW alone, the program upgraded to the rebuild at N+1 and writing the stream; and
# apt refused an altered index and another key's repository.
check_apt() {
    for served in n n1 n2 altered other-key; do cp -a "$releases/$served" "$2/srv/$served"; done
    debian=13
    [ "$1" = trixie ] || debian=12
    read -r _ new < "$releases/keys"
    # The user's steps, taken from docs/releasing.md as it writes them, with the signature
    # check that names this release of Debian.
    drill_steps apt "$2/drill" "$debian" "$new"
    cp tests/lib/rotation_client.sh "$2/drill/"
    cp "$work/apt.sh" "$2/root/apt.sh"
    run_inside "$2" /root/apt.sh || fail "apt's users in the fresh $1 root do not follow the releases"
    is_the_stream "$2/root/repository-first-bytes" ||
        fail "the stillclock that apt installed in the fresh $1 root does not write the stream"
    first=$(dpkg-deb -f "$(ls "$releases"/n/stillclock_*_amd64.deb)" Version)
    rebuilt=$(dpkg-deb -f "$(ls "$releases"/n1/stillclock_*_amd64.deb)" Version)
    at_n=$(keyring_version "$releases/n") at_n1=$(keyring_version "$releases/n1") at_n2=$(keyring_version "$releases/n2")
    printf 'n %s %s \nn1 %s %s \nn2 %s %s \n' "$at_n" "$first" "$at_n1" "$rebuilt" "$at_n2" "$rebuilt" |
        cmp -s - "$2/drill/versions" || fail "apt's user who upgraded at N+1 in the fresh $1 root took: $(tr '\n' ';' < "$2/drill/versions")"
    printf 'n %s %s \nskipped %s %s \nn2 %s %s \n' "$at_n" "$first" "$at_n" "$first" "$at_n2" "$rebuilt" |
        cmp -s - "$2/drill/skipping-versions" ||
        fail "apt's user who skipped N+1 in the fresh $1 root took: $(tr '\n' ';' < "$2/drill/skipping-versions")"
    # N+2's keys are NEW alone (the rotation test checks them), as the release exports them.
    for held in n2.keyring skipping.keyring; do
        cmp -s "$2/drill/$held" "$releases/n2/stillclock.gpg" || fail "apt's user in the fresh $1 root ends with other keys than N+2's ($held)"
    done
    echo "$name: in the fresh $1 root apt's users follow the key's rotation to NEW alone, one through the overlap," \
        "one skipping it and stopped as docs/releasing.md says ($(grep -m 1 -E '^W: .*(NO_PUBKEY|Missing key)' "$2/drill/skipped.log"));" \
        "the documented check ($(head -n 1 "$2/drill/n-check.log")) fails with a byte of SHA256SUMS changed"
    glibc=$(cat "$releases/n1.glibc")
    grep -qF "glibc (= $glibc)" "$2/root/upgraded-built-using" ||
        fail "the upgraded stillclock's Static-Built-Using in the fresh $1 root is not glibc $glibc: $(cat "$2/root/upgraded-built-using")"
    grep -qF "$glibc" "$2/root/upgraded-notices" || fail "the upgraded stillclock's THIRD-PARTY-NOTICES in the fresh $1 root do not name glibc $glibc"
    grep -qF "\"$glibc\"" "$2/root/upgraded-cdx.json" || fail "the upgraded stillclock's bill of materials in the fresh $1 root does not name glibc $glibc"
}

# fresh_root SUITE: make deps, make run and make binaries in a fresh root of SUITE, checked;
# the root stays for apt.
fresh_root() {
    make_root "$1" "$work/$1"
    [ "${STILLCLOCK_FRESH_C_LIBRARY:-}" = build ] || hand_over_c_library "$work/$1" /root
    cp "$work/inside.sh" "$work/$1/root/inside.sh"
    run_inside "$work/$1" /root/inside.sh || fail "make deps, make run or make binaries failed in the fresh $1 root"
    check_make_run "$1" "$work/$1"
    left=$(tests_tools_in "$work/$1")
    [ -z "$left" ] || fail "make deps and make binaries installed on the fresh $1 root's own system:$left"
    same_binaries "$work/sums" "$work/$1/root/sums" "$(echo $architectures | wc -w)" ||
        fail "the fresh $1 root built other binaries than this machine"
}

. tests/lib/fresh_newcomer.sh

# The releases, the two fresh roots and the newcomer's are made side by side: most of their
# time is spent in dpkg, apt and mmdebstrap, one process at a time. Each job's lines show as
# they come, after its name; a job that skipped skips the test.
echo "$name: making the releases, the fresh trixie and bookworm roots and a newcomer's trixie root side by side"
for job in make_releases "fresh_root trixie" "fresh_root bookworm" newcomer; do
    label=$(echo "$job" | sed 's/^fresh_root //')
    { ($job) 2>&1; echo $? > "$work/$label.status"; } | tee "$work/$label.out" | sed -u "s/^/[$label] /" &
done
wait
failed=""
for status in "$work"/*.status; do
    [ "$(cat "$status")" = 0 ] || failed="$failed $(basename "$status" .status)"
done
! grep -q "^$name: skipped: " "$work"/*.out || exit 0
[ -z "$failed" ] || fail "failed:$failed"
for suite in trixie bookworm; do
    check_apt "$suite" "$work/$suite"
    rm -rf --one-file-system "$work/$suite"
done
echo "fresh-machine: all passed in $(( $(date +%s) - started )) s; make run builds with each release's own" \
    "C library, and in both every stripped binary is the one built here (the C libraries built from the source $how, with the pinned SHA-256)," \
    "and apt installs stillclock from the release's keyring package and repository, upgrades it to its rebuild, and follows the key's rotation"

# Sourced by the tests that run the project in a fresh Debian: skip, fail, and the making
# and entering of a fresh root. The caller sets work (a folder that goes with the test) and
# name (the prefix of its messages).
skip() { echo "$name: skipped: $*"; exit 0; }
fail() { echo "$name: $*" >&2; exit 1; }

# start_fresh_work KIND: skips where no fresh root can be made, else makes work, a folder
# that goes with the test, and notes when the test started.
start_fresh_work() {
    can_make_fresh_roots
    work=$(mktemp -d "${TMPDIR:-/var/tmp}/stillclock-$1.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    started=$(date +%s)
}

# hand_over_c_library ROOT HOME: the C library of each architecture that the lock builds
# (riscv64's, and s390x's while the archive does not serve it), built here (three to eight
# minutes each on two cores from nothing), into the cache of HOME in ROOT, where a build
# takes it only under its own key and after its own SHA-256 check, as any kept build.
hand_over_c_library() {
    mkdir -p "$1$2/.cache/stillclock/c-library"
    for built in $(python3 -m tools pin built-architectures); do
        kept=$(python3 -m tools build-root run -- python3 -m tools c-library build "$built") ||
            fail "no $built C library built here to hand over"
        cp -R "$kept" "$1$2/.cache/stillclock/c-library/"
    done
}

# same_binaries HERE THERE COUNT: whether two lists of `python3 -m tools build-tree stripped-sums` ("PRESET
# SHA256" lines) name the same COUNT binaries with the same bytes; says what differs. A list
# of another length, an empty one above all, compares nothing, and fails.
same_binaries() {
    for sums in "$1" "$2"; do
        [ "$(grep -cE '^[a-z0-9]+ [0-9a-f]{64}$' "$sums")" -eq "$3" ] && [ "$(wc -l < "$sums")" -eq "$3" ] ||
            { echo "$(basename "$sums") does not name $3 binaries: $(cat "$sums")" >&2; return 1; }
    done
    cmp -s "$1" "$2" || { diff "$1" "$2" >&2; return 1; }
}

# Where such a root can be made at all: as root, with mmdebstrap, and a mount namespace.
can_make_fresh_roots() {
    [ "$(id -u)" -eq 0 ] || skip "mmdebstrap and pivot_root need root"
    command -v mmdebstrap >/dev/null || skip "no mmdebstrap (make deps installs it)"
    unshare --mount --propagation private true 2>/dev/null || skip "the kernel refuses a mount namespace here"
}

# SUITE and its security suite on this machine's own mirrors and keyring, as the build root
# is made from its suites (tools/apt.py).
sources_for() {
    python3 -m tools apt sources-list "$1" "$1-security" > "$work/sources-$1.sources" ||
        skip "this machine has no apt sources to make the roots from"
    echo "$work/sources-$1.sources"
}

# make_root SUITE ROOT [PACKAGES]: a minimal Debian of that release holding git, make,
# ca-certificates and PACKAGES (comma-separated), with a clone of HEAD in /root/stillclock.
make_root() {
    echo "$name: mmdebstrap $1 into $2"
    # shellcheck disable=SC2046 # the lists are words
    mmdebstrap --quiet --variant=minbase --include="git,make,ca-certificates${3:+,$3}" "$1" "$2" $(sources_for "$1") \
        > "$2.log" 2>&1 || { tail -n 20 "$2.log"; skip "mmdebstrap could not make the $1 root (no archive?)"; }
    git clone -q . "$2/root/stillclock"
    cp /etc/resolv.conf "$2/etc/resolv.conf" 2>/dev/null || true
}

# run_inside ROOT SCRIPT: SCRIPT (in ROOT) as root of that fresh machine.
run_inside() {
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
        exec env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb LC_ALL=C.UTF-8 sh "$2"
    ' sh "$1" "$2"
}

# The tests' tools that ROOT's own system has installed: none, when everything heavy ran in
# the build root.
tests_tools_in() {
    dpkg-query --admindir="$1/var/lib/dpkg" -W -f '${db:Status-Abbrev} ${Package}\n' \
        qemu-user sway i3-wm lintian g++-aarch64-linux-gnu 2>/dev/null | awk '$1 == "ii" { printf " %s", $2 }'
}

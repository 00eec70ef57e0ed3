# What the packaging and distributions tests share, sourced with $suite set to the name their
# failures carry: a work folder that goes with the test, the version and the release tarball
# of HEAD, time stamps from the commit (as make release takes them, so that files can be
# compared), the packages' revisions, and first_bytes.
set -eu
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$suite: $*" >&2; exit 1; }
version=$(python3 -m tools build-tree entry build/native CMAKE_PROJECT_VERSION) || fail "no version in build/native"
# The packages' own revisions, which a rebuild (a new C library) moves: Debian's from its
# changelog, the RPM's release and Arch's pkgrel from their recipes.
debian_version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
rpm_release=$(sed -n 's/^Release: *\([0-9]*\).*/\1/p' packaging/rpm/stillclock.spec)
arch_release=$(sed -n 's/^pkgrel=//p' packaging/arch/PKGBUILD)
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
tarball=$work/stillclock-$version.tar.gz
git archive --format=tar --prefix="stillclock-$version/" HEAD | gzip -9n > "$tarball"
cat tests/process/expected/header tests/process/expected/status_line > "$work/first-line"

# The first 411 bytes the binary writes: the header and the first status line.
first_bytes() {
    "$@" 2>/dev/null | head -c 411 > "$work/stream" || true
    cmp -s "$work/stream" "$work/first-line"
}
# What c-library.pin says, from its reader (tools/c_library_pin.py).
pin() { python3 -m tools pin "$@"; }
pinned_glibc=$(pin glibc) || fail "c-library.pin cannot be read"

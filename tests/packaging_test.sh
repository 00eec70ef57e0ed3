#!/bin/sh
# The release as people get it, from the built native and aarch64 trees: both Debian packages
# (lintian, their fields, their files, the binary in each), make install and make uninstall
# with DESTDIR, a packager's build with no tests and no build type, and make release giving
# the same bytes from two clones at other paths.
set -eu
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "packaging: $*" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/native/CMakeCache.txt)
[ -n "$version" ] || fail "no version in build/native"
cat tests/process/expected/header tests/process/expected/status_line > "$work/first-line"

# The first 411 bytes the binary writes: the header and the first status line.
first_bytes() {
    "$@" 2>/dev/null | head -c 411 > "$work/stream" || true
    cmp -s "$work/stream" "$work/first-line"
}

echo "packages"
for arch in amd64 arm64; do
    case $arch in
        amd64) build=build/native machine=x86-64 run="" ;;
        arm64) build=build/aarch64 machine="ARM aarch64" run=qemu-aarch64 ;;
    esac
    deb=$(tools/make-deb "$build" "$work/debs")
    [ "$(basename "$deb")" = "stillclock_${version}_${arch}.deb" ] || fail "package named $deb"
    for field in "Package: stillclock" "Version: $version" "Architecture: $arch" "Section: x11" \
        "Priority: optional" "Maintainer: stillclock authors <stillclock@example.org>"; do
        dpkg-deb -f "$deb" | grep -qxF "$field" || fail "$arch: no '$field'"
    done
    [ -z "$(dpkg-deb -f "$deb" Depends Pre-Depends Recommends)" ] || fail "$arch: it depends on something"
    dpkg-deb -f "$deb" Description | grep -q "i3bar" || fail "$arch: the description does not say what it is for"
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort > "$work/files"
    printf '%s\n' ./usr/bin/stillclock ./usr/share/doc/stillclock/changelog.gz \
        ./usr/share/doc/stillclock/copyright ./usr/share/lintian/overrides/stillclock \
        ./usr/share/man/man1/stillclock.1.gz > "$work/expected-files"
    diff -u "$work/expected-files" "$work/files" || fail "$arch: unexpected files"
    dpkg-deb -x "$deb" "$work/$arch"
    binary=$work/$arch/usr/bin/stillclock
    file -b "$binary" | grep -q "^ELF 64-bit LSB pie executable, $machine, .*static-pie linked, .*stripped" ||
        fail "$arch: $(file -b "$binary")"
    readelf -nW "$binary" | grep -qF "Packaging Metadata: {\"type\":\"deb\",\"name\":\"stillclock\",\"version\":\"$version\",\"architecture\":\"$arch\"}" ||
        fail "$arch: no package note"
    zcat "$work/$arch/usr/share/doc/stillclock/changelog.gz" | head -n 1 | grep -q "^stillclock ($version)" ||
        fail "$arch: the Debian changelog has no $version entry"
    first_bytes $run "$binary" || fail "$arch: the packaged binary does not write the stream"
done
lintian "$work/debs"/*.deb > "$work/lintian" 2>&1 || true
if grep -E '^(E|W):' "$work/lintian"; then fail "lintian reports errors or warnings"; fi

echo "make run: the stream alone on standard output"
first_bytes make --no-print-directory run || fail "make run writes more than the stream on standard output"

echo "make install and make uninstall"
dest=$work/dest
make --no-print-directory install PREFIX=/usr DESTDIR="$dest" >/dev/null
(cd "$dest" && find . -type f | sort) > "$work/files"
printf '%s\n' ./usr/bin/stillclock ./usr/share/doc/stillclock/CHANGELOG.md \
    ./usr/share/doc/stillclock/LICENSE ./usr/share/man/man1/stillclock.1.gz > "$work/expected-files"
diff -u "$work/expected-files" "$work/files" || fail "make install put other files"
file -b "$dest/usr/bin/stillclock" | grep -q "static-pie linked, .*stripped" || fail "installed binary not stripped static-pie"
zcat "$dest/usr/share/man/man1/stillclock.1.gz" | grep -q "^\.Os stillclock $version" || fail "installed man page without its version"
make --no-print-directory uninstall PREFIX=/usr DESTDIR="$dest" >/dev/null
[ -z "$(find "$dest" -type f)" ] || fail "make uninstall left $(find "$dest" -type f)"

echo "a packager's build: no tests, no build type, with neither GoogleTest nor python3 there"
# A mount namespace hides GoogleTest's sources and every python3 from the build.
if [ "$(id -u)" -eq 0 ]; then unshare="unshare --mount"; else unshare="unshare --map-root-user --mount"; fi
$unshare sh -eu -c '
    source=$1 work=$2
    [ -d /usr/src/googletest ] && mount -t tmpfs none /usr/src/googletest
    for python in $(which -a python3 python3.11 2>/dev/null | sort -u); do mount --bind /dev/null "$python"; done
    if python3 -c pass 2>/dev/null || [ -e /usr/src/googletest/CMakeLists.txt ]; then
        echo "python3 or GoogleTest is still there"; exit 1
    fi
    cmake -S "$source" -B "$work/plain" -DBUILD_TESTING=OFF >"$work/plain.log" 2>&1
    cmake --build "$work/plain" >>"$work/plain.log" 2>&1
    CXXFLAGS="-g -O2 -Wformat -Werror=format-security" LDFLAGS="-Wl,-Map=$work/link.map" \
        cmake -S "$source" -B "$work/flags" -DBUILD_TESTING=OFF >"$work/flags.log" 2>&1
    cmake --build "$work/flags" >>"$work/flags.log" 2>&1
' sh "$PWD" "$work" || { cat "$work"/*.log 2>/dev/null | tail -n 30; fail "the packager's build failed"; }
flags=$(grep '^CXX_FLAGS' "$work/plain/CMakeFiles/stillclock.dir/flags.make")
printf '%s\n' "$flags" | grep -Eq -- ' -O[23s]( |$)' || fail "no optimisation without a build type: $flags"
printf '%s\n' "$flags" | grep -q -- '-Werror' && fail "-Werror forced on a packager's build"
[ ! -e "$work/plain/googletest" ] || fail "GoogleTest configured with BUILD_TESTING=OFF"
first_bytes "$work/plain/stillclock" || fail "the packager's binary does not write the stream"
readelf -SW "$work/flags/stillclock" | grep -q '\.debug_info' || fail "CXXFLAGS from the environment ignored"
[ -s "$work/link.map" ] || fail "LDFLAGS from the environment ignored"

echo "make release, twice, from clones at two paths"
for clone in one two/deeper; do
    git clone -q . "$work/$clone"
    make --no-print-directory -C "$work/$clone" release >"$work/release.log" 2>&1 ||
        { tail -n 30 "$work/release.log"; fail "make release failed"; }
    (cd "$work/$clone/dist" && sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS does not check"
    [ "$(wc -l < "$work/$clone/dist/SHA256SUMS")" -eq 5 ] || fail "not five release files"
done
cmp "$work/one/dist/SHA256SUMS" "$work/two/deeper/dist/SHA256SUMS" ||
    { diff "$work/one/dist/SHA256SUMS" "$work/two/deeper/dist/SHA256SUMS"; fail "make release is not reproducible"; }
echo "packaging: all passed"

#!/bin/sh
# The release as people get it, from the built tree of every architecture: the Debian
# packages (lintian, their fields, their files, the binary in each), make install and make
# uninstall with DESTDIR, a tree whose cache holds the host's binutils, a packager's build with
# no tests and no build type, and make release giving the same bytes from two clones at other
# paths.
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
# Debian architecture, build tree, what file(1) calls the machine, the kind of static binary
# the toolchain can link, and what runs it here.
while read -r arch build machine kind run; do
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
    machine=$(echo "$machine" | tr _ ' ')
    case $kind in
        static-pie) pattern="pie executable, $machine.*, static-pie linked, .*stripped" ;;
        static) pattern="executable, $machine.*, statically linked, .*stripped" ;;
    esac
    file -b "$binary" | grep -Eq "^ELF (32|64)-bit (LSB|MSB) $pattern" || fail "$arch: not $kind: $(file -b "$binary")"
    readelf -nW "$binary" | grep -qF "Packaging Metadata: {\"type\":\"deb\",\"name\":\"stillclock\",\"version\":\"$version\",\"architecture\":\"$arch\"}" ||
        fail "$arch: no package note"
    zcat "$work/$arch/usr/share/doc/stillclock/changelog.gz" | head -n 1 | grep -q "^stillclock ($version)" ||
        fail "$arch: the Debian changelog has no $version entry"
    [ "$run" = - ] && run=""
    first_bytes $run "$binary" || fail "$arch: the packaged binary does not write the stream"
    # Once the reader has gone: status 101 and, byte for byte, the same diagnostic everywhere.
    { status=0; $run "$binary" 2>"$work/$arch.diagnostic" || status=$?; echo "$status" > "$work/$arch.status"; } |
        head -c 411 >/dev/null
    [ "$(cat "$work/$arch.status")" = 101 ] || fail "$arch: exit status $(cat "$work/$arch.status") on a closed pipe"
    grep -q "failed printing to stdout: Broken pipe (os error 32)" "$work/$arch.diagnostic" ||
        fail "$arch: the diagnostic reads $(cat "$work/$arch.diagnostic")"
    cmp -s "$work/amd64.diagnostic" "$work/$arch.diagnostic" || fail "$arch: another diagnostic than amd64's"
done <<'TABLE'
amd64   build/native  x86-64       static-pie -
arm64   build/aarch64 ARM_aarch64  static-pie qemu-aarch64
armhf   build/armhf   ARM,_EABI5   static     qemu-arm
i386    build/i386    Intel_80386  static-pie -
riscv64 build/riscv64 UCB_RISC-V   static     qemu-riscv64
s390x   build/s390x   IBM_S/390    static     qemu-s390x
TABLE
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

echo "a cross tree whose cache holds the host's strip, as one configured before its toolchain was there"
cmake -S . -B "$work/stale" --toolchain cmake/aarch64-linux-gnu.cmake -DCMAKE_STRIP=/usr/bin/strip \
    -DBUILD_TESTING=OFF >"$work/stale.log" 2>&1 || { tail -n 30 "$work/stale.log"; fail "the stale tree did not configure"; }
grep -qx 'CMAKE_STRIP:FILEPATH=/usr/bin/aarch64-linux-gnu-strip' "$work/stale/CMakeCache.txt" ||
    fail "the cache kept $(grep '^CMAKE_STRIP:' "$work/stale/CMakeCache.txt")"
cmake --build "$work/stale" --target stillclock man_page >>"$work/stale.log" 2>&1 || { tail -n 30 "$work/stale.log"; fail "the stale tree did not build"; }
DESTDIR="$work/stale-dest" cmake --install "$work/stale" --prefix /usr --strip >>"$work/stale.log" 2>&1 ||
    { tail -n 30 "$work/stale.log"; fail "the stale tree did not install stripped"; }
file -b "$work/stale-dest/usr/bin/stillclock" | grep -q "ARM aarch64, .*, stripped" ||
    fail "the stale tree installed $(file -b "$work/stale-dest/usr/bin/stillclock")"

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
    # A package and a binary for each of the six architectures, and the source.
    [ "$(wc -l < "$work/$clone/dist/SHA256SUMS")" -eq 13 ] || fail "not 13 release files"
    for arch in amd64 arm64 armhf i386 riscv64 s390x; do
        [ -s "$work/$clone/dist/stillclock_${version}_${arch}.deb" ] || fail "no $arch package in dist/"
    done
    for machine in x86_64 aarch64 armhf i686 riscv64 s390x; do
        [ -s "$work/$clone/dist/stillclock-$version-$machine-linux" ] || fail "no $machine binary in dist/"
    done
done
cmp "$work/one/dist/SHA256SUMS" "$work/two/deeper/dist/SHA256SUMS" ||
    { diff "$work/one/dist/SHA256SUMS" "$work/two/deeper/dist/SHA256SUMS"; fail "make release is not reproducible"; }
echo "packaging: all passed"

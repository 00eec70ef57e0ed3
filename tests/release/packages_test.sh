#!/bin/sh
# The Debian packages that dpkg-buildpackage makes of the release tarball for every
# architecture (lintian, their fields, their files, the binary and the notices in each), the
# archive of every build tree, each holding the C library the lock names, and the recipes
# agreeing with the lock. The packages are kept in SHARED for the releases.
# usage: packages_test.sh SHARED SECTION...
suite=packages
shared=$(realpath -m "$1")
shift
. "$(dirname "$0")/../lib/release_setup.sh"
. tests/lib/linking.sh

packages() {
echo "packages: dpkg-buildpackage of the release tarball for every architecture"
# shellcheck disable=SC2046 # the architectures are words
python3 -m tools debs "$tarball" "$shared/debs" $(python3 -m tools architectures debian) ||
    fail "dpkg-buildpackage failed"
# Every package and its -dbgsym package, as their .changes list them.
# lintian leaves its ELF cache files in TMPDIR.
TMPDIR=$work lintian "$shared/debs"/*.changes > "$work/lintian" 2>&1 || true
# With no filter: what lintian would say to a packager is what the test sees.
if grep -E '^(E|W):' "$work/lintian"; then
    fail "lintian reports errors or warnings"
fi
for arch in $(python3 -m tools architectures debian); do
    [ -s "$shared/debs/stillclock-dbgsym_${debian_version}_${arch}.deb" ] || fail "no -dbgsym package for $arch"
done
}

holdings() {
# Debian architecture, build tree, what file(1) calls the machine, the kind of static binary
# the toolchain can link, what runs it here, what uname -m says there, and whether the binary
# holds the C library that c-library.pin names as fetched or built: the
# architectures table's, a row a line, separated by tabs.
while IFS='	' read -r arch build machine kind run uname libc; do
    linked=$(linked_libc_package "$build")
    glibc=$(glibc_of "$linked")
    [ -n "$glibc" ] || fail "$arch: no package's md5sums name the libc.a that $build links"
    libc_copyright=$(first_copyright_line "$linked")
    [ -n "$libc_copyright" ] || fail "$arch: the copyright file of ${linked% *} has no first line"
    [ "$glibc" = "$pinned_glibc" ] || fail "$arch: $build links glibc $glibc, not the pinned $pinned_glibc"
    # The .deb that libc.a came from is the one the pin names, fetched or built, and the
    # notice names it by the SHA-256 it really has, and says how it was had.
    deb_sha256=$(sha256sum "${linked#* }" | cut -d' ' -f1)
    how=$(pin how "$arch" "$deb_sha256" 2>/dev/null)
    [ "$how" = "$libc" ] ||
        fail "$arch: $(basename "${linked#* }") (SHA-256 $deb_sha256) is not the .deb that c-library.pin has $libc"
    grep -qF "its .deb (SHA-256 $deb_sha256)" "$build/THIRD-PARTY-NOTICES" ||
        fail "$arch: the notice does not give $(basename "${linked#* }")'s SHA-256 $deb_sha256"
    if [ "$libc" = built ]; then
        tr -s ' \n' '  ' < "$build/THIRD-PARTY-NOTICES" |
            grep -qF "built by stillclock's own build from Debian's source package glibc $pinned_glibc with Debian's own rules" ||
            fail "$arch: the notice does not say that its C library was built from the pinned source"
    fi
    names_glibc "$build/THIRD-PARTY-NOTICES" "$glibc" || fail "$arch: the build tree's notice does not name glibc $glibc"
    # The GCC runtime's source at its whole Debian version: the native libstdc++'s own
    # source, or the one a cross toolchain's package was built using.
    if [ "$arch" = "$(dpkg --print-architecture)" ]; then
        gcc_version=$(dpkg-query -W -f='${source:Version}' libstdc++-12-dev)
    else
        gcc_version=$(dpkg-query -W -f='${Built-Using}' "libstdc++-12-dev-$arch-cross" |
            sed -n 's/.*gcc-12 (= \([^)]*\)).*/\1/p')
    fi
    grep -qxF "  Built from the Debian source package: gcc-12 $gcc_version" "$build/THIRD-PARTY-NOTICES" ||
        fail "$arch: the build tree's notice does not name the GCC runtime's source gcc-12 $gcc_version"
    [ "$(cat "$build/built-using")" = "glibc (= $glibc)" ] || fail "$arch: $build/built-using says $(cat "$build/built-using")"
    missing=$(holds_the_licences "$build/THIRD-PARTY-NOTICES" "$libc_copyright") ||
        fail "$arch: the build tree's notice lacks $missing"
    deb=$shared/debs/stillclock_${debian_version}_${arch}.deb
    [ -s "$deb" ] || fail "no $(basename "$deb")"
    for field in "Package: stillclock" "Version: $debian_version" "Architecture: $arch" "Section: x11" \
        "Priority: optional" "Maintainer: stillclock authors <stillclock@example.org>"; do
        dpkg-deb -f "$deb" | grep -qxF "$field" || fail "$arch: no '$field'"
    done
    for field in Built-Using Static-Built-Using; do
        [ "$(dpkg-deb -f "$deb" "$field")" = "glibc (= $glibc)" ] ||
            fail "$arch: $field says '$(dpkg-deb -f "$deb" "$field")', not glibc $glibc"
    done
    [ -z "$(dpkg-deb -f "$deb" Depends Pre-Depends Recommends)" ] || fail "$arch: it depends on something"
    dpkg-deb -f "$deb" Description | grep -q "i3bar" || fail "$arch: the description does not say what it is for"
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort > "$work/files"
    printf '%s\n' ./usr/bin/stillclock ./usr/share/doc/stillclock/THIRD-PARTY-NOTICES.gz \
        ./usr/share/doc/stillclock/changelog.Debian.gz ./usr/share/doc/stillclock/changelog.gz \
        ./usr/share/doc/stillclock/copyright ./usr/share/doc/stillclock/stillclock.cdx.json \
        ./usr/share/lintian/overrides/stillclock ./usr/share/man/man1/stillclock.1.gz > "$work/expected-files"
    diff -u "$work/expected-files" "$work/files" || fail "$arch: unexpected files"
    dpkg-deb -x "$deb" "$work/$arch"
    gunzip "$work/$arch/usr/share/doc/stillclock/THIRD-PARTY-NOTICES.gz"
    names_glibc "$work/$arch/usr/share/doc/stillclock/THIRD-PARTY-NOTICES" "$glibc" ||
        fail "$arch: the package's notice does not name glibc $glibc"
    missing=$(holds_the_licences "$work/$arch/usr/share/doc/stillclock/THIRD-PARTY-NOTICES" "$libc_copyright") ||
        fail "$arch: the package's notice lacks $missing"
    # The bill of materials that the tree wrote (checked by the bills' own test).
    cmp -s "$work/$arch/usr/share/doc/stillclock/stillclock.cdx.json" "$build/stillclock.cdx.json" ||
        fail "$arch: the package's bill of materials is not its tree's"
    grep -q "^License: .*LGPL-2.1+ and GPL-3+ with GCC-exception-3.1 exception" "$work/$arch/usr/share/doc/stillclock/copyright" ||
        fail "$arch: the copyright file has no paragraph for the libraries in the binary"
    case $kind in
        # file(1) ends with ", stripped" or ", not stripped".
        static-pie) pattern="pie executable, $machine.*, static-pie linked, (.*, )?stripped$" ;;
        static) pattern="executable, $machine.*, statically linked, (.*, )?stripped$" ;;
    esac
    [ "$run" = - ] && run=""
    # The archive of the same tree, named for what uname -m prints on that machine.
    name=stillclock-$version-$uname-linux
    python3 -m tools build-tree archive "$build" "$name" "$shared/archives"
    mkdir "$work/$arch.archive"
    tar -C "$work/$arch.archive" -xzf "$shared/archives/$name.tar.gz"
    (cd "$work/$arch.archive" && find . | sort) > "$work/files"
    printf '%s\n' . "./$name" "./$name/bin" "./$name/bin/stillclock" "./$name/share" "./$name/share/doc" \
        "./$name/share/doc/stillclock" "./$name/share/doc/stillclock/CHANGELOG.md" \
        "./$name/share/doc/stillclock/LICENSE" "./$name/share/doc/stillclock/README.md" \
        "./$name/share/doc/stillclock/THIRD-PARTY-NOTICES" "./$name/share/doc/stillclock/stillclock.cdx.json" \
        "./$name/share/man" "./$name/share/man/man1" \
        "./$name/share/man/man1/stillclock.1.gz" > "$work/expected-files"
    diff -u "$work/expected-files" "$work/files" || fail "$arch: the archive holds other files"
    tar -tvzf "$shared/archives/$name.tar.gz" | awk '$2 != "0/0" { exit 1 }' || fail "$arch: archive members not owned by 0/0"
    cmp -s "$work/$arch.archive/$name/share/doc/stillclock/stillclock.cdx.json" "$build/stillclock.cdx.json" ||
        fail "$arch: the archive's bill of materials is not its tree's"
    names_glibc "$work/$arch.archive/$name/share/doc/stillclock/THIRD-PARTY-NOTICES" "$glibc" ||
        fail "$arch: the archive's notice does not name glibc $glibc"
    missing=$(holds_the_licences "$work/$arch.archive/$name/share/doc/stillclock/THIRD-PARTY-NOTICES" "$libc_copyright") ||
        fail "$arch: the archive's notice lacks $missing"
    man -l "$work/$arch.archive/$name/share/man/man1/stillclock.1.gz" 2>&1 | grep -q "stillclock $version" ||
        fail "$arch: man cannot read the archive's man page"
    # The package's binary and the archive's, each with the format that packages it.
    for packaged in "deb $work/$arch/usr/bin/stillclock" "tar $work/$arch.archive/$name/bin/stillclock"; do
        type=${packaged%% *} binary=${packaged#* }
        file -b "$binary" | grep -Eq "^ELF (32|64)-bit (LSB|MSB) $pattern" || fail "$arch: not $kind: $(file -b "$binary")"
        readelf -nW "$binary" | grep -qF "Packaging Metadata: {\"type\":\"$type\",\"name\":\"stillclock\",\"version\":\"$version\",\"architecture\":\"$arch\"}" ||
            fail "$arch: no package note of type $type in $binary"
        first_bytes $run "$binary" || fail "$arch: $binary does not write the stream"
    done
    binary=$work/$arch/usr/bin/stillclock
    zcat "$work/$arch/usr/share/doc/stillclock/changelog.Debian.gz" | head -n 1 | grep -qF "stillclock ($debian_version)" ||
        fail "$arch: the Debian changelog has no $debian_version entry"
    zcat "$work/$arch/usr/share/doc/stillclock/changelog.gz" | grep -qx "## $version" ||
        fail "$arch: the upstream changelog has no $version entry"
    # Once the reader has gone: status 101 and, byte for byte, the same diagnostic everywhere.
    { status=0; $run "$binary" 2>"$work/$arch.diagnostic" || status=$?; echo "$status" > "$work/$arch.status"; } |
        head -c 411 >/dev/null
    [ "$(cat "$work/$arch.status")" = 101 ] || fail "$arch: exit status $(cat "$work/$arch.status") on a closed pipe"
    grep -q "failed printing to stdout: Broken pipe (os error 32)" "$work/$arch.diagnostic" ||
        fail "$arch: the diagnostic reads $(cat "$work/$arch.diagnostic")"
    cmp -s "$work/amd64.diagnostic" "$work/$arch.diagnostic" || fail "$arch: another diagnostic than amd64's"
done <<TABLE
$(python3 -m tools architectures debian preset file link emulator uname | while IFS='	' read -r arch preset rest; do
    printf '%s\tbuild/%s\t%s\t%s\n' "$arch" "$preset" "$rest" \
        "$(pin built-architectures | grep -qx "$arch" && echo built || echo fetched)"
done)
TABLE
}

recipes() {
echo "the recipes and the pin agree"
# A Debian changelog entry that names the C library names the pinned one.
# (A sentence may end right after the version.)
named=$(sed -n '1,/^ -- /p' packaging/debian/changelog | grep -o 'glibc [0-9][^ ,;)]*' | head -n 1 | cut -d' ' -f2 | sed 's/\.$//')
[ -z "$named" ] || [ "$named" = "$pinned_glibc" ] ||
    fail "the Debian changelog's last entry names glibc $named, the pin $pinned_glibc"
}

for section in "$@"; do
    "$section"
done

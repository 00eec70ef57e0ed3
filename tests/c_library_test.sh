#!/bin/sh
# The pinned C library's tools against small archives that the test makes itself
# (apt-ftparchive over empty packages of the versions needed), read through apt states of
# the tools' own: c-library-status's three answers, and fetch-sysroot taking exactly the
# pinned .debs, refusing a package or a kept sysroot that is not the pinned one, by name.
# Nothing here reaches the network.
# usage: c_library_test.sh SOURCE_DIR
set -eu
tools=$(cd "$1/tools" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "c_library: $*" >&2; failures=$((failures + 1)); }

# An empty package: NAME VERSION ARCH, into the folder given.
empty_deb() {
    name=$1 version=$2 arch=$3 out=$4
    root=$work/deb-root
    rm -rf "$root"
    mkdir -p "$root/DEBIAN" "$root/usr/share/doc/$name"
    echo "$name $version for $arch" > "$root/usr/share/doc/$name/copyright"
    (cd "$root" && md5sum usr/share/doc/$name/copyright) > "$root/DEBIAN/md5sums"
    printf 'Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: test <test@example.org>\nSource: %s\nDescription: empty\n' \
        "$name" "$version" "$arch" "$([ "$name" = linux-libc-dev ] && echo linux || echo glibc)" > "$root/DEBIAN/control"
    dpkg-deb --root-owner-group -Zgzip --build "$root" "$out/${name}_${version}_$arch.deb" >/dev/null
}

# A glibc source package of that version: a .dsc and the one file it lists.
glibc_source() {
    version=$1 out=$2
    echo "glibc $version" | gzip -n > "$out/glibc_$version.tar.gz"
    sum=$(sha256sum "$out/glibc_$version.tar.gz" | cut -d' ' -f1)
    size=$(stat -c %s "$out/glibc_$version.tar.gz")
    md5=$(md5sum "$out/glibc_$version.tar.gz" | cut -d' ' -f1)
    printf 'Format: 1.0\nSource: glibc\nBinary: libc6-dev\nArchitecture: any\nVersion: %s\nMaintainer: test <test@example.org>\nChecksums-Sha256:\n %s %s glibc_%s.tar.gz\nFiles:\n %s %s glibc_%s.tar.gz\n' \
        "$version" "$sum" "$size" "$version" "$md5" "$size" "$version" > "$out/glibc_$version.dsc"
}

# archive NAME ENTRY...: a flat archive, each ENTRY ARCH=VERSION (libc6-dev, libc6 and
# linux-libc-dev of that glibc version) or source=VERSION; writes NAME.sources for apt.
archive() {
    dir=$work/$1
    shift
    mkdir -p "$dir"
    for entry in "$@"; do
        arch=${entry%%=*} version=${entry#*=}
        if [ "$arch" = source ]; then
            glibc_source "$version" "$dir"
        else
            for package in libc6-dev libc6; do empty_deb "$package" "$version" "$arch" "$dir"; done
            empty_deb linux-libc-dev 6.1.1-1 "$arch" "$dir"
        fi
    done
    (cd "$dir" && apt-ftparchive packages . > Packages && apt-ftparchive sources . > Sources &&
        apt-ftparchive release . > Release) 2>/dev/null
    printf 'deb [trusted=yes] file:%s ./\ndeb-src [trusted=yes] file:%s ./\n' "$dir" "$dir" > "$dir.sources"
}

# The pin of these archives: glibc 2.36-1 for amd64 and arm64, hashed from archive "now".
archive now amd64=2.36-1 arm64=2.36-1 source=2.36-1
{
    echo "glibc 2.36-1"
    for arch in amd64 arm64; do
        for package in libc6-dev libc6 linux-libc-dev; do
            version=2.36-1
            [ "$package" = linux-libc-dev ] && version=6.1.1-1
            echo "package $arch $package $version $(sha256sum "$work/now/${package}_${version}_$arch.deb" | cut -d' ' -f1)"
        done
    done
    echo "exception riscv64 none here"
} > "$work/pin"
export STILLCLOCK_PIN="$work/pin" STILLCLOCK_SOURCE_CACHE="$work/sources"

# archive, expected exit status, a line the report must hold, one it must not.
archive newer-everywhere amd64=2.36-1 arm64=2.36-1 amd64=2.36-2 arm64=2.36-2 source=2.36-1 source=2.36-2
archive newer-on-amd64 amd64=2.36-1 arm64=2.36-1 amd64=2.36-2 source=2.36-2
archive newer-without-source amd64=2.36-2 arm64=2.36-2 source=2.36-1
while read -r name status holds lacks; do
    rm -rf "$STILLCLOCK_SOURCE_CACHE"
    found=0
    STILLCLOCK_APT_SOURCES=$work/$name.sources "$tools/c-library-status" > "$work/$name.report" 2>&1 || found=$?
    [ "$found" -eq "$status" ] || fail "$name: exit status $found, not $status: $(cat "$work/$name.report")"
    holds=$(echo "$holds" | tr _ ' ') lacks=$(echo "$lacks" | tr _ ' ')
    grep -qF "$holds" "$work/$name.report" || fail "$name: no '$holds' in: $(cat "$work/$name.report")"
    [ "$lacks" = - ] || ! grep -qF "$lacks" "$work/$name.report" || fail "$name: '$lacks' in: $(cat "$work/$name.report")"
done <<'CASES'
now                  0 arm64:_pinned_2.36-1;_newest_2.36-1,_the_pinned_one_is_up_to_date  ,_newer,
newer-everywhere     3 glibc_2.36-2_can_be_released_for_every_architecture:               -
newer-on-amd64       0 amd64:_pinned_2.36-1;_newest_2.36-2,_newer,_and_its_source_can_be_fetched architecture:
newer-without-source 0 arm64:_pinned_2.36-1;_newest_2.36-2,_newer,_and_its_source_cannot_be_fetched architecture:
CASES

echo "fetch-sysroot: the pinned .debs, checked"
export STILLCLOCK_SYSROOT_CACHE="$work/sysroots"
sysroot=$(STILLCLOCK_APT_SOURCES=$work/now.sources "$tools/fetch-sysroot" arm64 2>"$work/fetch.log") ||
    fail "fetch-sysroot failed: $(cat "$work/fetch.log")"
[ "$sysroot" = "$work/sysroots/arm64-2.36-1" ] || fail "the sysroot is $sysroot"
for package in libc6-dev libc6 linux-libc-dev; do
    grep -q "^$package [^ ]* [^ ]* [^ ]* $(awk -v p=$package '$2 == "arm64" && $3 == p { print $5 }' "$work/pin")$" \
        "$sysroot/.stillclock-sysroot/packages" || fail "the record has no line for $package with its pinned SHA-256"
    [ -s "$sysroot/usr/share/doc/$package/copyright" ] || fail "$package is not unpacked into the sysroot"
done

# A kept sysroot that is not what the pin says is refused, by name. With no archive to fetch
# it from again (an empty one), that is the end; with one, it is made anew.
archive empty
cp -R "$sysroot" "$work/kept"
echo >> "$sysroot/.stillclock-sysroot/debs/libc6_2.36-1.deb"
if STILLCLOCK_APT_SOURCES=$work/empty.sources "$tools/fetch-sysroot" arm64 >/dev/null 2>"$work/fetch.log"; then
    fail "a kept sysroot with a changed libc6 .deb was taken"
fi
grep -qF "libc6_2.36-1.deb is not the pinned libc6:arm64 2.36-1" "$work/fetch.log" ||
    fail "the changed .deb is not named: $(cat "$work/fetch.log")"
grep -qF "fetch-sysroot: cannot fetch libc6-dev:arm64 2.36-1 for the arm64 sysroot: E: " "$work/fetch.log" ||
    fail "the failed fetch does not give apt's reason: $(cat "$work/fetch.log")"
STILLCLOCK_APT_SOURCES=$work/now.sources "$tools/fetch-sysroot" arm64 >/dev/null 2>"$work/fetch.log" ||
    fail "a refused sysroot was not made anew: $(cat "$work/fetch.log")"
rm -rf "$sysroot" && cp -R "$work/kept" "$sysroot"
sed -i '/^linux-libc-dev /d' "$sysroot/.stillclock-sysroot/packages"
if STILLCLOCK_APT_SOURCES=$work/empty.sources "$tools/fetch-sysroot" arm64 >/dev/null 2>"$work/fetch.log"; then
    fail "a kept sysroot whose record lacks linux-libc-dev was taken"
fi
grep -qF "has no line for linux-libc-dev" "$work/fetch.log" || fail "the missing line is not named: $(cat "$work/fetch.log")"

# A fetched package that is not the pinned one stops the fetch, naming it and both hashes.
sed 's/^\(package arm64 libc6 [^ ]*\) .*/\1 0000/' "$work/pin" > "$work/wrong-pin"
rm -rf "$work/sysroots"
if STILLCLOCK_PIN=$work/wrong-pin STILLCLOCK_APT_SOURCES=$work/now.sources "$tools/fetch-sysroot" arm64 \
    >/dev/null 2>"$work/fetch.log"; then
    fail "a package that is not the pinned one was taken"
fi
grep -qF "libc6_2.36-1.deb is not the pinned libc6:arm64 2.36-1 (SHA-256 $(sha256sum "$work/now/libc6_2.36-1_arm64.deb" | cut -d' ' -f1), pinned 0000)" \
    "$work/fetch.log" || fail "the wrong package is not named with both hashes: $(cat "$work/fetch.log")"
[ -z "$(ls "$work/sysroots")" ] || fail "a refused fetch left $(ls "$work/sysroots")"

[ "$failures" -eq 0 ] || exit 1
echo "c_library: all passed"

#!/bin/sh
# The pinned C library's tools against small archives that the test makes itself
# (apt-ftparchive over empty packages of the versions needed), read through apt states of
# the tools' own: the status's three answers, and the sysroot taking exactly the
# pinned .debs, refusing a package or a kept sysroot that is not the pinned one, by name.
# The sysroot is tools/sysroot.py's (python3 -m tools sysroot).
# Nothing here reaches the network.
# usage: c_library_test.sh SOURCE_DIR
set -eu
tools=$(cd "$1/tools" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "c_library: $*" >&2; failures=$((failures + 1)); }
sysroot_of() { PYTHONPATH=$tools/.. python3 -m tools sysroot "$@"; }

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

# A glibc source package of that version: a .dsc and the one file it lists, a tarball that
# dpkg-source unpacks.
glibc_source() {
    version=$1 out=$2
    rm -rf "$work/source-tree"
    mkdir -p "$work/source-tree/glibc-2.36/debian"
    # Debian's changelog: above the first version's entry, one that fixes two CVEs.
    {
        if [ "$version" != 2.36-1 ]; then
            printf 'glibc (%s) bookworm-security; urgency=medium\n\n' "$version"
            printf '  * Fix a buffer overflow (CVE-2099-1111) and a double free\n    (CVE-2099-22222).\n'
            printf '  * Fix CVE-2099-1111 in one more place.\n\n -- test <test@example.org>  Sat, 02 Jan 2027 00:00:00 +0000\n\n'
        fi
        printf 'glibc (2.36-1) unstable; urgency=medium\n\n  * Fix CVE-2099-0001.\n\n'
        printf ' -- test <test@example.org>  Fri, 01 Jan 2027 00:00:00 +0000\n'
    } > "$work/source-tree/glibc-2.36/debian/changelog"
    tar -C "$work/source-tree" --mtime=@0 --owner=0 --group=0 -cf - glibc-2.36 | gzip -n > "$out/glibc_$version.tar.gz"
    sum=$(sha256sum "$out/glibc_$version.tar.gz" | cut -d' ' -f1)
    size=$(stat -c %s "$out/glibc_$version.tar.gz")
    md5=$(md5sum "$out/glibc_$version.tar.gz" | cut -d' ' -f1)
    printf 'Format: 1.0\nSource: glibc\nBinary: libc6-dev\nArchitecture: any\nVersion: %s\nMaintainer: test <test@example.org>\nChecksums-Sha256:\n %s %s glibc_%s.tar.gz\nFiles:\n %s %s glibc_%s.tar.gz\n' \
        "$version" "$sum" "$size" "$version" "$md5" "$size" "$version" > "$out/glibc_$version.dsc"
}

. "$1/tests/lib/archive.sh"

# archive NAME ENTRY...: an archive, each ENTRY ARCH=VERSION (libc6-dev, libc6 and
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
    archive_index "$dir" amd64 arm64
}

# table ARCH... > FILE: the rows of the repository's architectures table for those.
table() {
    python3 -c 'import json, sys
rows = json.load(open(sys.argv[1]))["architectures"]
json.dump({"architectures": [row for row in rows if row["debian"] in sys.argv[2:]]}, sys.stdout)' \
        "$tools/../architectures.json" "$@"
}
# intent [BUILT]: the test's intent of glibc 2.36-1, the C library built here for BUILT.
intent() { printf 'glibc 2.36-1\nlibrary libc6-dev libc6\nheaders linux-libc-dev\n%s' "${1:+built $1
}"; }

# The intent and lock of these archives: glibc 2.36-1 for amd64 and arm64, hashed from
# archive "now".
table amd64 arm64 > "$work/architectures.json"
intent > "$work/intent"
export STILLCLOCK_ARCHITECTURES="$work/architectures.json" STILLCLOCK_PIN_INTENT="$work/intent"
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
} > "$work/pin"
export STILLCLOCK_PIN="$work/pin" STILLCLOCK_SOURCE_CACHE="$work/sources"

# archive, expected exit status, a line the report must hold, one it must not.
archive newer-everywhere amd64=2.36-1 arm64=2.36-1 amd64=2.36-2 arm64=2.36-2 source=2.36-1 source=2.36-2
archive newer-twice amd64=2.36-2 arm64=2.36-2 amd64=2.36-3 arm64=2.36-3 source=2.36-2 source=2.36-3
archive newer-on-amd64 amd64=2.36-1 arm64=2.36-1 amd64=2.36-2 source=2.36-2
archive newer-on-arm64 amd64=2.36-1 arm64=2.36-1 arm64=2.36-2 source=2.36-2
archive newer-without-source amd64=2.36-2 arm64=2.36-2 source=2.36-1
# Debian orders 2.36-10 above 2.36-9, where a string sort would not.
archive newer-in-debian-order amd64=2.36-9 arm64=2.36-9 amd64=2.36-10 arm64=2.36-10 source=2.36-9 source=2.36-10
printf 'deb [trusted=yes] file:%s/nowhere test main\n' "$work" > "$work/unreadable.sources"
# arm64 has a cross toolchain here, so a version that only it lacks is built for it; amd64,
# this machine's own architecture, has none.
while read -r name status holds lacks; do
    rm -rf "$STILLCLOCK_SOURCE_CACHE"
    found=0
    STILLCLOCK_APT_SOURCES=$work/$name.sources PYTHONPATH=$tools/.. python3 -m tools c-library status \
        > "$work/$name.report" 2>&1 || found=$?
    [ "$found" -eq "$status" ] || fail "$name: exit status $found, not $status: $(cat "$work/$name.report")"
    holds=$(echo "$holds" | tr _ ' ') lacks=$(echo "$lacks" | tr _ ' ')
    grep -qF "$holds" "$work/$name.report" || fail "$name: no '$holds' in: $(cat "$work/$name.report")"
    [ "$lacks" = - ] || ! grep -qF "$lacks" "$work/$name.report" || fail "$name: '$lacks' in: $(cat "$work/$name.report")"
done <<'CASES'
now                  0 arm64:_pinned_2.36-1;_newest_2.36-1,_the_pinned_one_is_up_to_date  ,_newer,
newer-everywhere     3 glibc_2.36-2_can_be_released_for_every_architecture:               -
newer-twice          3 glibc_2.36-3_can_be_released_for_every_architecture:               glibc_2.36-2_can
newer-on-amd64       3 glibc_2.36-2_can_be_released_for_every_architecture_(arm64_built_from_its_source): -
newer-on-arm64       0 arm64:_pinned_2.36-1;_newest_2.36-2,_newer,_and_its_source_can_be_fetched architecture:
newer-without-source 0 arm64:_pinned_2.36-1;_newest_2.36-2,_newer,_and_its_source_cannot_be_fetched architecture:
newer-in-debian-order 3 glibc_2.36-10_can_be_released_for_every_architecture:           glibc_2.36-9_can
unreadable           1 c-library:_apt-get_update_could_not_read_the_archive                 pinned
CASES

echo "c-library pin: the lock rewritten from what the archive serves, its opening comment kept, the intent's version set"
# What the rewrite must give for 2.36-2 from archive newer-everywhere: each hash is the
# served file's own.
served() { sha256sum < "$work/newer-everywhere/$1" | cut -d' ' -f1; }
{ echo "# the test's pin"
  echo
  echo "glibc 2.36-2 $(served glibc_2.36-2.dsc)"
  echo
  for arch in amd64 arm64; do
      for package in libc6-dev_2.36-2 libc6_2.36-2 linux-libc-dev_6.1.1-1; do
          echo "package $arch ${package%_*} ${package#*_} $(served "${package}_$arch.deb")"
      done
  done; } > "$work/expected-pin"
{ echo "# the test's pin"; cat "$work/pin"; } > "$work/repinned"
cp "$work/intent" "$work/repinned.packages"
# on_repinned ARCHIVE VERB...: python3 -m tools c-library VERB... on the lock and intent that
# the rewrites write, served by ARCHIVE.
on_repinned() {
    served_by=$1
    shift
    STILLCLOCK_PIN=$work/repinned STILLCLOCK_PIN_INTENT=$work/repinned.packages STILLCLOCK_APT_SOURCES=$work/$served_by.sources \
        PYTHONPATH=$tools/.. python3 -m tools c-library "$@"
}
# repin ARCHIVE [VERSION]
repin() {
    served_by=$1
    shift
    on_repinned "$served_by" pin "$@" 2>"$work/repin.log"
}
repin newer-everywhere 2.36-2 || fail "the pin was not rewritten: $(cat "$work/repin.log")"
diff -u "$work/expected-pin" "$work/repinned" >&2 || fail "the rewritten pin is not what the archive serves"
intent | sed 's/2.36-1/2.36-2/' | cmp -s - "$work/repinned.packages" ||
    fail "the intent does not name glibc 2.36-2: $(cat "$work/repinned.packages")"
# A version whose source cannot be had is refused, and the lock and intent stay as they were.
cat "$work/repinned" "$work/repinned.packages" > "$work/repinned-before"
rm -rf "$STILLCLOCK_SOURCE_CACHE"
if repin newer-without-source 2.36-2; then fail "a version without its source was pinned"; fi
grep -qF "the source of glibc 2.36-2 cannot be fetched, so no release could hold it" "$work/repin.log" ||
    fail "the refusal does not say why: $(cat "$work/repin.log")"
cat "$work/repinned" "$work/repinned.packages" | cmp -s "$work/repinned-before" - || fail "a refused rewrite changed the pin"
# Given no version, the lock is rewritten for the intent's: here, the same bytes.
repin newer-everywhere || fail "the lock was not rewritten for the intent's version: $(cat "$work/repin.log")"
diff -u "$work/expected-pin" "$work/repinned" >&2 || fail "the lock rewritten for the intent's version differs"

echo "sysroot: the pinned .debs, checked"
export STILLCLOCK_SYSROOT_CACHE="$work/sysroots"
sysroot=$(STILLCLOCK_APT_SOURCES=$work/now.sources sysroot_of arm64 2>"$work/fetch.log") ||
    fail "the sysroot was not made: $(cat "$work/fetch.log")"
[ "$sysroot" = "$work/sysroots/arm64-2.36-1" ] || fail "the sysroot is $sysroot"
for package in libc6-dev libc6 linux-libc-dev; do
    version=2.36-1
    [ "$package" = linux-libc-dev ] && version=6.1.1-1
    sha256=$(sha256sum "$work/now/${package}_${version}_arm64.deb" | cut -d' ' -f1)
    [ -s "$sysroot/usr/share/doc/$package/copyright" ] || fail "$package is not unpacked into the sysroot"
    sysroot_of record "$sysroot" | grep -q "^package=$package .* sha256=$sha256 how=fetched$" ||
        fail "the record does not name $package as fetched with its pinned SHA-256"
done

# A kept sysroot that is not what the pin says is refused, by name. With no archive to fetch
# it from again (an empty one), that is the end; with one, it is made anew.
archive empty
cp -R "$sysroot" "$work/kept"
echo >> "$sysroot/.stillclock-sysroot/debs/libc6_2.36-1.deb"
if STILLCLOCK_APT_SOURCES=$work/empty.sources sysroot_of arm64 >/dev/null 2>"$work/fetch.log"; then
    fail "a kept sysroot with a changed libc6 .deb was taken"
fi
grep -qF "libc6_2.36-1.deb is not the pinned libc6:arm64 2.36-1" "$work/fetch.log" ||
    fail "the changed .deb is not named: $(cat "$work/fetch.log")"
grep -qF "sysroot: cannot fetch libc6-dev:arm64 2.36-1 for the arm64 sysroot: E: " "$work/fetch.log" ||
    fail "the failed fetch does not give apt's reason: $(cat "$work/fetch.log")"
STILLCLOCK_APT_SOURCES=$work/now.sources sysroot_of arm64 >/dev/null 2>"$work/fetch.log" ||
    fail "a refused sysroot was not made anew: $(cat "$work/fetch.log")"
rm -rf "$sysroot" && cp -R "$work/kept" "$sysroot"
sed -i '/^linux-libc-dev /d' "$sysroot/.stillclock-sysroot/packages"
if STILLCLOCK_APT_SOURCES=$work/empty.sources sysroot_of arm64 >/dev/null 2>"$work/fetch.log"; then
    fail "a kept sysroot whose record lacks linux-libc-dev was taken"
fi
grep -qF "has no line for linux-libc-dev" "$work/fetch.log" || fail "the missing line is not named: $(cat "$work/fetch.log")"

# A fetched package that is not the pinned one stops the fetch, naming it and both hashes.
sed 's/^\(package arm64 libc6 [^ ]*\) .*/\1 0000/' "$work/pin" > "$work/wrong-pin"
rm -rf "$work/sysroots"
if STILLCLOCK_PIN=$work/wrong-pin STILLCLOCK_APT_SOURCES=$work/now.sources sysroot_of arm64 \
    >/dev/null 2>"$work/fetch.log"; then
    fail "a package that is not the pinned one was taken"
fi
grep -qF "libc6_2.36-1.deb is not the pinned libc6:arm64 2.36-1 (SHA-256 $(sha256sum "$work/now/libc6_2.36-1_arm64.deb" | cut -d' ' -f1), pinned 0000)" \
    "$work/fetch.log" || fail "the wrong package is not named with both hashes: $(cat "$work/fetch.log")"
[ -z "$(ls "$work/sysroots")" ] || fail "a refused fetch left $(ls "$work/sysroots")"

# When it is built again, and what it refuses, is tests/tools/test_glibc_build.py's.
echo "c-library build: riscv64's from the pinned source, fetched through apt and unpacked"
# A dpkg-buildpackage of the test's own, on PATH: in the source tree that dpkg-source
# unpacked, it makes the two .debs beside it, as Debian's would. A dpkg-query that reports
# the cross toolchain's versions.
mkdir -p "$work/bin"
cat > "$work/bin/dpkg-buildpackage" <<'FAKE'
#!/bin/sh
set -eu
[ -s debian/changelog ] || { echo "no source tree here" >&2; exit 1; }
# The architecture it is asked for (-a) and the version of the source tree it is in.
arch=$(printf ' %s \n' "$*" | sed -n 's/.* -a \([a-z0-9]*\) .*/\1/p')
version=$(dpkg-parsechangelog -S Version)
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
for package in libc6-dev libc6; do
    root=$(mktemp -d)
    mkdir -p "$root/DEBIAN" "$root/usr/lib/$multiarch"
    echo "$package one" > "$root/usr/lib/$multiarch/$package.a"
    (cd "$root" && md5sum "usr/lib/$multiarch/$package.a") > "$root/DEBIAN/md5sums"
    printf 'Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: test <test@example.org>\nSource: glibc\nDescription: built\n' \
        "$package" "$version" "$arch" > "$root/DEBIAN/control"
    find "$root" -exec touch -h -d @0 {} +
    SOURCE_DATE_EPOCH=0 dpkg-deb --root-owner-group -Zgzip --build "$root" "../${package}_${version}_$arch.deb" >/dev/null
    rm -rf "$root"
done
FAKE
cat > "$work/bin/dpkg-query" <<'FAKE'
#!/bin/sh
# As dpkg-query -W -f '${Package} ${Version} ${db:Status-Abbrev}\n' NAME shows it installed.
for name; do :; done
case $name in
    binutils-*-linux-gnu) echo "$name 2.40-2 ii " ;;
    gcc-12-*-linux-gnu) echo "$name 12.2.0-13cross1 ii " ;;
    linux-libc-dev-*-cross) echo "$name 6.1.4-1cross1 ii " ;;
    *) exec /usr/bin/dpkg-query "$@" ;;
esac
FAKE
chmod +x "$work/bin/dpkg-buildpackage" "$work/bin/dpkg-query"
export STILLCLOCK_C_LIBRARY_CACHE="$work/c-library"
dsc_sha256=$(sha256sum < "$work/now/glibc_2.36-1.dsc" | cut -d' ' -f1)
# The pin the .debs of variant "one" have; its riscv64 sysroot takes a kernel-header package
# of the cross toolchain's layout.
built_sha256() { sha256sum < "$(ls "$work"/c-library/riscv64-2.36-1-*/"$1"_2.36-1_riscv64.deb | head -n 1)" | cut -d' ' -f1; }
build() {
    PATH=$work/bin:$PATH STILLCLOCK_APT_SOURCES=$work/now.sources PYTHONPATH=$tools/.. \
        python3 -m tools c-library build "$@" 2>"$work/build.err"
}
sed "s/^glibc .*/glibc 2.36-1 $dsc_sha256/" "$work/pin" > "$work/built-pin"
# Its intent builds riscv64, a third architecture.
table amd64 arm64 riscv64 > "$work/built-architectures.json"
intent riscv64 > "$work/built-intent"
STILLCLOCK_PIN=$work/built-pin STILLCLOCK_ARCHITECTURES=$work/built-architectures.json build --unpinned riscv64 > "$work/built" || fail "the unpinned build failed: $(cat "$work/build.err")"
for stage in "fetched its source" "unpacked it" "building with Debian's rules" "built it"; do
    grep -q "^c-library: riscv64 glibc 2.36-1: $stage" "$work/build.err" ||
        fail "no progress line for '$stage': $(cat "$work/build.err")"
done
for package in libc6-dev libc6; do
    echo "build riscv64 $package 2.36-1 $(built_sha256 $package)"
done >> "$work/built-pin"
# cross_headers ARCH DIR: the cross toolchain's kernel headers for ARCH, in its layout
# (usr/TRIPLET/include), into the archive in DIR.
cross_headers() {
    rm -rf "$work/headers"
    mkdir -p "$work/headers/DEBIAN" "$work/headers/usr/$1-linux-gnu/include/linux"
    echo "#define LINUX 1" > "$work/headers/usr/$1-linux-gnu/include/linux/types.h"
    : > "$work/headers/DEBIAN/md5sums"
    printf 'Package: linux-libc-dev-%s-cross\nVersion: 6.1.4-1cross1\nArchitecture: all\nMaintainer: test <test@example.org>\nDescription: headers\n' \
        "$1" > "$work/headers/DEBIAN/control"
    dpkg-deb --root-owner-group -Zgzip --build "$work/headers" "$2/linux-libc-dev-$1-cross_6.1.4-1cross1_all.deb" >/dev/null
    archive_index "$2" amd64 arm64
}
cross_headers riscv64 "$work/now"
echo "package riscv64 linux-libc-dev-riscv64-cross 6.1.4-1cross1 $(sha256sum < "$work/now/linux-libc-dev-riscv64-cross_6.1.4-1cross1_all.deb" | cut -d' ' -f1) all" \
    >> "$work/built-pin"

echo "sysroot: a built C library and the cross toolchain's kernel headers"
sysroot=$(PATH=$work/bin:$PATH STILLCLOCK_PIN=$work/built-pin STILLCLOCK_PIN_INTENT=$work/built-intent \
    STILLCLOCK_ARCHITECTURES=$work/built-architectures.json STILLCLOCK_APT_SOURCES=$work/now.sources \
    sysroot_of riscv64 2>"$work/fetch.log") || fail "the riscv64 sysroot was not made: $(cat "$work/fetch.log")"
[ "$(cat "$sysroot/usr/lib/riscv64-linux-gnu/libc6-dev.a")" = "libc6-dev one" ] || fail "the sysroot lacks the built libc6-dev"
[ -s "$sysroot/usr/include/linux/types.h" ] || fail "the kernel headers are not under usr/include"
[ ! -e "$sysroot/usr/riscv64-linux-gnu" ] || fail "the cross layout is left in the sysroot"
for how in "libc6-dev built" "libc6 built" "linux-libc-dev-riscv64-cross fetched"; do
    sysroot_of record "$sysroot" | grep -q "^package=${how% *} .* how=${how#* }$" ||
        fail "the record does not say ${how% *} was ${how#* }"
done

echo "c-library pin: an architecture that the archive does not serve the version for is built from its source"
# Archive newer-on-amd64 serves 2.36-2 for amd64 alone: arm64's is built (by the test's
# dpkg-buildpackage), with the cross toolchain's kernel headers.
cross_headers arm64 "$work/newer-on-amd64"
{ echo "# the test's pin"
  echo
  echo "glibc 2.36-2 $(sha256sum < "$work/newer-on-amd64/glibc_2.36-2.dsc" | cut -d' ' -f1)"
  echo
  for package in libc6-dev_2.36-2 libc6_2.36-2 linux-libc-dev_6.1.1-1; do
      echo "package amd64 ${package%_*} ${package#*_} $(sha256sum < "$work/newer-on-amd64/${package}_amd64.deb" | cut -d' ' -f1)"
  done; } > "$work/expected-pin"
{ echo "# the test's pin"; cat "$work/pin"; } > "$work/repinned"
cp "$work/intent" "$work/repinned.packages"
rm -rf "$STILLCLOCK_SOURCE_CACHE"
PATH=$work/bin:$PATH repin newer-on-amd64 2.36-2 || fail "the pin was not rewritten: $(cat "$work/repin.log")"
for package in libc6-dev libc6; do
    deb=$(ls "$work"/c-library/arm64-2.36-2-*/"${package}_2.36-2_arm64.deb" 2>/dev/null | head -n 1)
    [ -n "$deb" ] || fail "no arm64 $package was built"
    echo "build arm64 $package 2.36-2 $(sha256sum < "$deb" | cut -d' ' -f1)"
done >> "$work/expected-pin"
echo "package arm64 linux-libc-dev-arm64-cross 6.1.4-1cross1 $(sha256sum < "$work/newer-on-amd64/linux-libc-dev-arm64-cross_6.1.4-1cross1_all.deb" | cut -d' ' -f1) all" \
    >> "$work/expected-pin"
diff -u "$work/expected-pin" "$work/repinned" >&2 || fail "the rewritten pin does not build arm64 from the source"
grep -qF "arm64 built from its source" "$work/repin.log" || fail "the rewrite does not say arm64 is built: $(cat "$work/repin.log")"
# The status still asks the archive for arm64, which the lock now builds: once it is served
# a newer version, that is fetched again.
on_repinned newer-twice status > "$work/built.report" 2>&1 || :
grep -qF "arm64: pinned 2.36-2; newest 2.36-3, newer" "$work/built.report" ||
    fail "the status does not ask the archive for the built arm64: $(cat "$work/built.report")"
# Where this machine's own architecture lacks it, nothing can build it: refused, the pin as it was.
cp "$work/repinned" "$work/repinned-before"
cp "$work/intent" "$work/repinned.packages"
if PATH=$work/bin:$PATH repin newer-on-arm64 2.36-2; then fail "a version that amd64 lacks was pinned"; fi
grep -qF "the archive has no libc6-dev 2.36-2 for amd64" "$work/repin.log" || fail "the refusal does not name amd64: $(cat "$work/repin.log")"
cmp -s "$work/repinned-before" "$work/repinned" || fail "a refused rewrite changed the pin"
cmp -s "$work/intent" "$work/repinned.packages" || fail "a refused rewrite changed the intent"

echo "c-library update: the status, the lock, and every package's next revision, in a committed tree"
# A tree of the test's own, committed: the tools, the project's version and its packages'
# files, as they are here. Its lock and intent are the test's (glibc 2.36-1).
tree=$work/tree
mkdir -p "$tree"
cp -R "$1/tools" "$1/packaging" "$1/CMakeLists.txt" "$1/CHANGELOG.md" "$1/build-root.packages" "$tree/"
git -C "$tree" init -q
in_tree() { git -C "$tree" -c user.name=test -c user.email=test@example.org "$@"; }
in_tree add -A && in_tree commit -qm "the test's tree"
upstream=$(sed -n 's/^project(stillclock VERSION \([0-9.]*\).*/\1/p' "$1/CMakeLists.txt")
was=$(dpkg-parsechangelog -l "$tree/packaging/debian/changelog" -S Version)
next=$upstream-$(( ${was##*-} + 1 ))
cp "$work/pin" "$work/update.pin"
intent > "$work/update.packages"
rm -rf "$STILLCLOCK_SOURCE_CACHE"
# update ARCHIVE: make c-library-update's command in the tree, on the archive ARCHIVE; its
# output in update.log.
update() {
    (cd "$tree" && STILLCLOCK_PIN=$work/update.pin STILLCLOCK_PIN_INTENT=$work/update.packages \
        STILLCLOCK_APT_SOURCES=$work/$1.sources PYTHONDONTWRITEBYTECODE=1 python3 -m tools c-library update) \
        > "$work/update.log" 2>&1
}
# unchanged WHAT: fails, naming WHAT, unless the tree, the lock and the intent are as they were.
unchanged() {
    [ -z "$(git -C "$tree" status --porcelain)" ] || fail "$1 changed the tree: $(git -C "$tree" status --porcelain | tr '\n' ' ')"
    cmp -s "$work/pin" "$work/update.pin" || fail "$1 changed the lock"
    intent | cmp -s - "$work/update.packages" || fail "$1 changed the intent"
}
update now || fail "an update with nothing newer failed: $(cat "$work/update.log")"
grep -qF "nothing to update; no file was changed" "$work/update.log" || fail "the update does not say there is nothing: $(cat "$work/update.log")"
unchanged "an update with nothing newer"
if update unreadable; then fail "an update with no archive to read succeeded"; fi
grep -qF "c-library: apt-get update could not read the archive" "$work/update.log" || fail "the unread archive is not named: $(cat "$work/update.log")"
unchanged "an update with no archive"
echo "a note" > "$tree/notes"
if update newer-everywhere; then fail "an update ran in a tree with uncommitted changes"; fi
grep -qF "the tree has uncommitted changes (notes): commit or stash them" "$work/update.log" ||
    fail "the refusal of an uncommitted tree does not say why: $(cat "$work/update.log")"
! grep -q "^amd64: " "$work/update.log" || fail "the update asked the archive before it refused the tree"
rm "$tree/notes"
unchanged "a refused update"
# A step that fails after the lock was rewritten (a PKGBUILD with no pkgrel) puts every file back.
sed -i '/^pkgrel=/d' "$tree/packaging/arch/PKGBUILD"
in_tree commit -qam "no pkgrel"
if update newer-everywhere; then fail "an update with no pkgrel to move succeeded"; fi
grep -qF "PKGBUILD has no pkgrel= line" "$work/update.log" || fail "the failed step is not named: $(cat "$work/update.log")"
grep -qF "the update failed; every file is as it was" "$work/update.log" || fail "the failed update does not say what it left"
unchanged "a failed update"
in_tree reset -q --hard HEAD~1
update newer-everywhere || fail "the update failed: $(cat "$work/update.log")"
grep -qF "glibc 2.36-2 locked (fixing CVE-2099-1111, CVE-2099-22222); the packages are at $next. Next: make check, commit, then make release PUBLISHED=" \
    "$work/update.log" || fail "the update does not say what it did and what comes next: $(cat "$work/update.log")"
grep -q "^glibc 2.36-2 [0-9a-f]\{64\}$" "$work/update.pin" || fail "the update did not lock glibc 2.36-2: $(cat "$work/update.pin")"
intent | sed 's/2.36-1/2.36-2/' | cmp -s - "$work/update.packages" || fail "the intent does not name glibc 2.36-2"
# Each family's next revision, naming the new glibc and the CVEs of its changelog above the
# locked version's entry (not CVE-2099-0001, which 2.36-1 fixed).
debian=$tree/packaging/debian/changelog
[ "$(dpkg-parsechangelog -l "$debian" -S Version)" = "$next" ] || fail "the Debian package is at $(dpkg-parsechangelog -l "$debian" -S Version), not $next"
dpkg-parsechangelog -l "$debian" -S Changes | sed -n '4,$p' > "$work/changes"
printf '%s\n' "  * Rebuilt against glibc 2.36-2; the status stream is unchanged." "  * glibc 2.36-2 fixes CVE-2099-1111." \
    "  * glibc 2.36-2 fixes CVE-2099-22222." | cmp -s - "$work/changes" ||
    fail "the Debian entry does not name the glibc and each of its CVEs: $(cat "$work/changes")"
[ "$(dpkg-parsechangelog -l "$debian" -S Maintainer)" = "$(dpkg-parsechangelog -l "$1/packaging/debian/changelog" -S Maintainer)" ] ||
    fail "the Debian entry is not the package's maintainer's"
! dpkg-parsechangelog -l "$debian" -S Changes | grep -q "CVE-2099-0001" || fail "the Debian entry names a CVE the locked glibc fixed"
spec=$tree/packaging/rpm/stillclock.spec
[ "$(rpmspec -q --srpm --qf '%{release}' "$spec" 2>/dev/null)" = "${next##*-}" ] ||
    fail "the RPM's release is $(rpmspec -q --srpm --qf '%{release}' "$spec" 2>&1), not ${next##*-}"
rpmspec -q --srpm --qf '%{changelogname}\n%{changelogtext}\n' "$spec" > "$work/rpm-entry" 2>&1
grep -q " - $next\$" "$work/rpm-entry" && grep -qx -- "- Rebuilt against glibc 2.36-2, in step with the static packages; this" "$work/rpm-entry" &&
    grep -qx -- "- glibc 2.36-2 fixes CVE-2099-1111." "$work/rpm-entry" && grep -qx -- "- glibc 2.36-2 fixes CVE-2099-22222." "$work/rpm-entry" ||
    fail "the RPM's newest %changelog entry is not the rebuild's: $(cat "$work/rpm-entry")"
[ "$(bash -c '. "$1" && echo "$pkgrel"' sh "$tree/packaging/arch/PKGBUILD")" = "${next##*-}" ] || fail "Arch's pkgrel is not ${next##*-}"
sed -n '/^## /{p;q}' "$tree/CHANGELOG.md" | grep -qx "## Unreleased" || fail "CHANGELOG.md's first section is no longer Unreleased"
sed -n '/^## [0-9]/{p;q}' "$tree/CHANGELOG.md" | grep -qx "## $next: rebuilt against glibc 2.36-2" ||
    fail "CHANGELOG.md has no section for $next above the releases: $(grep '^## ' "$tree/CHANGELOG.md" | head -n 3)"
in_tree commit -qam "the rebuild"
cp "$work/update.pin" "$work/pin-updated"
update newer-everywhere || fail "a second update failed: $(cat "$work/update.log")"
grep -qF "nothing to update; no file was changed" "$work/update.log" || fail "a second update found something: $(cat "$work/update.log")"
[ -z "$(git -C "$tree" status --porcelain)" ] && cmp -s "$work/pin-updated" "$work/update.pin" || fail "a second update changed files"

[ "$failures" -eq 0 ] || exit 1
echo "c_library: all passed"

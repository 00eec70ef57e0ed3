#!/bin/sh
# The release as people get it, in sections that ctest runs as tests of their own (tests/
# CMakeLists.txt names each and says what it needs): the Debian packages that
# dpkg-buildpackage makes of the release tarball for every architecture (lintian, their
# fields, their files, the binary and the notices in each) and the archive of every build
# tree; make install and make uninstall with DESTDIR, a tree whose cache holds the host's
# binutils, a packager's build with no tests and no build type, where GoogleTest comes from,
# and make release giving the same bytes from two clones at other paths, signed, with the C
# library's source. What one section makes for the next (the packages, the archives, the
# releases, the signing key, the machine's packages before) is kept in SHARED; the setup
# section makes it, and the machine section, which runs last, checks the machine and
# removes it.
# usage: packaging_test.sh SHARED SECTION...
suite=packaging
shared=$(realpath -m "$1")
shift
. "$(dirname "$0")/release_test_setup.sh"

# The libc.a that a build tree's link of the program opens: its own link command, again,
# with the linker naming every file it opens.
linked_libc_file() {
    (cd "$1" && sh -c "$(cat CMakeFiles/stillclock.dir/link.txt) -Wl,--trace -o $work/traced-link") 2>/dev/null |
        grep '/libc\.a$' | head -n 1 | xargs realpath
}

# The Debian package whose own md5sums list that libc.a, by its content, as "PACKAGE DEB":
# in a sysroot, among the .debs it was unpacked from (DEB is the .deb's path); otherwise
# among the packages that dpkg has installed (DEB is -).
linked_libc_package() {
    file=$(linked_libc_file "$1")
    sum=$(md5sum < "$file" | cut -d' ' -f1)
    root=$(dirname "$file")
    while [ "$root" != / ] && [ ! -d "$root/.stillclock-sysroot" ]; do root=$(dirname "$root"); done
    if [ "$root" != / ]; then
        for deb in "$root"/.stillclock-sysroot/debs/*.deb; do
            if dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./md5sums | grep -qxF "$sum  ${file#"$root"/}"; then
                echo "$(dpkg-deb -f "$deb" Package) $deb"
            fi
        done
    else
        grep -lxF "$sum  ${file#/}" /var/lib/dpkg/info/*.md5sums | sed 's|.*/||; s|\.md5sums$| -|'
    fi
}

# The version of Debian's glibc source inside a package that linked_libc_package found: a
# sysroot's .deb is built from it, and an installed package is it or, as a cross toolchain's
# package, names it in Built-Using.
glibc_of() {
    [ -n "$1" ] || return 0
    package=${1% *} deb=${1#* }
    if [ "$deb" = - ]; then
        dpkg-query -W -f='${source:Package} ${source:Version}\n${Built-Using}\n' "$package"
    else
        printf '%s %s\n' "$(dpkg-deb -f "$deb" Source | cut -d' ' -f1)" "$(dpkg-deb -f "$deb" Version)"
    fi | grep -o '^glibc .*\|glibc (= [^)]*)' | sed 's/^glibc (= \(.*\))$/\1/; s/^glibc //' | tail -n 1
}

# The version of Debian's glibc source inside the libc.a that a build tree's link opens.
linked_glibc() {
    glibc_of "$(linked_libc_package "$1")"
}

# The first line of the copyright file of a package that linked_libc_package found.
first_copyright_line() {
    package=${1% *} deb=${1#* }
    if [ "$deb" = - ]; then
        head -n 1 "/usr/share/doc/${package%%:*}/copyright"
    else
        dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/doc/$package/copyright" | head -n 1
    fi
}

# Whether a notice file holds the texts that a binary owes: the first line of the copyright
# file of the package whose libc.a its link takes (given), the LGPL 2.1 and the GCC Runtime
# Library Exception. Names the first one missing.
holds_the_licences() {
    for text in "$2" "Version 2.1, February 1999" "GCC RUNTIME LIBRARY EXCEPTION"; do
        grep -qF -- "$text" "$1" || { echo "'$text'"; return 1; }
    done
}

# Whether a notice file names that glibc as the source inside the binary.
names_glibc() {
    grep -qxF "  Built from the Debian source package: glibc $2" "$1"
}

# The machine's packages and architectures, which no build may change (the sysroots are
# unpacked, never installed). The distributions test installs and purges stillclock meanwhile.
machine_packages() {
    dpkg --print-foreign-architectures
    dpkg-query -W -f '${Package}:${Architecture} ${Version} ${Status}\n' | grep -v '^stillclock' | sort
}
# What c-library.pin says, from its reader (tools/pin.py).
pin() { python3 -m tools pin "$@"; }
pinned_glibc=$(pin glibc) || fail "c-library.pin cannot be read"
. tests/rebuild.sh
# A throwaway signing key, made by the releases and checked by the signatures, whose agent
# goes when each section ends.
export GNUPGHOME="$shared/gnupg"
trap 'gpgconf --kill all 2>/dev/null; rm -rf "$work"' EXIT

setup() {
echo "the sections' shared folder, and the machine's packages before them"
rm -rf "$shared"
mkdir -p "$shared"
mkdir -m 700 "$GNUPGHOME"
# Beside the shared folder, which the last section removes: a repeat of that section (ctest
# --repeat runs each test again at once) compares with it again.
machine_packages > "$shared.machine-before"
}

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

other_libc() {
echo "the static binary does not follow the machine's libc6-dev"
# A dpkg-query that reports another libc6-dev and linux-libc-dev changes nothing in what the
# native tree builds: the binary, its notice and built-using stay as they are.
mkdir "$work/other-libc"
cat > "$work/other-libc/dpkg-query" <<'WRAPPER'
#!/bin/sh
case "$*" in
    *libc6-dev*|*linux-libc-dev*) echo "2.36-9+deb12u99" ;;
    *) exec /usr/bin/dpkg-query "$@" ;;
esac
WRAPPER
chmod +x "$work/other-libc/dpkg-query"
PATH="$work/other-libc:$PATH" cmake --preset native -B "$work/other-libc/build" -DBUILD_TESTING=OFF \
    >"$work/other-libc.log" 2>&1 && PATH="$work/other-libc:$PATH" cmake --build "$work/other-libc/build" \
    --target stillclock >>"$work/other-libc.log" 2>&1 || { tail -n 20 "$work/other-libc.log"; fail "the native tree did not build"; }
strip -o "$work/other-libc/one" build/native/stillclock
strip -o "$work/other-libc/two" "$work/other-libc/build/stillclock"
cmp -s "$work/other-libc/one" "$work/other-libc/two" || fail "another libc6-dev on the machine changed the static binary"
cmp -s build/native/built-using "$work/other-libc/build/built-using" || fail "another libc6-dev changed built-using"
cmp -s build/native/THIRD-PARTY-NOTICES "$work/other-libc/build/THIRD-PARTY-NOTICES" ||
    fail "another libc6-dev changed the notice"
}

make_run() {
echo "make run: the stream alone on standard output"
first_bytes make --no-print-directory run || fail "make run writes more than the stream on standard output"
}

make_install() {
echo "make install and make uninstall"
dest=$work/dest
# In a tree of the test's own: the user's build/host is the user's.
make --no-print-directory install PREFIX=/usr DESTDIR="$dest" HOST_TREE="$work/host" >/dev/null
(cd "$dest" && find . -type f | sort) > "$work/files"
printf '%s\n' ./usr/bin/stillclock ./usr/share/doc/stillclock/CHANGELOG.md \
    ./usr/share/doc/stillclock/LICENSE ./usr/share/doc/stillclock/THIRD-PARTY-NOTICES \
    ./usr/share/man/man1/stillclock.1.gz > "$work/expected-files"
diff -u "$work/expected-files" "$work/files" || fail "make install put other files"
file -b "$dest/usr/bin/stillclock" | grep -Eq "static-pie linked, (.*, )?stripped$" || fail "installed binary not stripped static-pie"
zcat "$dest/usr/share/man/man1/stillclock.1.gz" | grep -q "^\.Os stillclock $version" || fail "installed man page without its version"
# make install builds with this machine's own C library, as a distribution does.
own="glibc (= $(dpkg-query -W -f '${source:Version}' libc6-dev))"
[ "$(cat "$work/host/built-using")" = "$own" ] || fail "make install built with $(cat "$work/host/built-using"), not this machine's $own"
make --no-print-directory uninstall PREFIX=/usr DESTDIR="$dest" >/dev/null
[ -z "$(find "$dest" -type f)" ] || fail "make uninstall left $(find "$dest" -type f)"
}

stale_tree() {
echo "a cross tree whose cache holds the host's strip, as one configured before its toolchain was there"
cmake -S . -B "$work/stale" --toolchain cmake/aarch64-linux-gnu.cmake -DCMAKE_STRIP=/usr/bin/strip \
    -DBUILD_TESTING=OFF >"$work/stale.log" 2>&1 || { tail -n 30 "$work/stale.log"; fail "the stale tree did not configure"; }
strip=$(python3 -m tools build-tree entry "$work/stale" CMAKE_STRIP)
[ "$strip" = /usr/bin/aarch64-linux-gnu-strip ] || fail "the cache kept the strip $strip"
cmake --build "$work/stale" --target stillclock man_page >>"$work/stale.log" 2>&1 || { tail -n 30 "$work/stale.log"; fail "the stale tree did not build"; }
DESTDIR="$work/stale-dest" cmake --install "$work/stale" --prefix /usr --strip >>"$work/stale.log" 2>&1 ||
    { tail -n 30 "$work/stale.log"; fail "the stale tree did not install stripped"; }
file -b "$work/stale-dest/usr/bin/stillclock" | grep -q "ARM aarch64, .*, stripped" ||
    fail "the stale tree installed $(file -b "$work/stale-dest/usr/bin/stillclock")"
}

offline() {
echo "a cross configure without the network: the sysroot it lacks is named, a kept one is taken"
if [ "$(id -u)" -eq 0 ]; then offline="unshare --net"; else offline="unshare --map-root-user --net"; fi
if $offline env STILLCLOCK_SYSROOT_CACHE="$work/no-sysroots" cmake -S . -B "$work/offline" \
    --toolchain cmake/aarch64-linux-gnu.cmake -DBUILD_TESTING=OFF >"$work/offline.log" 2>&1; then
    fail "configured offline with no sysroot"
fi
tr -s ' \n' '  ' < "$work/offline.log" |
    grep -qF "sysroot: cannot fetch libc6-dev:arm64 $pinned_glibc for the arm64 sysroot: E: " ||
    { cat "$work/offline.log"; fail "the offline configure does not name the package it lacks with apt's reason"; }
grep -q "CMAKE_MAKE_PROGRAM\|CMAKE_CXX_COMPILER not set" "$work/offline.log" &&
    { cat "$work/offline.log"; fail "the offline configure's message is followed by others that point elsewhere"; }
rm -rf "$work/offline"
# build/aarch64 fetched its sysroot into build/sysroots.
$offline cmake -S . -B "$work/offline" --toolchain cmake/aarch64-linux-gnu.cmake -DBUILD_TESTING=OFF \
    >"$work/offline.log" 2>&1 || { tail -n 20 "$work/offline.log"; fail "an offline configure did not take the kept sysroot"; }
# A sysroot named in the environment, or given as -D, is taken offline with an empty cache,
# by the compiler's own checks too.
aarch64_sysroot=$(python3 -m tools build-tree entry build/aarch64 STILLCLOCK_SYSROOT)
for given in environment option; do
    rm -rf "$work/offline"
    if [ "$given" = environment ]; then
        set -- env STILLCLOCK_SYSROOT="$aarch64_sysroot" cmake
    else
        set -- cmake -DSTILLCLOCK_SYSROOT="$aarch64_sysroot"
    fi
    $offline env STILLCLOCK_SYSROOT_CACHE="$work/no-sysroots" "$@" -S . -B "$work/offline" \
        --toolchain cmake/aarch64-linux-gnu.cmake -DBUILD_TESTING=OFF >"$work/offline.log" 2>&1 ||
        { tail -n 20 "$work/offline.log"; fail "an offline configure did not take the sysroot given in the $given"; }
    [ "$given" = environment ] || [ "$(python3 -m tools build-tree entry "$work/offline" STILLCLOCK_SYSROOT)" = "$aarch64_sysroot" ] ||
        fail "the -D sysroot is not the tree's"
    grep -q -- "--sysroot=$aarch64_sysroot" "$work/offline/CMakeFiles/CMakeOutput.log" ||
        fail "the compiler's checks were not given the sysroot from the $given"
done
}

googletest() {
echo "where GoogleTest comes from: the installed CMake package for the machine's own C library, the sources against a sysroot"
for tree in "dynamic the installed CMake package" "native the sources in /usr/src/googletest" \
    "aarch64 the sources in /usr/src/googletest"; do
    from=$(python3 -m tools build-tree entry "build/${tree%% *}" STILLCLOCK_GTEST_FROM)
    case $from in "${tree#* }"*) ;; *) fail "build/${tree%% *}: GoogleTest from $from" ;; esac
done
}

packager() {
echo "a packager's build: no tests, no build type, with neither GoogleTest nor python3 there"
# A mount namespace hides GoogleTest (its sources and its CMake package) and every python3
# from the build; asked for the tests, the configure then stops and names both ways. The
# Debian package builds there under nocheck, as a cross build on a clean machine does.
if [ "$(id -u)" -eq 0 ]; then unshare="unshare --mount"; else unshare="unshare --map-root-user --mount"; fi
$unshare sh -eu -c '
    source=$1 work=$2 tarball=$3 version=$4
    [ -d /usr/src/googletest ] && mount -t tmpfs none /usr/src/googletest
    for package in /usr/lib/*/cmake/GTest /usr/lib/cmake/GTest /usr/share/cmake/GTest; do
        [ ! -d "$package" ] || mount -t tmpfs none "$package"
    done
    for python in $(which -a python3 python3.11 2>/dev/null | sort -u); do mount --bind /dev/null "$python"; done
    if python3 -c pass 2>/dev/null || [ -e /usr/src/googletest/CMakeLists.txt ]; then
        echo "python3 or GoogleTest is still there"; exit 1
    fi
    if cmake -S "$source" -B "$work/neither" >"$work/neither.log" 2>&1; then
        echo "configured the tests without GoogleTest"; exit 1
    fi
    tr -s " \n" "  " < "$work/neither.log" | grep -q "install it as a CMake package (GTestConfig.cmake; .*or its sources in /usr/src/googletest" ||
        { echo "the message does not name both ways:"; cat "$work/neither.log"; exit 1; }
    cmake -S "$source" -B "$work/plain" -DBUILD_TESTING=OFF >"$work/plain.log" 2>&1
    cmake --build "$work/plain" >>"$work/plain.log" 2>&1
    CXXFLAGS="-g -O2 -Wformat -Werror=format-security" LDFLAGS="-Wl,-Map=$work/link.map" \
        cmake -S "$source" -B "$work/flags" -DBUILD_TESTING=OFF >"$work/flags.log" 2>&1
    cmake --build "$work/flags" >>"$work/flags.log" 2>&1
    mkdir "$work/nocheck"
    tar -C "$work/nocheck" -xzf "$tarball"
    cp -R "$work/nocheck/stillclock-$version/packaging/debian" "$work/nocheck/stillclock-$version/debian"
    (cd "$work/nocheck/stillclock-$version" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -b -us -uc -Pnocheck) \
        >"$work/nocheck.log" 2>&1
' sh "$PWD" "$work" "$tarball" "$version" ||
    { for log in "$work"/*.log; do echo "== $log"; tail -n 12 "$log"; done; fail "the packager's build failed"; }
flags=$(grep '^CXX_FLAGS' "$work/plain/CMakeFiles/stillclock.dir/flags.make")
printf '%s\n' "$flags" | grep -Eq -- ' -O[23s]( |$)' || fail "no optimisation without a build type: $flags"
printf '%s\n' "$flags" | grep -q -- '-Werror' && fail "-Werror forced on a packager's build"
[ ! -e "$work/plain/googletest" ] || fail "GoogleTest configured with BUILD_TESTING=OFF"
first_bytes "$work/plain/stillclock" || fail "the packager's binary does not write the stream"
dpkg-deb -x "$work/nocheck/stillclock_${debian_version}_$(dpkg --print-architecture).deb" "$work/nocheck/unpacked"
first_bytes "$work/nocheck/unpacked/usr/bin/stillclock" || fail "the nocheck package's binary does not write the stream"
readelf -SW "$work/flags/stillclock" | grep -q '\.debug_info' || fail "CXXFLAGS from the environment ignored"
[ -s "$work/link.map" ] || fail "LDFLAGS from the environment ignored"
}

releases() {
echo "make release, twice, from clones at two paths, signed with one key"
key=$(test_signing_key)
# The sources fetched for the first clone serve the second.
export STILLCLOCK_SOURCE_CACHE="$shared/sources"
# The first clone takes the sysroots that the presets here took; the second a copy of them
# at another path, so that the two releases' comparison covers the sysroots' paths too.
sysroots=$(dirname "$(python3 -m tools build-tree entry build/aarch64 STILLCLOCK_SYSROOT)")
# release CLONE: every preset's release, in CLONE/dist.
release() {
    cache=$sysroots
    [ "$1" = one ] || cache=$shared/${1%%/*}/sysroots
    release_clone "$shared/$1" "$shared/$1/dist" "$key" "file://$shared/served" ARCHITECTURES="$presets" \
        STILLCLOCK_SYSROOT_CACHE="$cache"
}
presets=$(python3 -m tools architectures preset | tr '\n' ' ')
rm -rf "$shared/one" "$shared/two"
git clone -q . "$shared/one"
git clone -q . "$shared/two/deeper"
cp -R "$sysroots" "$shared/two/sysroots"
# One after the other, a minute or more apart, so that anything dated when it is written
# rather than at the commit differs between the two. The second is made under a umask of
# 077, as a careful maintainer's shell may have it: its files must still be everyone's to
# read.
release one
(umask 077 && release two/deeper) || fail "make release failed in clone two/deeper"
for clone in one two/deeper; do
    dist=$shared/$clone/dist
    (cd "$dist" && sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS does not check"
    # SHA256SUMS covers every file of the release but itself and the signatures; the key is
    # listed.
    (cd "$dist" && find . -type f | sed 's|^\./||' | grep -vE '(^|/)(SHA256SUMS|InRelease|Release\.gpg)$|\.(asc|sig)$'
     echo stillclock.asc) | sort > "$work/files"
    awk '{ print $2 }' "$dist/SHA256SUMS" | sort | diff -u - "$work/files" || fail "SHA256SUMS does not cover dist/"
    [ -s "$dist/stillclock-$version.tar.gz" ] || fail "no source tarball in dist/"
    cmp -s "$dist/stillclock-$version.tar.gz" "$tarball" || fail "the release's tarball is not HEAD's"
    for preset in $presets; do
        glibc=$(linked_glibc "build/$preset")
        arch=$(python3 -m tools build-tree entry "build/$preset" STILLCLOCK_DEB_ARCH)
        # The same package as dpkg-buildpackage gave above, from another path.
        cmp -s "$dist/stillclock_${debian_version}_${arch}.deb" "$shared/debs/stillclock_${debian_version}_${arch}.deb" ||
            fail "the release's $arch package is not the one built above"
        [ -s "$dist/source/glibc_$glibc.dsc" ] || fail "no source of glibc $glibc, which the $arch binary holds"
    done
    [ -z "$(ls "$dist" | grep dbgsym)" ] || fail "a -dbgsym package in dist/"
    # The one C library that every released binary holds, its .dsc and the files it lists,
    # and nothing else.
    (cd "$dist/source" && ls) > "$work/files"
    dsc=$dist/source/glibc_$pinned_glibc.dsc
    { echo "glibc_$pinned_glibc.dsc"
      python3 -m tools sources listed "$dsc"; } |
        sort | diff -u - "$work/files" || fail "dist/source holds other files than glibc $pinned_glibc's source"
    [ "$(sha256sum < "$dsc" | cut -d' ' -f1)" = "$(pin dsc)" ] ||
        fail "dist/source's $(basename "$dsc") is not the one c-library.pin names"
    grep -qx "pkgver=$version" "$dist/PKGBUILD" || fail "the release's PKGBUILD is not for $version"
    grep -qx "sha256sums=('$(sha256sum "$dist/stillclock-$version.tar.gz" | cut -d' ' -f1)')" "$dist/PKGBUILD" ||
        fail "the release's PKGBUILD does not hold the tarball's checksum"
done
# An archive per architecture, the same bytes as the build tree gave above.
archives=$(cd "$shared/one/dist" && ls -- *-linux.tar.gz)
[ "$(echo "$archives" | wc -l)" -eq "$(echo "$presets" | wc -w)" ] || fail "not one archive per architecture: $archives"
for archive in $archives; do
    cmp -s "$shared/archives/$archive" "$shared/one/dist/$archive" || fail "$archive is not the build tree's archive"
done
cmp "$shared/one/dist/SHA256SUMS" "$shared/two/deeper/dist/SHA256SUMS" ||
    { diff "$shared/one/dist/SHA256SUMS" "$shared/two/deeper/dist/SHA256SUMS"; fail "make release is not reproducible"; }
# What the bytes do not show: each file's mode and time, the same in both, readable by all,
# and dated at the commit.
epoch=$(git log -1 --format=%ct)
for clone in one two/deeper; do
    (cd "$shared/$clone/dist" && find . -printf '%p %M %T@\n' | sort) > "$work/stat-${clone%%/*}"
    awk -v epoch="$epoch" '$3 + 0 != epoch { print }' "$work/stat-${clone%%/*}" | head -n 5 > "$work/undated"
    [ ! -s "$work/undated" ] || fail "files of the release in $clone are not dated at the commit: $(cat "$work/undated")"
    unread=$(cd "$shared/$clone/dist" && find . ! -perm -o=r | head -n 5)
    [ -z "$unread" ] || fail "files of the release in $clone are not everyone's to read: $unread"
done
cmp -s "$work/stat-one" "$work/stat-two" ||
    { diff "$work/stat-one" "$work/stat-two" | head -n 20; fail "the two releases' files differ in mode or time"; }
# The signatures too, made with the same key and dated at the commit, but for those that
# repo-add makes of Arch's database, which gpg dates when it signs.
for clone in one two/deeper; do
    (cd "$shared/$clone/dist" && find . -name '*.asc' -o -name '*.sig' -o -name InRelease -o -name Release.gpg |
        grep -v '/arch/stillclock\.\(db\|files\)' | sort | xargs sha256sum) > "$work/signatures-${clone%%/*}"
done
cmp "$work/signatures-one" "$work/signatures-two" ||
    { diff "$work/signatures-one" "$work/signatures-two"; fail "the two releases' signatures differ"; }
}

sources_unpack() {
echo "a release is refused, naming why, for a tree that names no C library or one whose source is not served"
# The presets released, what the last one's built-using says (empty, as a tree whose notices
# could not be written leaves it; or a glibc that the archive does not serve), whether an
# earlier release is in the folder it goes to (which must stay as it was, byte for byte),
# and the line the refusal must give.
while IFS=';' read -r presets used earlier says; do
    tree=${presets##* }
    mkdir -p "$shared/one/build/$tree"
    echo "$used" > "$shared/one/build/$tree/built-using"
    rm -rf "$work/refused" "$work/earlier"
    if [ "$earlier" = earlier ]; then
        cp -a "$shared/one/dist" "$work/earlier"
        cp -a "$shared/one/dist" "$work/refused"
    fi
    # shellcheck disable=SC2086 # the presets are words
    if (cd "$shared/one" && STILLCLOCK_SOURCE_CACHE="$shared/sources" python3 -m tools release "$version" "$work/refused" $presets) \
        >"$work/refused.log" 2>&1; then
        fail "a release of $presets succeeded"
    fi
    grep -qxF "$says" "$work/refused.log" || { cat "$work/refused.log"; fail "the refused release of $presets does not say: $says"; }
    if [ "$earlier" = earlier ]; then
        diff -r "$work/earlier" "$work/refused" >&2 || fail "the refused release of $presets changed the release before it"
    else
        [ ! -e "$work/refused" ] || fail "the refused release of $presets left its folder behind"
    fi
    [ -z "$(ls -A "$work" | grep '^\.refused\.')" ] || fail "the refused release of $presets left its work behind"
done <<'CASES'
no-libc;;;release: build/no-libc does not say which C library it holds
native unserved;glibc (= 2.36-9+deb12u99);;release: cannot fetch the source of glibc 2.36-9+deb12u99
native unserved;glibc (= 2.36-9+deb12u99);earlier;release: cannot fetch the source of glibc 2.36-9+deb12u99
CASES

echo "a release signed with a key made after the commit is refused, by name, and the one before it stays"
young=$work/young-gnupg
rm -rf "$young" "$work/refused" "$work/earlier"
mkdir -m 700 "$young"
GNUPGHOME=$young gpg --batch --quiet --passphrase '' --quick-gen-key "young key <young@example.org>" ed25519 sign never 2>/dev/null
young_key=$(GNUPGHOME=$young gpg --list-keys --with-colons 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
cp -a "$shared/one/dist" "$work/earlier"
cp -a "$shared/one/dist" "$work/refused"
if (cd "$shared/one" && GNUPGHOME=$young SIGNING_KEY=$young_key python3 -m tools release "$version" "$work/refused" native) \
    >"$work/refused.log" 2>&1; then
    fail "a release signed with a key made after the commit succeeded"
fi
grep -q "^release: the key $young_key was made after the commit ([0-9-]*), .*: sign with a key older than the commit$" "$work/refused.log" ||
    { cat "$work/refused.log"; fail "the release refused for its young key does not say why in one line"; }
diff -r "$work/earlier" "$work/refused" >&2 || fail "the release refused for its key changed the release before it"
GNUPGHOME=$young gpgconf --kill all 2>/dev/null || true

echo "the C library's source unpacks"
for dsc in "$shared/one/dist/source/"*.dsc; do
    rm -rf "$work/unpacked"
    dpkg-source --no-check -x "$dsc" "$work/unpacked" >"$work/unpack.log" 2>&1 ||
        { tail -n 20 "$work/unpack.log"; fail "dpkg-source -x $(basename "$dsc") failed"; }
    [ -s "$work/unpacked/debian/control" ] || fail "$(basename "$dsc") unpacked to no source package"
done
rm -rf "$work/unpacked"
}

signatures() {
echo "signatures"
key=$(test_signing_key)
dist=$shared/one/dist
gpg --export "$key" > "$work/key.gpg"
gpg --dearmor < "$dist/stillclock.asc" | cmp -s - "$work/key.gpg" || fail "dist/stillclock.asc is not the signing key"
cmp -s "$dist/stillclock.gpg" "$work/key.gpg" || fail "dist/stillclock.gpg is not the signing key"
# Every signature of the release, beside what it signs.
for signed in SHA256SUMS "stillclock-$version.tar.gz" rpm/repodata/repomd.xml apt/dists/stable/Release.gpg \
    arch/stillclock.db arch/stillclock.files "arch/stillclock-$version-$arch_release-x86_64.pkg.tar.zst"; do
    case $signed in
        *.gpg) signature=$dist/$signed signed=${signed%.gpg} ;;
        arch/*) signature=$dist/$signed.sig ;;
        *) signature=$dist/$signed.asc ;;
    esac
    gpg --batch --quiet --verify "$signature" "$dist/$signed" 2>/dev/null || fail "gpg does not verify $signed"
    gpgv --keyring "$work/key.gpg" "$signature" "$dist/$signed" 2>/dev/null || fail "gpgv does not verify $signed"
done
gpgv --keyring "$work/key.gpg" "$dist/apt/dists/stable/InRelease" 2>/dev/null || fail "gpgv does not verify InRelease"
# The RPM's own signature, as rpm checks it with the key imported.
mkdir "$work/rpmdb"
rpmkeys --dbpath "$work/rpmdb" --import "$dist/stillclock.asc" 2>/dev/null || fail "rpm cannot import the key"
rpmkeys --dbpath "$work/rpmdb" --checksig "$dist/rpm/packages/stillclock-$version-$rpm_release.x86_64.rpm" \
    > "$work/checksig" 2>&1 || { cat "$work/checksig"; fail "rpm does not verify the RPM's signature"; }
grep -q "signatures OK" "$work/checksig" || { cat "$work/checksig"; fail "the RPM is not signed"; }
# The first digit of the first checksum changed: a 0 becomes 1, anything else 0.
sed '1{s/^0/1/;t;s/^./0/}' "$shared/one/dist/SHA256SUMS" > "$work/changed-sums"
cmp -s "$work/changed-sums" "$shared/one/dist/SHA256SUMS" && fail "the changed SHA256SUMS did not change"
if gpgv --keyring "$work/key.gpg" "$shared/one/dist/SHA256SUMS.asc" "$work/changed-sums" 2>/dev/null; then
    fail "a changed SHA256SUMS still verifies"
fi
gpgconf --kill all
}

machine() {
echo "the machine's packages and architectures are as they were"
machine_packages | diff -u "$shared.machine-before" - || fail "the machine's packages or architectures changed"
rm -rf "$shared"
}

for section in "$@"; do
    "$section"
done

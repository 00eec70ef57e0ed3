#!/bin/sh
# The configures and builds that a user and a packager meet, each in a tree of its own: the
# machine's libc6-dev changing nothing in a static tree, make run and make install with
# DESTDIR, a cross tree whose cache holds the host's strip, a cross configure without the
# network, where GoogleTest comes from, and a packager's build with no tests, no build type,
# and neither GoogleTest nor python3.
# usage: configure_test.sh SHARED SECTION...
suite=configure
shared=$(realpath -m "$1")
shift
. "$(dirname "$0")/../lib/release_setup.sh"
. tests/lib/namespaces.sh

other_libc() {
echo "the static binary does not follow the machine's libc6-dev"
# A dpkg database in which libc6-dev and linux-libc-dev are at another version, bound over
# the machine's own in a mount namespace of the build's, changes nothing in what the native
# tree builds: the binary, its notice and built-using stay as they are.
mkdir "$work/other-libc"
awk '/^Package: / { package = $2 }
     /^Version: / && (package == "libc6-dev" || package == "linux-libc-dev") { print "Version: 2.36-9+deb12u99"; next }
     { print }' /var/lib/dpkg/status > "$work/other-libc/status"
in_namespaces --mount sh -euc '
    mount --bind "$1/status" /var/lib/dpkg/status
    [ "$(dpkg-query -W -f "\${Version}" libc6-dev)" = 2.36-9+deb12u99 ] || { echo "dpkg still says the machine'"'"'s libc6-dev"; exit 1; }
    cmake --preset native -B "$1/build" -DBUILD_TESTING=OFF && cmake --build "$1/build" --target stillclock
' sh "$work/other-libc" >"$work/other-libc.log" 2>&1 || { tail -n 20 "$work/other-libc.log"; fail "the native tree did not build"; }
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
if in_namespaces --net env STILLCLOCK_SYSROOT_CACHE="$work/no-sysroots" cmake -S . -B "$work/offline" \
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
in_namespaces --net cmake -S . -B "$work/offline" --toolchain cmake/aarch64-linux-gnu.cmake -DBUILD_TESTING=OFF \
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
    in_namespaces --net env STILLCLOCK_SYSROOT_CACHE="$work/no-sysroots" "$@" -S . -B "$work/offline" \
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
in_namespaces --mount sh -eu -c '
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

for section in "$@"; do
    "$section"
done

#!/bin/sh
# The release tarball as each family of distributions builds and checks it, with its own
# tools: autopkgtest of the Debian package, rpmbuild -ta of the spec inside the tarball (with
# Fedora's CMake macros, which Debian's rpm lacks) and rpmlint, and makepkg of the PKGBUILD as
# an unprivileged user. The RPM and the Arch package hold the dynamic build.
# usage: distributions_test.sh
suite=distributions
. "$(dirname "$0")/../lib/release_setup.sh"

# Whether a packaged binary writes the exact header and first line, and names in its package
# note the format that packages it.
packaged_binary_is_right() {
    binary=$1 type=$2
    first_bytes "$binary" || fail "$binary ($type) does not write the stream"
    readelf -nW "$binary" | grep -qF "Packaging Metadata: {\"type\":\"$type\",\"name\":\"stillclock\",\"version\":\"$version\"," ||
        fail "$binary has no package note of type $type"
    file -b "$binary" | grep -q "pie executable, .* dynamically linked" || fail "$binary ($type) is not the dynamic build"
}

echo "every recipe is for $version"
grep -qx "Version: *$version" packaging/rpm/stillclock.spec || fail "the spec is not for $version"
grep -qx "pkgver=$version" packaging/arch/PKGBUILD || fail "the PKGBUILD is not for $version"
head -n 1 packaging/debian/changelog | grep -q "^stillclock ($version-" || fail "the Debian changelog is not for $version"

echo "autopkgtest of the amd64 package, on this machine (the null runner)"
if [ "$(id -u)" -ne 0 ]; then
    echo "distributions: not root, so autopkgtest cannot install the package here: skipped"
elif dpkg-query -W -f='${Status}' stillclock 2>/dev/null | grep -q "installed"; then
    echo "distributions: a stillclock package is installed here already: autopkgtest skipped"
else
    # The package's own tests ran in the packaging test's build of it.
    DEB_BUILD_OPTIONS=nocheck python3 -m tools debs "$tarball" "$work/debs" amd64 || fail "dpkg-buildpackage failed"
    mkdir "$work/source"
    tar -C "$work/source" -xzf "$tarball"
    cp -R "$work/source/stillclock-$version/packaging/debian" "$work/source/stillclock-$version/debian"
    status=0
    autopkgtest "$work/debs/stillclock_${debian_version}_amd64.deb" "$work/source/stillclock-$version" -- null \
        >"$work/autopkgtest.log" 2>&1 || status=$?
    # The null runner installs the package on this machine: it goes again at once, whole.
    dpkg -L stillclock > "$work/installed" 2>/dev/null || true
    dpkg --purge stillclock >/dev/null 2>&1 || true
    grep -qx /usr/bin/stillclock "$work/installed" || fail "autopkgtest did not install the package"
    while read -r path; do
        [ -d "$path" ] || [ ! -e "$path" ] || fail "$path is left after the purge"
    done < "$work/installed"
    [ ! -e /usr/share/doc/stillclock ] || fail "/usr/share/doc/stillclock is left after the purge"
    [ "$status" -eq 0 ] || { tail -n 30 "$work/autopkgtest.log"; fail "autopkgtest failed ($status)"; }
    grep -q "^stream *PASS" "$work/autopkgtest.log" || { tail -n 30 "$work/autopkgtest.log"; fail "the stream test did not pass"; }
fi

echo "rpmbuild -ta of the release tarball, with %check, and rpmlint"
# Debian's rpm database knows none of Fedora's packages, so BuildRequires cannot be checked.
rpmbuild -ta --nodeps --load=packaging/rpm/fedora-cmake.macros --define "_topdir $work/rpm" "$tarball" \
    >"$work/rpm.log" 2>&1 || { tail -n 40 "$work/rpm.log"; fail "rpmbuild failed"; }
rpm=$(find "$work/rpm/RPMS" -name "stillclock-$version-$rpm_release*.rpm")
[ -n "$rpm" ] || fail "rpmbuild made no stillclock-$version RPM"
grep -q "process_stream\.StreamTest\.test_[a-z_]* .* Passed" "$work/rpm.log" || fail "%check did not run the tests"
rpm -qlp "$rpm" 2>/dev/null | grep -v '^/usr/lib/.build-id' > "$work/files"
printf '%s\n' /usr/bin/stillclock "/usr/share/doc/stillclock-$version" "/usr/share/doc/stillclock-$version/CHANGELOG.md" \
    "/usr/share/doc/stillclock-$version/README.md" "/usr/share/licenses/stillclock-$version" \
    "/usr/share/licenses/stillclock-$version/LICENSE" /usr/share/man/man1/stillclock.1.gz > "$work/expected"
diff -u "$work/expected" "$work/files" || fail "the RPM holds other files"
rpm -qip "$rpm" 2>/dev/null > "$work/info"
grep -q "^License *: ISC$" "$work/info" || fail "the RPM's licence: $(grep '^License' "$work/info")"
grep -q "^Version *: $version$" "$work/info" || fail "the RPM's version: $(grep '^Version' "$work/info")"
mkdir "$work/rpm-files"
(cd "$work/rpm-files" && rpm2cpio "$rpm" | cpio -idm --quiet)
packaged_binary_is_right "$work/rpm-files/usr/bin/stillclock" rpm
rpmlint -r packaging/rpm/stillclock.rpmlintrc "$rpm" > "$work/rpmlint.log" 2>&1 || true
if grep -E ': E: ' "$work/rpmlint.log"; then fail "rpmlint reports errors that stillclock.rpmlintrc does not explain"; fi
grep -q "0 errors" "$work/rpmlint.log" || { cat "$work/rpmlint.log"; fail "rpmlint did not run"; }

echo "makepkg of the PKGBUILD, as an unprivileged user"
# makepkg refuses root, so it runs as nobody in a folder of nobody's, which goes with the test.
arch=$work/arch
mkdir -p "$arch/home"
sed -e "s/^sha256sums=.*/sha256sums=('$(sha256sum "$tarball" | cut -d' ' -f1)')/" packaging/arch/PKGBUILD > "$arch/PKGBUILD"
cp "$tarball" "$arch/"
cat /etc/makepkg.conf packaging/arch/makepkg-arch-flags.conf > "$arch/makepkg.conf"
if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$work"
    chown -R nobody:nogroup "$arch"
    as_user="setpriv --reuid=nobody --regid=nogroup --clear-groups"
else
    as_user=""
fi
(cd "$arch" && $as_user env HOME="$arch/home" makepkg --config "$arch/makepkg.conf" --nodeps --noconfirm) \
    >"$work/makepkg.log" 2>&1 || { tail -n 40 "$work/makepkg.log"; fail "makepkg failed"; }
grep -q "process_stream\.StreamTest\.test_[a-z_]* .* Passed" "$work/makepkg.log" || fail "check() did not run the tests"
package=$(find "$arch" -maxdepth 1 -name "stillclock-$version-$arch_release-*.pkg.tar*")
[ -n "$package" ] || fail "makepkg made no package"
mkdir "$work/arch-files"
bsdtar -C "$work/arch-files" -xf "$package"
grep -qx "pkgver = $version-$arch_release" "$work/arch-files/.PKGINFO" || fail "the package's .PKGINFO: $(grep pkgver "$work/arch-files/.PKGINFO")"
grep -qx "license = ISC" "$work/arch-files/.PKGINFO" || fail "the package's licence: $(grep license "$work/arch-files/.PKGINFO")"
for meta in .BUILDINFO .MTREE; do [ -s "$work/arch-files/$meta" ] || fail "the package has no $meta"; done
(cd "$work/arch-files" && find usr -type f | sort) > "$work/files"
printf '%s\n' usr/bin/stillclock usr/share/doc/stillclock/CHANGELOG.md usr/share/doc/stillclock/LICENSE \
    usr/share/licenses/stillclock/LICENSE usr/share/man/man1/stillclock.1.gz > "$work/expected"
diff -u "$work/expected" "$work/files" || fail "the Arch package holds other files"
packaged_binary_is_right "$work/arch-files/usr/bin/stillclock" alpm
echo "distributions: all passed"

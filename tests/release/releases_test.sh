#!/bin/sh
# make release giving the same bytes from two clones at other paths, signed with one key,
# with the C library's source; the releases refused, leaving the one before them; and the
# signatures checked. The releases and the key are kept in SHARED for the repositories test.
# usage: releases_test.sh SHARED SECTION...
suite=releases
shared=$(realpath -m "$1")
shift
. "$(dirname "$0")/../lib/release_setup.sh"
. tests/lib/linking.sh
. tests/lib/rebuild.sh
# A throwaway signing key, made by the releases and checked by the signatures, whose agent
# goes when each section ends.
export GNUPGHOME="$shared/gnupg"
trap 'gpgconf --kill all 2>/dev/null; rm -rf "$work"' EXIT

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

echo "a release signed with a key its users' clients would refuse is refused, by name, and the one before it stays"
# Each key is made for its case: after the commit; before it, but expiring in a month; before
# it, bound with SHA-1: its name, when it is made from the commit, gpg's options, its expiry,
# and what the refusal must say after "release: the key FINGERPRINT ".
epoch=$(git log -1 --format=%ct)
month=$(date -u -d "@$(( $(date +%s) + 30 * 86400 ))" +%Y%m%dT%H%M%S)
while IFS=';' read -r name made options expires says; do
    keys=$work/$name-gnupg
    rm -rf "$keys" "$work/refused" "$work/earlier"
    mkdir -m 700 "$keys"
    # shellcheck disable=SC2086 # the options are words
    GNUPGHOME=$keys gpg --batch --quiet --passphrase '' --faked-system-time "$(( epoch + made ))!" $options \
        --quick-gen-key "$name <$name@example.org>" ed25519 sign "$expires" 2>/dev/null
    refused_key=$(GNUPGHOME=$keys gpg --list-keys --with-colons 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
    cp -a "$shared/one/dist" "$work/earlier"
    cp -a "$shared/one/dist" "$work/refused"
    if (cd "$shared/one" && GNUPGHOME=$keys SIGNING_KEY=$refused_key python3 -m tools release "$version" "$work/refused" native) \
        >"$work/refused.log" 2>&1; then
        fail "a release signed with the $name key succeeded"
    fi
    [ "$(wc -l < "$work/refused.log")" -eq 1 ] && grep -q "^release: the key $refused_key $says" "$work/refused.log" ||
        { cat "$work/refused.log"; fail "the release refused for its $name key does not say why in one line"; }
    diff -r "$work/earlier" "$work/refused" >&2 || fail "the release refused for its $name key changed the release before it"
    GNUPGHOME=$keys gpgconf --kill all 2>/dev/null || true
done <<CASES
young;86400;;never;was made after the commit ([0-9-]*), .*: sign with a key older than the commit\$
expiring;-86400;;$month;expires on [0-9-]*, within the 365 days that a release is supported, .*(EXPKEYSIG)
sha1;-86400;--cert-digest-algo SHA1;never;binds sha1 <sha1@example.org> with SHA-1, which Debian 13's apt refuses
CASES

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

for section in "$@"; do
    "$section"
done

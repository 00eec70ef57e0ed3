# Sourced by the tests that follow a release's repositories to its rebuild: a signing key
# made before the commit (the release dates its signatures at the commit), a rebuild of HEAD
# against a newer glibc, as make c-library-update makes it from an archive of the test's
# own, published into an earlier release, and the copies of a release that its users' tools
# must refuse. The caller sets work (a folder that goes with the test), GNUPGHOME and fail,
# and runs in the build root.
. tests/lib/archive.sh

# signing_key NAME MADE EXPIRES: the fingerprint of GNUPGHOME's key NAME <NAME@example.org>,
# made the first time, dated MADE (seconds since the epoch), and expiring at EXPIRES (never,
# or a time as gpg takes it).
signing_key() {
    if ! gpg --list-secret-keys --with-colons "$1@example.org" 2>/dev/null | grep -q '^sec:'; then
        gpg --batch --quiet --passphrase '' --faked-system-time "$2!" \
            --quick-gen-key "$1 <$1@example.org>" ed25519 sign "$3" 2>/dev/null || fail "cannot make the key $1"
    fi
    gpg --list-keys --with-colons "$1@example.org" 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }'
}

# test_signing_key: the fingerprint of GNUPGHOME's test key, made the first time, dated a day
# before the commit, never expiring.
test_signing_key() {
    signing_key stillclock-test "$(( $(git log -1 --format=%ct) - 86400 ))" never
}

# The C library that a rebuild moves to: the locked glibc re-versioned, as Debian's next
# security version would be, with two CVEs of the test's own in its changelog.
test_cves="CVE-2099-10001 CVE-2099-10002"

# reversioned DEB OLD NEW OUT: the package DEB at version NEW where it says OLD (its own and
# those of the packages it names), into OUT.
reversioned() {
    rm -rf "$work/deb-tree"
    dpkg-deb -R "$1" "$work/deb-tree"
    # In a basic regular expression only the dots of a version need escaping ("+" is itself).
    sed -i "s/$(printf '%s' "$2" | sed 's/\./\\./g')/$3/g" "$work/deb-tree/DEBIAN/control"
    grep -qxF "Version: $3" "$work/deb-tree/DEBIAN/control" || fail "$(basename "$1") is not at $2"
    reversioned_name=$(sed -n 's/^Package: //p' "$work/deb-tree/DEBIAN/control")
    reversioned_arch=$(sed -n 's/^Architecture: //p' "$work/deb-tree/DEBIAN/control")
    dpkg-deb --root-owner-group -Zgzip -z1 --build "$work/deb-tree" \
        "$4/${reversioned_name}_$3_$reversioned_arch.deb" > /dev/null || fail "cannot re-version $(basename "$1")"
    rm -rf "$work/deb-tree"
}

# newer_glibc_archive OUT: an archive in OUT (and OUT.sources for apt) that serves this
# checkout's locked glibc as VERSION+test1 for amd64 and arm64: the locked libc6-dev and libc6
# re-versioned, from this checkout's sysroots, the locked kernel headers, and the locked
# source with a changelog entry above the locked one that fixes the test's CVEs. Its version
# is OUT.version.
newer_glibc_archive() {
    locked=$(python3 -m tools pin glibc)
    newer=$locked+test1
    rm -rf "$1" && mkdir -p "$1"
    for sysroot in $(python3 -m tools sysroot amd64 arm64); do
        arch=${sysroot##*/} arch=${arch%%-*}
        for package in libc6-dev libc6; do
            reversioned "$sysroot/.stillclock-sysroot/debs/${package}_$locked.deb" "$locked" "$newer" "$1"
        done
        headers=$(ls "$sysroot"/.stillclock-sysroot/debs/linux-libc-dev_*.deb)
        cp "$headers" "$1/$(basename "${headers%.deb}")_$arch.deb"
    done
    python3 -m tools sources "$work/locked-source" "glibc=$locked" || { fail "cannot fetch the locked glibc source"; return 1; }
    rm -rf "$work/debian-tree" && mkdir -p "$work/debian-tree"
    tar -C "$work/debian-tree" -xJf "$work/locked-source/glibc_$locked.debian.tar.xz"
    { printf 'glibc (%s) bookworm-security; urgency=medium\n\n' "$newer"
      for cve in $test_cves; do printf '  * Fix %s, a fault of the test'"'"'s own.\n' "$cve"; done
      printf '\n -- test <test@example.org>  %s\n\n' "$(date -R -d @0)"
      cat "$work/debian-tree/debian/changelog"; } > "$work/debian-tree/changelog"
    mv "$work/debian-tree/changelog" "$work/debian-tree/debian/changelog"
    tar -C "$work/debian-tree" --sort=name --owner=0 --group=0 -cJf "$1/glibc_$newer.debian.tar.xz" debian
    orig=$(cd "$work/locked-source" && ls glibc_*.orig.tar.*)
    cp "$work/locked-source/$orig" "$1/"
    { printf 'Format: 3.0 (quilt)\nSource: glibc\nBinary: libc6-dev, libc6\nArchitecture: any\nVersion: %s\n' "$newer"
      printf 'Maintainer: test <test@example.org>\nChecksums-Sha256:\n'
      for file in "$orig" "glibc_$newer.debian.tar.xz"; do
          printf ' %s %s %s\n' "$(sha256sum < "$1/$file" | cut -d' ' -f1)" "$(stat -c %s "$1/$file")" "$file"
      done
      printf 'Files:\n'
      for file in "$orig" "glibc_$newer.debian.tar.xz"; do
          printf ' %s %s %s\n' "$(md5sum < "$1/$file" | cut -d' ' -f1)" "$(stat -c %s "$1/$file")" "$file"
      done; } > "$1/glibc_$newer.dsc"
    rm -rf "$work/locked-source" "$work/debian-tree"
    archive_index "$1" amd64 arm64
    echo "$newer" > "$1.version"
}

# two_architectures CLONE: CLONE's table, intent and lock of amd64 and arm64 alone, committed,
# so that a rebuild builds no C library from its source.
two_architectures() {
    (
        cd "$1"
        python3 -c 'import json
table = json.load(open("architectures.json"))
table["architectures"] = [row for row in table["architectures"] if row["debian"] in ("amd64", "arm64")]
json.dump(table, open("architectures.json", "w"), indent=4)'
        sed -i '/^built /d' c-library.packages
        sed -i -E '/^(package|build) /{/^(package|build) (amd64|arm64) /!d}' c-library.pin
        python3 -m tools pin glibc > /dev/null || fail "the two architectures' lock is not their intent's"
        git -c user.name=stillclock -c user.email=test@example.org commit -q -am "The test's two architectures"
    )
}

# updated_glibc CLONE ARCHIVE: make c-library-update in CLONE, its glibc served by ARCHIVE
# (newer_glibc_archive's), checked step by step, then committed: the status says that the
# newer version can be released, the update locks it and moves every package family to the
# next revision, naming the test's CVEs.
updated_glibc() {
    (
        cd "$1"
        export STILLCLOCK_APT_SOURCES="$2.sources" STILLCLOCK_SOURCE_CACHE="$work/rebuild-sources"
        newer=$(cat "$2.version")
        was=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
        next=${was%-*}-$(( ${was##*-} + 1 ))
        status=0
        python3 -m tools c-library status > "$work/status.log" 2>&1 || status=$?
        [ "$status" -eq 3 ] && grep -q "^glibc $newer can be released for every architecture: " "$work/status.log" ||
            { cat "$work/status.log"; fail "the status does not say that glibc $newer can be released (exit $status)"; exit 1; }
        make --no-print-directory c-library-update > "$work/update.log" 2>&1 ||
            { tail -n 20 "$work/update.log"; fail "make c-library-update failed"; exit 1; }
        [ "$(python3 -m tools pin glibc)" = "$newer" ] || { fail "make c-library-update did not lock glibc $newer"; exit 1; }
        for cve in $test_cves; do
            dpkg-parsechangelog -l packaging/debian/changelog -S Changes | grep -qF "glibc $newer fixes $cve." ||
                { fail "the Debian entry does not name $cve"; exit 1; }
        done
        [ "$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)" = "$next" ] ||
            { fail "make c-library-update did not move the Debian package to $next"; exit 1; }
        grep -q "^Release: *${next##*-}%" packaging/rpm/stillclock.spec ||
            { fail "make c-library-update did not move the RPM to Release ${next##*-}"; exit 1; }
        grep -qx "pkgrel=${next##*-}" packaging/arch/PKGBUILD ||
            { fail "make c-library-update did not move Arch's pkgrel to ${next##*-}"; exit 1; }
        git -c user.name=stillclock -c user.email=test@example.org commit -q -am "Rebuilt against glibc $newer"
    )
}

# release_clone CLONE OUT KEY URL [MAKE ARGUMENTS...]: make release in CLONE for the native
# preset (or the ARCHITECTURES given), signed with KEY, served at URL, its packages built
# without their tests (they ran in the checkout); the release in OUT (CLONE/dist, where it is
# made, stays). Its log is CLONE.log; a release that fails is named, with the log's tail, and
# returns 1. The shell has no locals: the names it sets are its own.
release_clone() {
    clone_dir=$1 clone_out=$2 clone_key=$3 clone_url=$4
    shift 4
    DEB_BUILD_OPTIONS=nocheck make --no-print-directory -C "$clone_dir" release ARCHITECTURES=native \
        SIGNING_KEY="$clone_key" REPOSITORY_URL="$clone_url" "$@" > "$clone_dir.log" 2>&1 ||
        { tail -n 30 "$clone_dir.log"; fail "make release failed in $(basename "$clone_dir")"; return 1; }
    [ "$clone_out" != "$clone_dir/dist" ] || return 0
    rm -rf "$clone_out"
    mv "$clone_dir/dist" "$clone_out"
}

# release_rebuild PUBLISHED OUT KEY URL [MAKE ARGUMENTS...]: a clone of HEAD (or of the
# checkout that rebuild_from names), at amd64 and arm64 alone, updated by make
# c-library-update to a newer glibc that an archive of the test's own serves, and released
# as release_clone does, into the repositories of (a copy in its dist/ of) the release in
# PUBLISHED: the way from Debian's fix to the user's upgrade. The release must serve the
# earlier package and the rebuild's, whose notices, Static-Built-Using and bill of materials
# name the newer glibc (OUT.glibc). The clone stays in $work/rebuild; its glibc's archive,
# sysroots and sources in $work/newer-glibc.sources, rebuild-sysroots and rebuild-sources.
release_rebuild() {
    rebuild_published=$1 rebuild_out=$2
    shift
    rm -rf "$work/rebuild" "$work/rebuild-sources" "$work/rebuild-sysroots"
    git clone -q "${rebuild_from:-.}" "$work/rebuild"
    two_architectures "$work/rebuild" || return 1
    newer_glibc_archive "$work/newer-glibc" || return 1
    updated_glibc "$work/rebuild" "$work/newer-glibc" || return 1
    # Published into the clone's own dist, as the docs say a rebuild is. Its sysroots and
    # sources are the newer glibc's, from the test's archive alone.
    cp -R "$rebuild_published" "$work/rebuild/dist"
    STILLCLOCK_APT_SOURCES=$work/newer-glibc.sources release_clone "$work/rebuild" "$@" PUBLISHED=dist \
        STILLCLOCK_SYSROOT_CACHE="$work/rebuild-sysroots" STILLCLOCK_SOURCE_CACHE="$work/rebuild-sources" || return 1
    newer=$(cat "$work/newer-glibc.version")
    earlier=$(ls "$rebuild_published"/stillclock_*_amd64.deb)
    rebuilt=$(ls "$rebuild_out"/stillclock_*_amd64.deb)
    [ -s "$rebuild_out/apt/pool/main/s/stillclock/$(basename "$earlier")" ] ||
        { fail "the rebuild's repository does not serve the earlier $(basename "$earlier")"; return 1; }
    [ -s "$rebuild_out/apt/pool/main/s/stillclock/$(basename "$rebuilt")" ] ||
        { fail "the rebuild's repository does not serve its own $(basename "$rebuilt")"; return 1; }
    holds_glibc "$rebuilt" "$newer" || return 1
    echo "$newer" > "$rebuild_out.glibc"
}

# holds_glibc DEB VERSION: whether the package DEB says, in each place, that it holds glibc
# VERSION: Static-Built-Using and Built-Using, its notices and its bill of materials.
holds_glibc() {
    for field in Static-Built-Using Built-Using; do
        dpkg-deb -f "$1" "$field" | grep -qF "glibc (= $2)" ||
            { fail "$(basename "$1")'s $field is not glibc $2: $(dpkg-deb -f "$1" "$field")"; return 1; }
    done
    for doc in THIRD-PARTY-NOTICES.gz stillclock.cdx.json; do
        dpkg-deb --fsys-tarfile "$1" | tar -xOf - "./usr/share/doc/stillclock/$doc" 2>/dev/null | zcat -f | grep -qF "$2" ||
            { fail "$(basename "$1")'s $doc does not name glibc $2"; return 1; }
    done
}

# signed_by_someone_else DIST OUT: a copy of DIST whose Release, RPM metadata and Arch
# database are signed with a key of someone else's, as a repository made by another would be.
signed_by_someone_else() {
    cp -R "$1" "$2"
    mkdir -p -m 700 "$work/other-keys"
    GNUPGHOME=$work/other-keys signing_key someone-else "$(date +%s)" never > /dev/null
    dists=$2/apt/dists/stable
    for signed in "$dists/InRelease" "$dists/Release.gpg" "$2/rpm/repodata/repomd.xml.asc" \
        "$2/arch/stillclock.db.sig" "$2/arch/stillclock.db.tar.gz.sig"; do
        case $signed in
            *InRelease) how="--clearsign" from=$dists/Release ;;
            *.gpg) how="--armor --detach-sign" from=$dists/Release ;;
            *.asc) how="--armor --detach-sign" from=${signed%.asc} ;;
            *) how="--detach-sign" from=${signed%.sig} ;;
        esac
        # shellcheck disable=SC2086 # the options are words
        GNUPGHOME=$work/other-keys gpg --batch --yes $how --output "$signed" "$from" 2>/dev/null ||
            fail "cannot sign $from with the other key"
    done
}

# altered_index DIST OUT: a copy of DIST with one byte of every amd64 Packages index (and of
# its copies by hash) changed.
altered_index() {
    cp -R "$1" "$2"
    find "$2/apt/dists/stable/main/binary-amd64" -type f | while read -r index; do
        printf 'X' | dd of="$index" bs=1 seek=40 conv=notrunc 2>/dev/null
    done
}

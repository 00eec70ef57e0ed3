# Sourced by the tests that follow a release's repositories to its rebuild: a signing key
# made before the commit (the release dates its signatures at the commit), a rebuild of HEAD
# at the next revision of every package, published into an earlier release, and the copies
# of a release that its users' tools must refuse. The caller sets work (a folder that goes
# with the test), GNUPGHOME and fail.

# test_signing_key: the fingerprint of GNUPGHOME's key, made the first time, dated a day
# before the commit.
test_signing_key() {
    if ! gpg --list-secret-keys --with-colons 2>/dev/null | grep -q '^sec:'; then
        gpg --batch --quiet --passphrase '' --faked-system-time "$(( $(git log -1 --format=%ct) - 86400 ))!" \
            --quick-gen-key "stillclock test key <test@example.org>" ed25519 sign never 2>/dev/null
    fi
    gpg --list-keys --with-colons 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }'
}

# next_revision CLONE: CLONE's packages at their next revision (the Debian revision, the
# RPM's release and Arch's pkgrel), committed, as a rebuild for a new C library would be.
next_revision() {
    (
        cd "$1"
        debian=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
        next=$(( ${debian##*-} + 1 ))
        { printf 'stillclock (%s-%s) unstable; urgency=medium\n\n  * Rebuilt.\n\n -- %s  %s\n\n' \
            "${debian%-*}" "$next" "$(dpkg-parsechangelog -l packaging/debian/changelog -S Maintainer)" \
            "$(date -R -d "@$(git log -1 --format=%ct)")"
          cat packaging/debian/changelog; } > "$work/changelog"
        mv "$work/changelog" packaging/debian/changelog
        sed -i "s/^\(Release: *\)[0-9]*/\1$next/" packaging/rpm/stillclock.spec
        sed -i "s/^pkgrel=.*/pkgrel=$next/" packaging/arch/PKGBUILD
        git -c user.name=stillclock -c user.email=test@example.org commit -q -am "Rebuilt at revision $next"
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

# release_rebuild PUBLISHED OUT KEY URL [MAKE ARGUMENTS...]: a clone of HEAD at the next
# revision, released as release_clone does, into the repositories of the release in
# PUBLISHED.
release_rebuild() {
    rebuild_published=$1
    shift
    rm -rf "$work/rebuild"
    git clone -q . "$work/rebuild"
    next_revision "$work/rebuild"
    release_clone "$work/rebuild" "$@" PUBLISHED="$rebuild_published"
}

# signed_by_someone_else DIST OUT: a copy of DIST whose Release, RPM metadata and Arch
# database are signed with a key of someone else's, as a repository made by another would be.
signed_by_someone_else() {
    cp -R "$1" "$2"
    if [ ! -d "$work/other-keys" ]; then
        mkdir -m 700 "$work/other-keys"
        GNUPGHOME=$work/other-keys gpg --batch --quiet --passphrase '' \
            --quick-gen-key "someone else <else@example.org>" ed25519 sign never 2>/dev/null || fail "no other key"
    fi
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

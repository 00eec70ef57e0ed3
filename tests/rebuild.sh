# Sourced by the tests that follow a release's repositories to its rebuild: a signing key
# made before the commit (the release dates its signatures at the commit), and a rebuild of
# HEAD at the next revision of every package, published into an earlier release. The caller
# sets work (a folder that goes with the test), GNUPGHOME and fail.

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

# release_rebuild PUBLISHED OUT KEY URL [MAKE ARGUMENTS...]: a clone of HEAD at the next
# revision, released for the native preset, signed with KEY, served at URL, into the
# repositories of the release in PUBLISHED; the new release in OUT.
release_rebuild() {
    published=$1 out=$2 signing_key=$3 url=$4
    shift 4
    rm -rf "$work/rebuild"
    git clone -q . "$work/rebuild"
    next_revision "$work/rebuild"
    DEB_BUILD_OPTIONS=nocheck make --no-print-directory -C "$work/rebuild" release ARCHITECTURES=native \
        SIGNING_KEY="$signing_key" PUBLISHED="$published" REPOSITORY_URL="$url" "$@" > "$work/rebuild.log" 2>&1 ||
        { tail -n 30 "$work/rebuild.log"; fail "make release of the rebuild failed"; }
    rm -rf "$out"
    mv "$work/rebuild/dist" "$out"
}

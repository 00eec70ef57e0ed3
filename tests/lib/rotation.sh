# Sourced by the tests of a key's rotation: the two keys, the releases of the test's own that
# each signs, and the throwaway roots that their users' package managers run in. The caller
# sets work (a folder that goes with the test), GNUPGHOME and fail, sources
# tests/lib/rebuild.sh, and runs in the build root.
. tests/lib/documented.sh

# The releases' commits are dated in the past, as apt takes no Release dated later than now:
# an hour apart, the last an hour ago. Their keys are a day older than the first of them and
# than HEAD, which a release of HEAD signs.
ROTATION_HOURS=4
rotation_start=$(( $(date +%s) - ROTATION_HOURS * 3600 ))

# rotation_time HOURS: HOURS after the releases' start, in seconds since the epoch.
rotation_time() {
    echo $(( rotation_start + $1 * 3600 ))
}

# rotation_key NAME: the fingerprint of GNUPGHOME's key NAME, made the first time, a day before
# the releases' first commit and HEAD, and lasting two years from now, as the key schedule
# has a key made.
rotation_key() {
    head=$(git log -1 --format=%ct)
    signing_key "$1" "$(( (head < rotation_start ? head : rotation_start) - 86400 ))" \
        "$(date -u -d '+2 years' +%Y%m%dT%H%M%S)"
}

# later_clone FROM CLONE HOURS: a clone of the checkout FROM in CLONE, with an empty commit
# HOURS after the releases' start: a release of its own, dated by it, whose keyring packages
# are newer than those of the commits before.
later_clone() {
    git clone -q "$1" "$2"
    at=$(rotation_time "$3")
    GIT_COMMITTER_DATE="@$at" GIT_AUTHOR_DATE="@$at" git -C "$2" -c user.name=stillclock -c user.email=test@example.org \
        commit -q --allow-empty -m "A release $3 hours on"
}

# keyring_version DIST: the version of the keyring packages of the release in DIST.
keyring_version() {
    dpkg-deb -f "$1/stillclock-archive-keyring.deb" Version
}

# signed_by DIST FIRST [OTHER]: every repository of the release in DIST serves its keyring
# packages, by names of their version, and the copies that a first install fetches; what apt,
# dnf and a user check is signed by each key named, and nothing else; what rpm and pacman
# check, by FIRST alone; and the keyring packages hold the keys named.
signed_by() {
    dist=$1
    shift
    first=$1
    expected=$(echo "$@" | tr ' ' '\n' | sort)
    keyring_version=$(keyring_version "$dist")
    for served in "apt/pool/main/s/stillclock/stillclock-archive-keyring_${keyring_version}_all.deb stillclock-archive-keyring.deb" \
        "apt/pool/main/s/stillclock/stillclock-apt-source_${keyring_version}_all.deb stillclock-apt-source.deb" \
        "rpm/packages/stillclock-keyring-$keyring_version-1.noarch.rpm stillclock-keyring.rpm" \
        "arch/stillclock-keyring-$keyring_version-1-any.pkg.tar.zst stillclock-keyring.pkg.tar.zst"; do
        pooled=${served% *} fetched=${served#* }
        cmp -s "$dist/$pooled" "$dist/$fetched" || fail "$(basename "$dist")'s repositories do not serve its $fetched as $pooled"
    done
    for package in stillclock-archive-keyring stillclock-apt-source; do
        zcat "$dist/apt/dists/stable/main/binary-amd64/Packages.gz" | grep -qx "Package: $package" ||
            fail "$(basename "$dist")'s apt index does not list $package"
    done
    zcat "$dist"/rpm/repodata/*-primary.xml.gz | grep -q "<name>stillclock-keyring</name>" ||
        fail "$(basename "$dist")'s RPM metadata does not list the keyring package"
    tar -tzf "$dist/arch/stillclock.db" | grep -qx "stillclock-keyring-$keyring_version-1/" ||
        fail "$(basename "$dist")'s Arch database does not list the keyring package"
    dists=$dist/apt/dists/stable
    for signed in "$dists/InRelease" "$dists/Release.gpg $dists/Release" "$dist/rpm/repodata/repomd.xml.asc $dist/rpm/repodata/repomd.xml" \
        "$dist/SHA256SUMS.asc $dist/SHA256SUMS"; do
        # shellcheck disable=SC2086 # a signature and what it signs
        [ "$(signers $signed | sort)" = "$expected" ] ||
            fail "$(basename "$dist")'s $(basename "${signed%% *}") is signed by $(signers $signed | tr '\n' ' ')not by $*"
    done
    for signed in "$dist/arch/stillclock.db" "$dist/arch/stillclock-keyring-$keyring_version-1-any.pkg.tar.zst"; do
        [ "$(signers "$signed.sig" "$signed")" = "$first" ] || fail "$(basename "$dist")'s $(basename "$signed") is not signed by $first alone"
    done
    rpmkeys --dbpath "$work/rpmdb-$(basename "$dist")" --import "$dist/stillclock.asc" 2>/dev/null &&
        rpmkeys --dbpath "$work/rpmdb-$(basename "$dist")" --checksig "$dist/stillclock-keyring.rpm" > /dev/null 2>&1 ||
        fail "$(basename "$dist")'s keyring RPM is not signed by its key"
    dpkg-deb --fsys-tarfile "$dist/stillclock-archive-keyring.deb" |
        tar -xOf - ./usr/share/keyrings/stillclock-archive-keyring.gpg > "$work/keyring.gpg"
    for keys in "$work/keyring.gpg" "$dist/stillclock.gpg"; do
        [ "$(fingerprints_in < "$keys" | sort)" = "$expected" ] || fail "$(basename "$dist")'s $(basename "$keys") does not hold $*"
    done
}

# signers SIGNATURE [SIGNED]: the fingerprints of the keys whose good signatures SIGNATURE
# holds, as gpg checks them with every key of GNUPGHOME.
signers() {
    gpg --batch --status-fd 1 --verify "$@" 2>/dev/null | awk '$2 == "VALIDSIG" { print $3 }'
}

# fingerprints_in: the fingerprints of the keys on standard input.
fingerprints_in() {
    gpg --batch --with-colons --show-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10 }'
}

# rotation_releases OUT URL [MAKE ARGUMENTS...]: three releases of the test's own, each from
# a clone of HEAD with a commit an hour after the one before, served at URL: OUT/n signed by
# the key old, OUT/n1 by old and new, OUT/n2 by new alone; OUT/keys is "OLD NEW".
rotation_releases() {
    rotation_out=$1 rotation_url=$2
    shift 2
    old=$(rotation_key old) new=$(rotation_key new)
    mkdir -p "$rotation_out"
    hours=0
    for step in "n $old" "n1 $old $new" "n2 $new"; do
        hours=$(( hours + 1 ))
        rm -rf "${work:?}/${step%% *}"
        later_clone . "$work/${step%% *}" "$hours"
        # Each dated by its own commit, whatever time the caller's files take.
        (unset SOURCE_DATE_EPOCH && release_clone "$work/${step%% *}" "$rotation_out/${step%% *}" "${step#* }" \
            "$rotation_url" "$@") || return 1
    done
    echo "$old $new" > "$rotation_out/keys"
}

# drill_steps FAMILY FOLDER [DEBIAN [FINGERPRINT]]: the steps of docs/releasing.md that FAMILY's user takes, in
# FOLDER as rotation_client.sh reads them: the first install's fetch (with FAMILY's keyring
# package for the Debian one), the signature check as Debian 12 has it (gpgv, which Fedora
# and Arch have too, or as DEBIAN has it), the install, and the way back with the new key,
# FINGERPRINT.
drill_steps() {
    mkdir -p "$2"
    case $1 in
        apt) fetched="stillclock-archive-keyring.deb stillclock-apt-source.deb" ;;
        dnf) fetched="stillclock-keyring.rpm" ;;
        pacman) fetched="stillclock-keyring.pkg.tar.zst arch/stillclock.conf" ;;
    esac
    documented_fetch | sed "s|stillclock-archive-keyring\.deb stillclock-apt-source\.deb|$fetched|" > "$2/fetch.sh"
    [ "$1" != pacman ] || sed -i '1i mkdir -p arch' "$2/fetch.sh"
    documented_check "${3:-12}" > "$2/check.sh"
    documented_install "$1" > "$2/install.sh"
    [ "$1" != pacman ] || sed -i 's|^cat stillclock.conf|cat arch/stillclock.conf|' "$2/install.sh"
    # The fingerprint that the README announces: the key that signs the release served.
    documented_recovery "$1" | sed "s|<fingerprint>|${4:-}|" > "$2/recovery.sh"
}

# in_throwaway_root RELEASES DRILL COMMAND...: COMMAND as root of a copy of this system (the
# build root) whose writes go to a tmpfs and end with it, with the releases in RELEASES at
# /srv/n, /srv/n1 and /srv/n2 and the folder DRILL at /drill.
in_throwaway_root() {
    unshare --mount --pid --fork --propagation private sh -euc '
        releases=$1 drill=$2
        shift 2
        top=$(mktemp -d)
        mount -t tmpfs tmpfs "$top"
        mkdir "$top/upper" "$top/work" "$top/root"
        mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root"
        mount -t proc proc "$top/root/proc"
        mount --rbind /dev "$top/root/dev"
        mount -t tmpfs tmpfs "$top/root/tmp"
        for step in n n1 n2; do
            mkdir -p "$top/root/srv/$step"
            mount --bind "$releases/$step" "$top/root/srv/$step"
        done
        mkdir -p "$top/root/drill"
        mount --bind "$drill" "$top/root/drill"
        exec chroot "$top/root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"
    ' sh "$@"
}

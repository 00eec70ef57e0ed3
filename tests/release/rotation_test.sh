#!/bin/sh
# A key's rotation as its users meet it, with two keys and three releases of the test's own
# (tests/lib/rotation.sh): N signed by OLD, N+1 by OLD and NEW, N+2 by NEW alone. Each
# release's repositories serve its keyring packages, holding its keys, and are signed by
# each of them (what rpm and pacman check, by the first alone). Then, for apt, dnf and
# pacman, a user who took docs/releasing.md's first install at N and then only upgrades
# ends at N+2's keyring, holding NEW alone, with no hand step and no warning; a user who
# skipped N+1 is stopped as the docs say, and gets back as they say. Each user is root of a
# throwaway copy of this system (the build root, Debian 12), where apt and dpkg, dnf and rpm,
# and pacman with its install scripts work on its own / (the fresh-machine test walks apt's
# users on fresh Debian 12 and 13 too).
# usage: rotation_test.sh SHARED
suite=rotation
. "$(dirname "$0")/../lib/release_setup.sh"
. tests/lib/rebuild.sh
. tests/lib/rotation.sh
. tests/lib/clients.sh
shared=$1
export GNUPGHOME="$work/gnupg"
mkdir -m 700 "$GNUPGHOME"
trap 'gpgconf --kill all 2>/dev/null; rm -rf "$work"' EXIT
unshare --mount --propagation private sh -c 'd=$(mktemp -d) && mount -t tmpfs tmpfs "$d" &&
    mkdir "$d/u" "$d/w" "$d/r" && mount -t overlay overlay -o "lowerdir=/,upperdir=$d/u,workdir=$d/w" "$d/r"' 2>/dev/null ||
    { echo "$suite: skipped: the kernel refuses an overlay of this system here"; exit 77; }

echo "three releases: N signed by OLD, N+1 by OLD and NEW, N+2 by NEW"
sysroots=$(dirname "$(python3 -m tools build-tree entry build/native STILLCLOCK_SYSROOT)")
releases=$work/releases
rotation_releases "$releases" file:///srv/stillclock STILLCLOCK_SYSROOT_CACHE="$sysroots" \
    STILLCLOCK_SOURCE_CACHE="$shared/sources"
read -r old new < "$releases/keys"
signed_by "$releases/n" "$old"
signed_by "$releases/n1" "$old" "$new"
signed_by "$releases/n2" "$new"
n=$(keyring_version "$releases/n") n1=$(keyring_version "$releases/n1") n2=$(keyring_version "$releases/n2")
dpkg --compare-versions "$n" lt "$n1" && dpkg --compare-versions "$n1" lt "$n2" ||
    fail "the keyring packages' versions do not rise from release to release: $n, $n1, $n2"

stillclock_rpm=$(cd "$releases/n/rpm/packages" && ls stillclock-[0-9]*.rpm)
for family in apt dnf pacman; do
    for how in through skipping; do
        case $how in through) who="upgraded at N+1" ;; skipping) who="skipped N+1" ;; esac
        echo "$family: a user who $who"
        drill=$work/drill-$family-$how
        drill_steps "$family" "$drill" 12 "$new"
        cp tests/lib/rotation_client.sh "$drill/"
        # The machine follows stillclock's repository alone: nothing here reaches the network.
        echo 'rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*' > "$drill/setup.sh"
        [ "$family" != dnf ] || dnf_system_repo "$releases/n/rpm/packages/$stillclock_rpm" "$drill/system-repo"
        in_throwaway_root "$releases" "$drill" sh /drill/rotation_client.sh "$family" "$how" ||
            fail "a $family user who $who does not end at N+2"
        # The keyring that each step left, and the versions installed.
        last=$(tail -n 1 "$drill/versions")
        [ "${last% * }" = "n2 $n2$([ "$family" = apt ] || echo -1)" ] || fail "a $family user who $who ends at: $last"
        [ "$(fingerprints_in < "$drill/n2.keyring")" = "$new" ] ||
            fail "a $family user who $who ends with the keys $(fingerprints_in < "$drill/n2.keyring" | tr '\n' ' ')"
        [ "$(fingerprints_in < "$drill/n.keyring")" = "$old" ] || fail "a $family user's first install holds other keys than OLD"
        if [ "$how" = skipping ]; then
            grep -q "^skipped $(grep '^n ' "$drill/versions" | cut -d' ' -f2-)\$" "$drill/versions" ||
                fail "a $family user who skipped N+1 took something at N+2 before the way back: $(grep '^skipped ' "$drill/versions")"
        else
            [ "$(fingerprints_in < "$drill/n1.keyring" | sort)" = "$(printf '%s\n%s\n' "$old" "$new" | sort)" ] ||
                fail "a $family user at N+1 does not hold both keys"
        fi
    done
done
echo "rotation: all passed"

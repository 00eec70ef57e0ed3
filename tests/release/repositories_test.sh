#!/bin/sh
# The release's repositories as apt, dnf and pacman follow them, from the signed release that
# the releases test made (every architecture) to a rebuild at the next revision published
# into it: each installs or offers the release, then upgrades to the rebuild, and each
# refuses a repository that was altered or signed with another key. apt runs in an apt state
# of its own here (the fresh-machine test installs with it in fresh Debian 12 and 13 roots);
# dnf and pacman install into roots of their own. Each takes the release's key from its
# file, not from the keyring package: the rotation test installs that.
# usage: repositories_test.sh SHARED
suite=repositories
. "$(dirname "$0")/../lib/release_setup.sh"
. tests/lib/rebuild.sh
. tests/lib/clients.sh
shared=$1
export GNUPGHOME="$shared/gnupg"
trap 'gpgconf --kill all 2>/dev/null; rm -rf "$work"' EXIT
key=$(test_signing_key)
# Where the releases say they are served, and what is served there now.
served=$shared/served
serve() { rm -rf "$served"; cp -R "$1" "$served"; }
first=$shared/one/dist
[ -s "$first/apt/dists/stable/InRelease" ] || fail "the release made by the releases test has no signed apt repository"
sysroots=$(dirname "$(python3 -m tools build-tree entry build/native STILLCLOCK_SYSROOT)")
release_rebuild "$first" "$work/rebuild-dist" "$key" "file://$served" STILLCLOCK_SYSROOT_CACHE="$sysroots" \
    STILLCLOCK_SOURCE_CACHE="$shared/sources"
rebuild=$work/rebuild-dist
next=$(dpkg-parsechangelog -l "$work/rebuild/packaging/debian/changelog" -S Version)
next_release=${next##*-}

echo "the rebuild's repositories serve both releases, and its checksums cover them"
(cd "$rebuild" && sha256sum -c --quiet SHA256SUMS) || fail "the rebuild's SHA256SUMS does not check"
for package in "apt/pool/main/s/stillclock/stillclock_${debian_version}_arm64.deb" \
    "apt/pool/main/s/stillclock/stillclock_${next}_amd64.deb" "rpm/packages/stillclock-$version-$rpm_release.x86_64.rpm" \
    "rpm/packages/stillclock-$version-$next_release.x86_64.rpm" "arch/stillclock-$version-$next_release-x86_64.pkg.tar.zst"; do
    [ -s "$rebuild/$package" ] || fail "the rebuild's repositories do not serve $package"
done
cmp -s "$first/stillclock_${debian_version}_amd64.deb" "$rebuild/apt/pool/main/s/stillclock/stillclock_${debian_version}_amd64.deb" ||
    fail "the rebuild serves the earlier release's package with other bytes"

signed_by_someone_else "$first" "$work/other-key"
altered_index "$first" "$work/altered"

echo "apt: the release, its rebuild as an upgrade, and refusals"
state=$work/apt
mkdir -p "$state/etc/sources.list.d" "$state/etc/preferences.d" "$state/etc/apt.conf.d" "$state/etc/keyrings" "$state/state/lists/partial" \
    "$state/cache/archives/partial"
: > "$state/status"
cat > "$state/apt.conf" <<EOF
Dir::Etc "$state/etc";
Dir::State "$state/state";
Dir::State::status "$state/status";
Dir::Cache "$state/cache";
Debug::NoLocking "true";
APT::Architecture "amd64";
APT::Sandbox::User "root";
EOF
# The release's files as a user installs them; only the key's path is this state's.
sed "s|^Signed-By: .*|Signed-By: $state/etc/keyrings/stillclock.asc|" "$first/apt/stillclock.sources" \
    > "$state/etc/sources.list.d/stillclock.sources"
cp "$first/apt/stillclock.pref" "$state/etc/preferences.d/"
cp "$first/stillclock.asc" "$state/etc/keyrings/"
apt_state() { APT_CONFIG=$state/apt.conf "$@"; }
candidate() { apt_state apt-cache policy stillclock | sed -n 's/^ *Candidate: //p'; }
serve "$first"
apt_state apt-get -q update > "$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update of the release failed"; }
grep -q "^[WE]:" "$work/apt.log" && { cat "$work/apt.log"; fail "apt-get update of the release warns"; }
[ "$(candidate)" = "$debian_version" ] || fail "apt offers stillclock $(candidate), not $debian_version"
# The preferences: stillclock from here at the default priority, anything else never.
apt_state apt-cache policy > "$work/policy"
grep -q "^ *-1 file:$served/apt stable/main amd64 Packages" "$work/policy" ||
    { cat "$work/policy"; fail "the repository is not pinned to -1 for what is not stillclock"; }
apt_state apt-cache policy stillclock | grep -q "^ *Candidate: $debian_version" || fail "stillclock is pinned away"
(cd "$work" && apt_state apt-get -q download stillclock > /dev/null 2>&1) || fail "apt-get download stillclock failed"
cmp -s "$work/stillclock_${debian_version}_amd64.deb" "$first/stillclock_${debian_version}_amd64.deb" ||
    fail "apt downloads another package than the release's"
serve "$rebuild"
apt_state apt-get -q update > "$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update of the rebuild failed"; }
[ "$(candidate)" = "$next" ] || fail "apt offers stillclock $(candidate) after the rebuild, not $next"
# Each refusal from nothing kept, as a new user meets the repository.
forget_lists() { rm -rf "$state/state/lists"; mkdir -p "$state/state/lists/partial"; }
serve "$work/altered"
forget_lists
if apt_state apt-get -q update > "$work/apt.log" 2>&1 && ! grep -q "^E:" "$work/apt.log"; then
    cat "$work/apt.log"; fail "apt took an altered Packages file"
fi
grep -q "Hash Sum mismatch" "$work/apt.log" || { cat "$work/apt.log"; fail "apt refused the altered index, but not for its hash"; }
serve "$work/other-key"
forget_lists
if apt_state apt-get -q update > "$work/apt.log" 2>&1 && ! grep -q "^E:" "$work/apt.log"; then
    cat "$work/apt.log"; fail "apt took a repository signed with another key"
fi
grep -q "NO_PUBKEY\|not signed" "$work/apt.log" || { cat "$work/apt.log"; fail "apt refused the other key's repository, but not for its signature"; }

echo "pacman: the release into a root of its own, the rebuild as an upgrade, and refusals"
# Debian's pacman knows none of Arch's packages, so glibc and gcc-libs cannot be resolved:
# the dependencies are not checked (-dd); the signatures and checksums are.
proot=$work/pacman-root
mkdir -p "$proot/var/lib/pacman" "$work/pacman-keys"
{ printf '[options]\nArchitecture = x86_64\nSigLevel = Required\n\n'
  cat "$first/arch/stillclock.conf"; } > "$work/pacman.conf"
grep -qx "Server = file://$served/arch" "$work/pacman.conf" || fail "stillclock.conf does not name $served/arch"
pacman_key() { pacman-key --config "$work/pacman.conf" --gpgdir "$work/pacman-keys" "$@" > /dev/null 2>&1; }
pacman_key --init || fail "pacman-key --init failed"
pacman_key --add "$first/stillclock.asc" || fail "pacman-key cannot add the release's key"
pacman_key --lsign-key "$key" || fail "pacman-key cannot sign the release's key"
arch_pacman() {
    pacman --root "$proot" --dbpath "$proot/var/lib/pacman" --config "$work/pacman.conf" --gpgdir "$work/pacman-keys" \
        --cachedir "$work/pacman-cache" --noconfirm "$@"
}
installed_arch() { arch_pacman -Q stillclock | cut -d" " -f2; }
serve "$first"
arch_pacman -Sy -dd stillclock > "$work/pacman.log" 2>&1 || { cat "$work/pacman.log"; fail "pacman -S stillclock failed"; }
[ "$(installed_arch)" = "$version-$arch_release" ] || fail "pacman installed stillclock $(installed_arch)"
first_bytes "$proot/usr/bin/stillclock" || fail "the binary pacman installed does not write the stream"
serve "$rebuild"
arch_pacman -Syu -dd > "$work/pacman.log" 2>&1 || { cat "$work/pacman.log"; fail "pacman -Syu failed"; }
[ "$(installed_arch)" = "$version-$next_release" ] || fail "pacman -Syu left stillclock $(installed_arch)"
serve "$work/other-key"
# -yy: the database anew, whatever pacman holds.
if arch_pacman -Syy > "$work/pacman.log" 2>&1; then fail "pacman took a database signed with another key"; fi
grep -q "signature" "$work/pacman.log" || { cat "$work/pacman.log"; fail "pacman refused the other key's database, but not for its signature"; }

echo "dnf: the release into an install root, the rebuild as an upgrade, and refusals"
# The .repo file asks dnf to fail rather than skip a repository it cannot trust. Debian's
# dnf has no Fedora to take glibc and libstdc++ from: a repository of the test's
# own stands in for the system, with one package that provides what the RPM requires. The
# release's repository is taken as a user takes it, with its own .repo file, but for the
# key's path.
rpm_file=$first/rpm/packages/stillclock-$version-$rpm_release.x86_64.rpm
mkdir -p "$work/dnf-repos"
dnf_system_repo "$rpm_file" "$work/system-repo"
printf '[system]\nname=system\nbaseurl=file://%s\ngpgcheck=0\n' "$work/system-repo" > "$work/dnf-repos/system.repo"
# Only the key's path is this test's: the keyring package would put it at the path named.
sed "s|^gpgkey=.*|gpgkey=file://$first/stillclock.asc|" "$first/rpm/stillclock.repo" > "$work/dnf-repos/stillclock.repo"
grep -qx "baseurl=file://$served/rpm" "$work/dnf-repos/stillclock.repo" || fail "stillclock.repo does not name $served/rpm"
droot=$work/dnf-root
dnf_root() {
    rm -rf "$work/dnf-cache"
    dnf -y --installroot="$droot" --releasever=12 --setopt=reposdir="$work/dnf-repos" \
        --setopt=cachedir="$work/dnf-cache" --setopt=install_weak_deps=False "$@"
}
installed_rpm() { rpm --root "$droot" -q --qf '%{VERSION}-%{RELEASE}' stillclock 2>/dev/null; }
serve "$first"
dnf_root install stillclock > "$work/dnf.log" 2>&1 || { cat "$work/dnf.log"; fail "dnf install stillclock failed"; }
[ "$(installed_rpm)" = "$version-$rpm_release" ] || fail "dnf installed stillclock $(installed_rpm)"
first_bytes "$droot/usr/bin/stillclock" || fail "the binary dnf installed does not write the stream"
serve "$rebuild"
dnf_root upgrade > "$work/dnf.log" 2>&1 || { cat "$work/dnf.log"; fail "dnf upgrade failed"; }
[ "$(installed_rpm)" = "$version-$next_release" ] || fail "dnf upgrade left stillclock $(installed_rpm)"
serve "$work/other-key"
if dnf_root --repo stillclock makecache > "$work/dnf.log" 2>&1; then cat "$work/dnf.log"; fail "dnf took repository metadata signed with another key"; fi
grep -q "Bad GPG signature" "$work/dnf.log" || { cat "$work/dnf.log"; fail "dnf refused the other key's repository, but not for its signature"; }
echo "repositories: all passed"

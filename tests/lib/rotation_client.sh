#!/bin/sh
# Run inside a root, as its root, by the tests of a key's rotation: a user of FAMILY (apt,
# dnf, pacman) follows the releases served at /srv/n (signed by OLD), /srv/n1 (OLD and NEW)
# and /srv/n2 (NEW alone), each in turn at /srv/stillclock, from docs/releasing.md's first
# install, whose steps the caller took out of the docs into /drill (fetch.sh, check.sh,
# install.sh, recovery.sh), after /drill/setup.sh where the caller gives one.
#   through   N's first install, then only the family's upgrade at N+1 and at N+2
#   skipping  N's first install, then N+2 at once: the upgrade must stop as the docs say,
#             and take nothing (apt's update warns and keeps the lists it has; dnf's and
#             pacman's fail); then the docs' way back (N+2's keyring package, or for
#             pacman N+2's key), and an upgrade
# After each step /drill/STEP.keyring is the keyring that the family reads, and
# /drill/versions says "STEP KEYRING-VERSION STILLCLOCK-VERSION". Nothing the family says of
# the repository may be a warning, but where the docs say it stops.
# The user is root here and answers yes. dnf runs on Debian, which is no Fedora: the caller
# gives a repository of its own (/drill/system-repo) that provides what the RPM needs of the
# system (and --releasever=12, as Debian has no system-release). Debian's pacman knows none
# of Arch's packages: their dependencies are not checked (-dd); their signatures and
# checksums are, and the keyring's install script runs, once pacman-key finds the keyrings
# where Arch's does (Debian's looks in /usr/share/keyrings).
# usage: rotation_client.sh FAMILY through|skipping
set -eu
family=$1
fail() { echo "$family: $*" >&2; exit 1; }
# The user's commands as the user gives them, answering yes: wrappers first on PATH.
mkdir -p /drill/bin
PATH=/drill/bin:$PATH
# wrapper NAME COMMAND...: NAME runs COMMAND with the arguments given.
wrapper() {
    name=$1
    shift
    printf '#!/bin/sh\nexec %s "$@"\n' "$*" > "/drill/bin/$name"
    chmod +x "/drill/bin/$name"
}
command -v sudo > /dev/null || wrapper sudo
# What the caller has the machine be beforehand.
[ ! -f /drill/setup.sh ] || . /drill/setup.sh
case $family in
apt)
    echo 'APT::Get::Assume-Yes "true";' > /etc/apt/apt.conf.d/90answer-yes
    keyring=/usr/share/keyrings/stillclock-archive-keyring.gpg
    # Where apt has it (apt 3, Debian 13), --audit also says what its policy will one day
    # refuse: at N+1 above all, whose second signature is by a key the user lacks yet.
    audit=
    if apt-get -q --audit check > /dev/null 2>&1; then audit=--audit; fi
    upgrade() { apt-get -q $audit update && apt-get -q upgrade; }
    versions() { for package in stillclock-archive-keyring stillclock; do dpkg-query -W -f '${Version} ' "$package"; done; }
    # apt keeps the lists it has and warns: the repository is not updated. Debian 12's
    # gpgv names the key's ID, Debian 13's sqv its fingerprint.
    stopped="^W: .*file:/srv/stillclock/apt stable InRelease"
    why="NO_PUBKEY [0-9A-F]{16}|Missing key [0-9A-F]{40}"
    warnings() { grep -E '^(W|E|N|Audit):' "$1" | grep -F srv/stillclock || true; } ;;
dnf)
    wrapper dnf /usr/bin/dnf -y --releasever=12 --setopt=install_weak_deps=False
    mkdir -p /etc/yum.repos.d
    printf '[system]\nname=system\nbaseurl=file:///drill/system-repo\ngpgcheck=0\n' > /etc/yum.repos.d/system.repo
    keyring=/etc/pki/rpm-gpg/RPM-GPG-KEY-stillclock
    upgrade() { dnf upgrade --refresh; }
    versions() { for package in stillclock-keyring stillclock; do rpm -q --qf '%{VERSION}-%{RELEASE} ' "$package"; done; }
    stopped="repomd\.xml GPG signature verification error: Bad GPG signature"
    why="Error: Failed to download metadata for repo 'stillclock'"
    warnings() { grep -iE '^(warning|error)' "$1" || true; } ;;
pacman)
    wrapper pacman /usr/bin/pacman --noconfirm -dd
    # The machine as Arch has it: pacman's own keyring made, and pacman-key reading the
    # keyrings where Arch's does (Debian's reads /usr/share/keyrings instead).
    pacman-key --init > /drill/pacman-key.log 2>&1 || { cat /drill/pacman-key.log; fail "pacman-key --init failed"; }
    for file in stillclock.gpg stillclock-trusted stillclock-revoked; do
        ln -s "/usr/share/pacman/keyrings/$file" "/usr/share/keyrings/$file"
    done
    keyring=/usr/share/pacman/keyrings/stillclock.gpg
    upgrade() { pacman -Syu; }
    versions() { for package in stillclock-keyring stillclock; do /usr/bin/pacman -Q "$package" 2>/dev/null | awk '{ printf "%s ", $2 }'; done; }
    stopped="failed to synchronize all databases \(invalid or corrupted database \(PGP signature\)\)"
    why='error: stillclock: key "[0-9A-F]{40}" is unknown'
    warnings() { grep -iE '^(warning|error)' "$1" || true; } ;;
esac
serve() { ln -sfn "/srv/$1" /srv/stillclock; }
noted() {
    cp "$keyring" "/drill/$1.keyring"
    echo "$1 $(versions)" >> /drill/versions
}
# logged STEP COMMAND...: COMMAND, its output in /drill/STEP.log, where it must fail or warn
# of nothing.
logged() {
    log=/drill/$1.log what=$1
    shift
    "$@" > "$log" 2>&1 || { tail -n 20 "$log"; fail "$what fails"; }
    [ -z "$(warnings "$log")" ] || { warnings "$log"; fail "$what warns"; }
}
fetched() {
    rm -rf /tmp/fetched && mkdir /tmp/fetched && cd /tmp/fetched
    URL=file:///srv/stillclock sh -eu /drill/fetch.sh > "/drill/$1-fetch.log" 2>&1 || { cat "/drill/$1-fetch.log"; fail "the documented fetch fails"; }
    { sh /drill/check.sh && sha256sum -c --ignore-missing --quiet SHA256SUMS; } > "/drill/$1-check.log" 2>&1 ||
        { cat "/drill/$1-check.log"; fail "the documented check of the release fails"; }
}
: > /drill/versions
serve n
fetched n
logged first-install sh -eu /drill/install.sh
cd /
noted n
case $2 in
through)
    for step in n1 n2; do
        serve "$step"
        logged "$step-upgrade" upgrade
        noted "$step"
    done ;;
skipping)
    serve n2
    if upgrade > /drill/skipped.log 2>&1 && [ "$family" != apt ]; then
        cat /drill/skipped.log; fail "the upgrade at N+2 without N+1 went through"
    fi
    grep -qE "$stopped" /drill/skipped.log && grep -qE "$why" /drill/skipped.log ||
        { cat /drill/skipped.log; fail "the upgrade at N+2 without N+1 does not stop as the docs say"; }
    noted skipped
    fetched n2
    logged recovery sh -eu /drill/recovery.sh
    cd /
    logged n2-upgrade upgrade
    noted n2 ;;
esac

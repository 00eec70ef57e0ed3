#!/bin/sh
# The release tests' shared folder (SHARED), which the setup section makes before every other
# section and the machine section, which runs last, removes; and the machine's packages and
# architectures, recorded before and compared after: no build may change them (the sysroots
# are unpacked, never installed).
# usage: machine_test.sh SHARED SECTION...
suite=release
shared=$(realpath -m "$1")
shift
. "$(dirname "$0")/../lib/release_setup.sh"

# The machine's packages and architectures, which no build may change (the sysroots are
# unpacked, never installed). The distributions test installs and purges stillclock meanwhile.
machine_packages() {
    dpkg --print-foreign-architectures
    dpkg-query -W -f '${Package}:${Architecture} ${Version} ${Status}\n' | grep -v '^stillclock' | sort
}

setup() {
echo "the sections' shared folder, and the machine's packages before them"
rm -rf "$shared"
mkdir -p "$shared"
# The releases' signing key is made in it.
mkdir -m 700 "$shared/gnupg"
# Beside the shared folder, which the last section removes: a repeat of that section (ctest
# --repeat runs each test again at once) compares with it again.
machine_packages > "$shared.machine-before"
}

machine() {
echo "the machine's packages and architectures are as they were"
machine_packages | diff -u "$shared.machine-before" - || fail "the machine's packages or architectures changed"
rm -rf "$shared"
}

for section in "$@"; do
    "$section"
done

#!/bin/sh
# Installs the build into a temporary prefix and checks what lands there: the binary, a man
# page that man can read, with the version in its footer, the licence, the changelog and the
# third-party notices.
# usage: install_test.sh BUILD_DIR VERSION
set -eu
build=$1 version=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/stillclock" || { echo "no executable bin/stillclock"; exit 1; }
cmp "$prefix/bin/stillclock" "$build/stillclock"
# The notices go wherever the build wrote them (a static build, whose libraries dpkg knows).
for doc in LICENSE CHANGELOG.md $( [ -e "$build/THIRD-PARTY-NOTICES" ] && echo THIRD-PARTY-NOTICES ); do
    test -s "$prefix/share/doc/stillclock/$doc" || { echo "no share/doc/stillclock/$doc"; exit 1; }
done
page=$(MANWIDTH=80 man -l "$prefix/share/man/man1/stillclock.1.gz" 2>&1)
for expected in "stillclock - known-good i3bar status stream" "EXIT STATUS" "exit status 101" \
    "SIGPIPE is ignored" "status_command stillclock" "EAGAIN" "stillclock $version"; do
    printf '%s\n' "$page" | tr -s ' \n' '  ' | sed 's/—/-/; s/ -- / - /' | grep -qF "$expected" ||
        { echo "the man page lacks: $expected"; printf '%s\n' "$page"; exit 1; }
done
printf '%s\n' "$page" | tail -n 1 | grep -q "^stillclock $version " ||
    { echo "the footer does not read stillclock $version"; printf '%s\n' "$page" | tail -n 1; exit 1; }
echo "installed bin/stillclock, share/man/man1/stillclock.1.gz (stillclock $version) and the docs"

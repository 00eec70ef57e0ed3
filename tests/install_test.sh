#!/bin/sh
# Installs the build into a temporary prefix and checks what lands there: the binary and a
# man page that man can read.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/stillclock" || { echo "no executable bin/stillclock"; exit 1; }
cmp "$prefix/bin/stillclock" "$build/stillclock"
page=$(MANWIDTH=80 man -l "$prefix/share/man/man1/stillclock.1" 2>&1)
for expected in "stillclock - known-good i3bar status stream" "EXIT STATUS" "exit status 101" \
    "SIGPIPE is ignored" "status_command stillclock"; do
    printf '%s\n' "$page" | tr -s ' \n' '  ' | sed 's/—/-/' | grep -qF "$expected" ||
        { echo "the man page lacks: $expected"; printf '%s\n' "$page"; exit 1; }
done
echo "installed bin/stillclock and share/man/man1/stillclock.1"

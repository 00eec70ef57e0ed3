#!/bin/sh
# A signed release of HEAD for this machine's architecture, served at URL, and its rebuild
# against a newer glibc at the next revision (tests/lib/rebuild.sh), published into it, in
# OUT/first and OUT/rebuild (the rebuild's glibc in OUT/rebuild.glibc), signed with a key of
# GNUPGHOME's own: what the fresh-machine test installs and upgrades with apt; and copies of
# the first signed with another key and with an index altered (OUT/other-key, OUT/altered),
# which apt must refuse. Runs in the build root.
# usage: fresh_releases.sh OUT URL
set -eu
cd "$(dirname "$0")/../.."
out=$1 url=$2
work=$(mktemp -d)
trap 'gpgconf --kill all 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "fresh-releases: $*" >&2; exit 1; }
. tests/lib/rebuild.sh
key=$(test_signing_key)
# The clones take this checkout's sysroots and C library sources, kept or fetched here.
export STILLCLOCK_SYSROOT_CACHE="${STILLCLOCK_SYSROOT_CACHE:-$PWD/build/sysroots}"
export STILLCLOCK_SOURCE_CACHE="${STILLCLOCK_SOURCE_CACHE:-$PWD/build/sources}"
git clone -q . "$work/first"
release_clone "$work/first" "$out/first" "$key" "$url"
release_rebuild "$out/first" "$out/rebuild" "$key" "$url"
signed_by_someone_else "$out/first" "$out/other-key"
altered_index "$out/first" "$out/altered"

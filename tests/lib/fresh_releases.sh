#!/bin/sh
# The releases that the fresh-machine test's apt users follow, for this machine's
# architecture, served at URL, as a key's rotation has them (tests/lib/rotation.sh), each
# from a commit of its own an hour after the one before: OUT/n, a release of HEAD signed by
# the key old; OUT/n1, its rebuild against a newer glibc at the next revision
# (tests/lib/rebuild.sh), published into it and signed by old and new (the rebuild's glibc
# in OUT/n1.glibc); OUT/n2, a release of the rebuild's tree an hour on, signed by new alone;
# OUT/keys, "OLD NEW". And copies of OUT/n2 signed with another key and with an index
# altered (OUT/other-key, OUT/altered), which apt must refuse. Runs in the build root.
# usage: fresh_releases.sh OUT URL
set -eu
cd "$(dirname "$0")/../.."
out=$1 url=$2
work=$(mktemp -d)
trap 'gpgconf --kill all 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "fresh-releases: $*" >&2; exit 1; }
. tests/lib/rebuild.sh
. tests/lib/rotation.sh
# Each release is dated by its own commit, whatever time make's caller gave its files.
unset SOURCE_DATE_EPOCH
old=$(rotation_key old) new=$(rotation_key new)
# The clones take this checkout's sysroots and C library sources, kept or fetched here.
export STILLCLOCK_SYSROOT_CACHE="${STILLCLOCK_SYSROOT_CACHE:-$PWD/build/sysroots}"
export STILLCLOCK_SOURCE_CACHE="${STILLCLOCK_SOURCE_CACHE:-$PWD/build/sources}"
later_clone . "$work/n" 1
release_clone "$work/n" "$out/n" "$old" "$url"
# The rebuild's commits are dated in the past too, as apt takes no Release dated later than
# now.
at=$(rotation_time 2)
GIT_COMMITTER_DATE="@$at" GIT_AUTHOR_DATE="@$at" rebuild_from=$work/n release_rebuild "$out/n" "$out/n1" "$old $new" "$url"
later_clone "$work/rebuild" "$work/n2" 3
STILLCLOCK_APT_SOURCES=$work/newer-glibc.sources release_clone "$work/n2" "$out/n2" "$new" "$url" \
    STILLCLOCK_SYSROOT_CACHE="$work/rebuild-sysroots" STILLCLOCK_SOURCE_CACHE="$work/rebuild-sources"
echo "$old $new" > "$out/keys"
signed_by_someone_else "$out/n2" "$out/other-key"
altered_index "$out/n2" "$out/altered"

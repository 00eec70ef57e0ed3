#!/bin/sh
# The SHA-256 of each architecture's stripped binary, "PRESET SHA256" a line, each stripped
# with its own tree's strip (in the build root, where the cross binutils are).
# usage: stripped_sums.sh PRESET...
set -eu
cd "$(dirname "$0")/.."
stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
for preset in "$@"; do
    strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "build/$preset/CMakeCache.txt")
    "$strip" -o "$stripped" "build/$preset/stillclock"
    echo "$preset $(sha256sum < "$stripped" | cut -d' ' -f1)"
done

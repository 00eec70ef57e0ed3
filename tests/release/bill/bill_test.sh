#!/bin/sh
# Every static tree's bill of materials (stillclock.cdx.json): valid CycloneDX 1.5, checked
# offline by the CycloneDX project's own JavaScript library under Debian's nodejs, every purl
# parsing as a package URL, and its glibc the pin's, by the purl that scanners look up. The
# library, at the versions below, is fetched with npm once into the user's cache; where npm
# cannot reach its registry within a minute and nothing is kept, the test says so and skips
# (exit status 77, which ctest shows as Skipped).
# usage: bill_test.sh SOURCE_DIR
set -eu
cd "$1"
fail() { echo "bill: $*" >&2; exit 1; }
. tests/lib/namespaces.sh
LIBRARY="@cyclonedx/cyclonedx-library@7.1.0 packageurl-js@2.0.1 spdx-expression-parse@4.0.0 ajv@8.17.1 ajv-formats@3.0.1 ajv-formats-draft2019@1.6.1"
command -v node >/dev/null && command -v npm >/dev/null || fail "no nodejs and npm (the build root holds them)"
cache=${XDG_CACHE_HOME:-$HOME/.cache}/stillclock/cyclonedx-library-$(echo "$LIBRARY" | sha256sum | cut -c1-12)
if [ ! -s "$cache/.whole" ]; then
    rm -rf "$cache.partial"
    mkdir -p "$cache.partial"
    # shellcheck disable=SC2086 # the packages are words
    # npm retries an unreachable registry for minutes: one try, each fetch 20 s at most.
    if ! (cd "$cache.partial" && timeout 60 npm install --no-audit --no-fund --omit=optional --ignore-scripts \
        --fetch-retries=0 --fetch-timeout=20000 $LIBRARY) >"$cache.partial.log" 2>&1; then
        tail -n 5 "$cache.partial.log"
        echo "bill: skipped: npm cannot fetch the CycloneDX library ($LIBRARY) within a minute"
        exit 77
    fi
    echo "$LIBRARY" > "$cache.partial/.whole"
    rm -rf "$cache" && mv "$cache.partial" "$cache" && rm -f "$cache.partial.log"
fi

glibc=$(python3 -m tools pin glibc)
bills=""
for preset in $(python3 -m tools architectures preset); do
    bill=build/$preset/stillclock.cdx.json
    [ -s "$bill" ] || fail "build/$preset has no stillclock.cdx.json"
    bills="$bills $bill"
    # The glibc component that scanners match Debian's advisories by.
    purl="pkg:deb/debian/glibc@$(echo "$glibc" | sed 's/+/%2B/g')?arch=source&distro=debian-12"
    grep -qF "\"purl\": \"$purl\"" "$bill" || fail "$bill does not name the pin's glibc as $purl"
    grep -qF '"type": "operating-system"' "$bill" || fail "$bill names no operating system"
done
# Offline: the library reads its schemas from its own package.
# shellcheck disable=SC2086 # the bills are words
in_namespaces --net env NODE_PATH="$cache/node_modules" node tests/release/bill/validate.js $bills || fail "a bill of materials is not valid"
echo "bill: all passed"

#!/bin/sh
# make check's test run: every preset's suite, then the release's tests (the release test
# preset: the packages, the archives, make install and release, the configures a packager
# meets, and the distributions' own builds), which read every preset's tree. One failure
# hides nothing: every suite runs, ctest names each test that failed at the end of its
# suite, and the run ends with a summary that names each suite that failed, and fails if
# any did.
# TEST_JOBS (make check passes JOBS, else the cores this run may use) is what the release's
# tests may run at once: they build. The presets' suites run four times as many: their tests
# spend nearly all their time waiting for the program's seconds (a suite takes a few seconds
# of CPU in a minute), and they tell a late program from one starved of a CPU.
# After each suite, what it skipped, and why, as the tests said it (ctest's summary names the
# skipped tests, not their reasons).
# usage: check_all.sh PRESET...
cd "$(dirname "$0")/.."

# skip_reasons PRESET: each reason its last run gave for a skip, with how many times.
skip_reasons() {
    tree=$(python3 -c 'import json, sys; presets = json.load(open("CMakePresets.json"))
test = next(p for p in presets["testPresets"] if p["name"] == sys.argv[1])
print(test["configurePreset"])' "$1")
    log=build/$tree/Testing/Temporary/LastTest.log
    [ -f "$log" ] || return 0
    grep -hE "^test_[a-z0-9_]+ \(.*\) \.\.\. skipped |^[a-z-]+: skipped: " "$log" |
        sed -e 's/^test_.* \.\.\. skipped //' -e 's/^[a-z-]*: skipped: //' | sort | uniq -c |
        sed "s/^ *\([0-9]*\) \(.*\)/  $1 skipped \1: \2/"
}

jobs=${TEST_JOBS:-$(nproc)}
failed=""
for preset in "$@" release; do
    at_once=$((jobs * 4))
    [ "$preset" != release ] || at_once=$jobs
    ctest --preset "$preset" --parallel "$at_once" || failed="$failed
  the $preset preset's tests (ctest --preset $preset)"
    skip_reasons "$preset"
done
if [ -n "$failed" ]; then
    echo "make check failed in:$failed" >&2
    exit 1
fi
echo "make check: every test passed"

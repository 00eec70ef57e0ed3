#!/bin/sh
# make check's test run: every preset's suite, then the release's tests (the release test
# preset: the packages, the archives, make install and release, the configures a packager
# meets, and the distributions' own builds), which read every preset's tree. One failure
# hides nothing: every suite runs, ctest names each test that failed at the end of its
# suite, and the run ends with a summary that names each suite that failed, and fails if
# any did.
# Each suite runs as many tests at once as TEST_JOBS says (make check passes JOBS), else as
# many as the cores this run may use: the process tests time the program, and more runs than
# cores would starve it and the test that reads it.
# usage: check_all.sh PRESET...
cd "$(dirname "$0")/.."
jobs=${TEST_JOBS:-$(nproc)}
failed=""
for preset in "$@" release; do
    ctest --preset "$preset" --parallel "$jobs" || failed="$failed
  the $preset preset's tests (ctest --preset $preset)"
done
if [ -n "$failed" ]; then
    echo "make check failed in:$failed" >&2
    exit 1
fi
echo "make check: every test passed"

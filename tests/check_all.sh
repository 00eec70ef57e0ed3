#!/bin/sh
# make check's test run: every preset's suite, then the packaging test with the distributions
# test beside it (both spend most of their time waiting on tests; the second's output follows
# the first's). One failure hides nothing: every suite runs, and the run ends with a summary
# that names each one that failed, and fails if any did.
# Each suite runs as many tests at once as TEST_JOBS says (make check passes JOBS), else as
# many as the cores this run may use: the process tests time the program, and more runs than
# cores would starve it and the test that reads it.
# usage: check_all.sh PRESET...
cd "$(dirname "$0")/.."
jobs=${TEST_JOBS:-$(nproc)}
failed=""
for preset in "$@"; do
    ctest --preset "$preset" --parallel "$jobs" || failed="$failed
  the $preset preset's tests (ctest --preset $preset)"
done
sh tests/distributions_test.sh > build/distributions_test.log 2>&1 & distributions=$!
sh tests/packaging_test.sh || failed="$failed
  the packaging test (sh tests/packaging_test.sh)"
wait "$distributions" || failed="$failed
  the distributions test (sh tests/distributions_test.sh)"
cat build/distributions_test.log
if [ -n "$failed" ]; then
    echo "make check failed in:$failed" >&2
    exit 1
fi
echo "make check: every test passed"

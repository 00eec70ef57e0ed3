#!/bin/sh
# The test runners themselves: make check's run (tools/check-all) names every suite that
# failed and fails, whatever comes after it; the fresh-machine comparison of binaries
# (same_binaries, tests/lib/fresh_root.sh) fails on lists that differ and on lists that compare
# nothing. A ctest of the test's own stands in for the suites.
# usage: runners_test.sh SOURCE_DIR
set -eu
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "runners: $*" >&2; failures=$((failures + 1)); }

echo "check-all: every failed suite named, and the run failed"
mkdir "$work/bin"
cat > "$work/bin/ctest" <<'FAKE'
#!/bin/sh
# ctest --preset NAME --parallel N: the presets in FAKE_FAILING fail.
echo "$2" >> "$FAKE_RAN"
case " $FAKE_FAILING " in *" $2 "*) exit 8 ;; esac
FAKE
chmod +x "$work/bin/ctest"
# The presets that fail, and those the run must name.
while IFS=';' read -r failing named; do
    status=0
    PATH=$work/bin:$PATH FAKE_RAN=$work/ran FAKE_FAILING=$failing TEST_JOBS=1 \
        sh "$source_dir/tools/check-all" one two three > "$work/out" 2>&1 || status=$?
    [ "$(tr '\n' ' ' < "$work/ran")" = "one two three release " ] ||
        fail "failing '$failing': ran $(cat "$work/ran")"
    rm -f "$work/ran"
    if [ -z "$named" ]; then
        [ "$status" -eq 0 ] || fail "nothing failing, the run failed: $(cat "$work/out")"
        continue
    fi
    [ "$status" -ne 0 ] || fail "failing '$failing': the run passed"
    for preset in $named; do
        grep -qxF "  the $preset preset's tests (ctest --preset $preset)" "$work/out" ||
            fail "failing '$failing': $preset is not named: $(cat "$work/out")"
    done
done <<'CASES'
;
two;two
one three;one three
release;release
CASES

echo "check-all: a suite whose tree holds no tests (its build failed) fails, named"
# The real ctest and the project's presets, over trees that a failed build left empty.
mkdir -p "$work/checkout/tools" "$work/checkout/build/native"
cp "$source_dir/CMakePresets.json" "$work/checkout/"
cp "$source_dir/tools/check-all" "$work/checkout/tools/"
status=0
(cd "$work/checkout" && TEST_JOBS=1 sh tools/check-all native) > "$work/out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "a suite with no tests passed: $(cat "$work/out")"
for preset in native release; do
    grep -qxF "  the $preset preset's tests (ctest --preset $preset)" "$work/out" ||
        fail "the empty $preset suite is not named: $(cat "$work/out")"
done

echo "same_binaries: the same binaries pass; others, and lists that compare nothing, fail"
name=runners
. "$source_dir/tests/lib/fresh_root.sh"
sum() { printf '%064d' "$1"; }
printf 'native %s\naarch64 %s\n' "$(sum 1)" "$(sum 2)" > "$work/here"
cp "$work/here" "$work/same"
printf 'native %s\naarch64 %s\n' "$(sum 1)" "$(sum 3)" > "$work/other"
printf 'native %s\n' "$(sum 1)" > "$work/short"
: > "$work/empty"
# The list built there, and whether it is the one built here.
while read -r there same; do
    if same_binaries "$work/here" "$work/$there" 2 2>"$work/said"; then found=yes; else found=no; fi
    [ "$found" = "$same" ] || fail "$there: same_binaries says $found: $(cat "$work/said")"
done <<'CASES'
same yes
other no
short no
empty no
CASES
if same_binaries "$work/empty" "$work/empty" 2 2>/dev/null; then fail "two empty lists compared as the same"; fi

[ "$failures" -eq 0 ] || exit 1
echo "runners: all passed"

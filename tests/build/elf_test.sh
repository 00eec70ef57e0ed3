#!/bin/sh
# Reads the ELF headers of the binary: one static executable (position-independent where the
# toolchain can link it so), or for distributions a dynamic position-independent one bound
# at load time, with RELRO and a stack that cannot execute, and small once stripped; and its
# code, for the hardening that the flags promise: a stack canary and a fortified call in our
# own functions, and a branch target mark at main where the machine has one.
# usage: elf_test.sh BINARY STRIP OBJDUMP MAX_STRIPPED_BYTES static-pie|static|dynamic PACKED_RELOCATIONS(1|0)
set -eu
binary=$1 strip=$2 objdump=$3 budget=$4 kind=$5 packed=$6
fail() { echo "$binary: $*"; exit 1; }

headers=$(readelf -hW "$binary")
segments=$(readelf -lW "$binary")
dynamic=$(readelf -dW "$binary")

if [ "$kind" = dynamic ]; then
    printf '%s\n' "$segments" | grep -q ' INTERP ' || fail "has no interpreter"
    printf '%s\n' "$dynamic" | grep -q '(NEEDED) .*libc\.so' || fail "does not load the C library"
else
    printf '%s\n' "$segments" | grep -q ' INTERP ' && fail "has an interpreter"
    printf '%s\n' "$dynamic" | grep -q '(NEEDED)' && fail "needs shared libraries"
fi
printf '%s\n' "$segments" | grep -q ' GNU_RELRO ' || fail "no GNU_RELRO segment"
if [ "$kind" != static ]; then
    printf '%s\n' "$headers" | grep -q 'Type: *DYN (Position-Independent Executable file)' ||
        fail "not position-independent"
    printf '%s\n' "$dynamic" | grep -Eq '\(FLAGS\) .*BIND_NOW|\(FLAGS_1\) .*NOW' || fail "not BIND_NOW"
else
    printf '%s\n' "$headers" | grep -q 'Type: *EXEC (Executable file)' || fail "not a plain executable"
    printf '%s\n' "$dynamic" | grep -q 'There is no dynamic section' || fail "has a dynamic section"
fi
if [ "$packed" = 1 ]; then
    printf '%s\n' "$dynamic" | grep -q '(RELR)' || fail "relocations not packed as DT_RELR"
fi
stack=$(printf '%s\n' "$segments" | grep ' GNU_STACK ') || fail "no GNU_STACK segment"
printf '%s\n' "$stack" | grep -Eq ' RW +0x' || fail "stack segment is not plain RW: $stack"

# The code of some of our own functions, each headed by its name.
own_code=$("$objdump" -d -C --no-show-raw-insn "$binary" | awk '
    /^[0-9a-f]+ <(main|prepare_process\(\)|fail_output\(fatal_error const&\)|watch_click_input\(\))>:$/ { on = 1; print; next }
    /^[0-9a-f]+ </ { on = 0 }
    on')
printf '%s\n' "$own_code" | grep -Eq '<__stack_chk_fail(@[A-Za-z0-9_.]+)?>' || fail "no stack canary in our functions (-fstack-protector-strong)"
printf '%s\n' "$own_code" | grep -Eq '<__[a-z0-9_]+_chk(@[A-Za-z0-9_.]+)?>' || fail "no fortified call in our functions (_FORTIFY_SOURCE)"
first_of_main=$(printf '%s\n' "$own_code" | awk '/<main>:$/ { getline; print $2; exit }')
case $(printf '%s\n' "$headers" | sed -n 's/^ *Machine: *//p') in
    *X86-64*) mark=endbr64 ;;
    *80386*) mark=endbr32 ;;
    AArch64) mark=paciasp ;;
    *) mark="" ;;
esac
if [ -n "$mark" ] && [ "$first_of_main" != "$mark" ]; then
    fail "main begins with $first_of_main, not $mark (-fcf-protection, -mbranch-protection)"
fi

stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
"$strip" -o "$stripped" "$binary"
size=$(wc -c < "$stripped")
[ "$size" -le "$budget" ] || fail "stripped size $size bytes is over $budget"
echo "$kind, RELRO, RW stack, canary, fortified${mark:+, $mark}; stripped $size bytes"

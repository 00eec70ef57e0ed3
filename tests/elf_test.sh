#!/bin/sh
# Reads the ELF headers of the release binary: one static executable (position-independent
# where the toolchain can link it so) with RELRO and a stack that cannot execute, and small
# once stripped.
# usage: elf_test.sh BINARY STRIP MAX_STRIPPED_BYTES static-pie|static PACKED_RELOCATIONS(1|0)
set -eu
binary=$1 strip=$2 budget=$3 kind=$4 packed=$5
fail() { echo "$binary: $*"; exit 1; }

headers=$(readelf -hW "$binary")
segments=$(readelf -lW "$binary")
dynamic=$(readelf -dW "$binary")

printf '%s\n' "$segments" | grep -q ' INTERP ' && fail "has an interpreter"
printf '%s\n' "$dynamic" | grep -q '(NEEDED)' && fail "needs shared libraries"
printf '%s\n' "$segments" | grep -q ' GNU_RELRO ' || fail "no GNU_RELRO segment"
if [ "$kind" = static-pie ]; then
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

stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
"$strip" -o "$stripped" "$binary"
size=$(wc -c < "$stripped")
[ "$size" -le "$budget" ] || fail "stripped size $size bytes is over $budget"
echo "$kind, no interpreter, no shared libraries, RELRO, RW stack; stripped $size bytes"

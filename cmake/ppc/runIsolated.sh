#!/bin/bash
# Runs every case of a big-endian test program in a process of its own under the emulator.
# usage: runIsolated.sh qemu-ppc sysroot program
set -u
qemu=$1 sysroot=$2 prog=$3
cases=$("$qemu" -L "$sysroot" "$prog" --gtest_list_tests | awk '/^[^ ]/ {s=$1} /^  / {print s $1}')
[ -n "$cases" ] || { echo "runIsolated: no cases in $prog"; exit 1; }
rc=0
for c in $cases; do
  if ! out=$("$qemu" -L "$sysroot" "$prog" --gtest_filter="$c" 2>&1); then
    echo "$out"
    rc=1
  fi
  echo "$c: $(echo "$out" | grep -E '^\[  (PASSED|FAILED|SKIPPED) ' | head -1)"
done
exit $rc

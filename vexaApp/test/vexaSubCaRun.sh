#!/bin/bash
# Runs a pyepics script against the subroutine test IOC: ports of its own, the IOC in the
# background, a bounded run, and the IOC always stopped.
# usage: vexaSubCaRun.sh vexaSubCaIoc testdir script.py
set -u
ioc=$1
dir=$2
script=$3
. "$(dirname "$0")/../../tests/testPorts.sh"
vexa_ca_env || exit 1
work=$(mktemp -d)
export VEXA_SUB_TEST_DIR=$dir VEXA_SUB_IOC_LOG=$work/ioc.log

pid=
trap 'vexa_end $pid; rm -rf "$work"' EXIT
"$ioc" "$dir/vexaSubCa.cmd" </dev/null >"$VEXA_SUB_IOC_LOG" 2>&1 &
pid=$!

timeout 90 /usr/bin/python3 "$script"
rc=$?
if [ $rc -ne 0 ]; then
  echo "---- IOC output ----"
  cat "$VEXA_SUB_IOC_LOG"
fi
exit $rc

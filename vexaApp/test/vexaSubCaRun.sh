#!/bin/bash
# Runs a pyepics script against the subroutine test IOC: ports of its own, the IOC in the
# background, a bounded run, and the IOC always stopped.
# usage: vexaSubCaRun.sh vexaSubCaIoc testdir script.py
set -u
ioc=$1
dir=$2
script=$3
port=$(( 30000 + ($$ % 15000) * 2 ))
work=$(mktemp -d)
export EPICS_CAS_SERVER_PORT=$port EPICS_CAS_BEACON_PORT=$((port + 1))
export EPICS_CAS_INTF_ADDR_LIST=127.0.0.1 EPICS_CAS_AUTO_BEACON_ADDR_LIST=NO
export EPICS_CAS_BEACON_ADDR_LIST=127.0.0.1
export EPICS_CA_AUTO_ADDR_LIST=NO EPICS_CA_ADDR_LIST=127.0.0.1:$port
export EPICS_CA_SERVER_PORT=$port EPICS_CA_REPEATER_PORT=$((port + 1))
export VEXA_SUB_TEST_DIR=$dir VEXA_SUB_IOC_LOG=$work/ioc.log

"$ioc" "$dir/vexaSubCa.cmd" </dev/null >"$VEXA_SUB_IOC_LOG" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; sleep 0.2; kill -9 $pid 2>/dev/null; rm -rf "$work"' EXIT

timeout 90 /usr/bin/python3 "$script"
rc=$?
if [ $rc -ne 0 ]; then
  echo "---- IOC output ----"
  cat "$VEXA_SUB_IOC_LOG"
fi
exit $rc

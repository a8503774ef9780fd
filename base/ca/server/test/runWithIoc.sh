#!/bin/bash
# Runs one pyepics test script against the test IOC: picks a port pair of its own (tests run
# side by side), starts the IOC in the background, runs the script with a bounded time, and
# always stops the IOC (whose pid the script may change when it restarts it).
# usage: runWithIoc.sh caTestIoc testdir script.py
set -u
ioc=$1
dir=$2
script=$3
. "$(dirname "$0")/../../../../tests/testPorts.sh"
vexa_ca_env || exit 1
work=$(mktemp -d)
export CAS_TEST_DIR=$dir CAS_IOC=$ioc CAS_IOC_PIDFILE=$work/ioc.pid CAS_IOC_LOG=$work/ioc.log
export PYTHONPATH=$dir${PYTHONPATH:+:$PYTHONPATH}

stop_ioc() {
  [ -s "$CAS_IOC_PIDFILE" ] && vexa_end "$(cat "$CAS_IOC_PIDFILE")"
  rm -rf "$work"
}
trap stop_ioc EXIT

"$ioc" "$dir/st.cmd" </dev/null >"$CAS_IOC_LOG" 2>&1 &
echo $! >"$CAS_IOC_PIDFILE"

timeout 150 /usr/bin/python3 "$script"
rc=$?
if [ $rc -ne 0 ]; then
  echo "---- IOC output ----"
  cat "$CAS_IOC_LOG"
fi
exit $rc

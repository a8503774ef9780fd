#!/bin/bash
# Runs one pyepics script against the test IOC and a simulated controller: picks a CA port
# pair and a controller address of its own (tests run side by side), starts both in the
# background, and always stops them.
# usage: runWithSim.sh etherPSCCaIoc pscSim testdir dbfile script.py
set -u
ioc=$1
sim=$2
dir=$3
db=$4
script=$5
. "$(dirname "$0")/../../../tests/testPorts.sh"
vexa_ca_env || exit 1
work=$(mktemp -d)
export PSC_IP=127.78.$(( $$ / 250 % 250 + 1 )).$(( $$ % 250 + 2 )) PSC_DB=$db

ioc_pid=
sim_pid=
stop_all() {
  vexa_end $sim_pid $ioc_pid # the script may have stopped the simulator
  rm -rf "$work"
}
trap stop_all EXIT

"$sim" "$PSC_IP" >"$work/sim.log" 2>&1 &
sim_pid=$!
"$ioc" "$dir/st.cmd" </dev/null >"$work/ioc.log" 2>&1 &
ioc_pid=$!
export PSC_SIM_PID=$sim_pid

timeout 120 /usr/bin/python3 "$script"
rc=$?
if [ $rc -ne 0 ]; then
  echo "---- simulator output ----"
  cat "$work/sim.log"
  echo "---- IOC output ----"
  cat "$work/ioc.log"
fi
exit $rc

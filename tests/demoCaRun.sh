#!/bin/bash
# Starts the demo IOC as ./run does (its start-up script in iocBoot/demo) on ports of its own,
# with standard input held open, runs a Channel Access client script against it, then ends
# the IOC by closing its input.
# The demo's supply is a simulated controller (pscSim) on an address of its own.
# The script finds the IOC's output in $DEMO_IOC_LOG and the simulator's process in
# $DEMO_SIM_PID.
# usage: demoCaRun.sh vexaSoft dbd-dir top script.py pscSim
set -u
ioc=$1
dbddir=$2
top=$3
script=$4
sim=$5
. "$(dirname "$0")/testPorts.sh"
vexa_ca_env || exit 1
work=$(mktemp -d)
export VEXA_DBD_DIR=$dbddir VEXA_TOP=$top
export PSC_IP=127.76.$(( $$ / 250 % 250 + 1 )).$(( $$ % 250 + 2 ))
unset TOP

pid=
sim_pid=
stop_ioc() {
  exec 3>&-
  for _ in $(seq 50); do vexa_running $pid || break; sleep 0.1; done
  vexa_end $pid $sim_pid # a script may have stopped the simulator
  rm -rf "$work"
}
trap stop_ioc EXIT

"$sim" "$PSC_IP" >/dev/null 2>&1 &
sim_pid=$!

mkfifo "$work/in"
(cd "$top/iocBoot/demo" && exec "$ioc" st.cmd <"$work/in" >"$work/ioc.log" 2>&1) &
pid=$!
# Opened for reading too, so that an IOC that never opens its end cannot hang the test here.
exec 3<>"$work/in"

DEMO_IOC_LOG=$work/ioc.log DEMO_SIM_PID=$sim_pid timeout 60 /usr/bin/python3 "$script"
rc=$?
if [ $rc -ne 0 ]; then
  echo "---- IOC output ----"
  cat "$work/ioc.log"
fi
exit $rc

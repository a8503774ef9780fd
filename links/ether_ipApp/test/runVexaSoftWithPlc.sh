#!/bin/bash
# Runs vexaSoft with the start-up script beside this file against the PLC simulator program,
# both on addresses and ports of their own, with their consoles open to the client script
# (PLC_CTL, IOC_CTL; IOC output in IOC_LOG); always stops both.
# usage: runVexaSoftWithPlc.sh vexaSoft dbd-dir plcSim testdir script.py
set -u
ioc=$1
dbddir=$2
sim=$3
dir=$4
script=$5
. "$(dirname "$0")/../../../tests/testPorts.sh"
vexa_ca_env || exit 1
work=$(mktemp -d)
export PLC_IP=127.79.$(( $$ / 250 % 250 + 1 )).$(( $$ % 250 + 2 ))
export VEXA_DBD_DIR=$dbddir EIP_TEST_DIR=$dir
export PLC_CTL=$work/plc.in IOC_CTL=$work/ioc.in IOC_LOG=$work/ioc.log
mkfifo "$PLC_CTL" "$IOC_CTL"

sim_pid=
ioc_pid=
stop_all() {
  exec 3>&- 4>&-
  for _ in $(seq 30); do vexa_running $ioc_pid || break; sleep 0.1; done
  vexa_end $ioc_pid $sim_pid
  rm -rf "$work"
}
trap stop_all EXIT

"$sim" -a "$PLC_IP" "$dir/ioc.tags" <"$PLC_CTL" >"$work/sim.log" 2>&1 &
sim_pid=$!
exec 3>"$PLC_CTL"
"$ioc" "$dir/st.cmd" <"$IOC_CTL" >"$IOC_LOG" 2>&1 &
ioc_pid=$!
exec 4>"$IOC_CTL"

timeout 120 /usr/bin/python3 "$script"
rc=$?
if [ $rc -ne 0 ]; then
  echo "---- simulator output ----"
  cat "$work/sim.log"
  echo "---- IOC output ----"
  tail -n 100 "$IOC_LOG"
fi
exit $rc

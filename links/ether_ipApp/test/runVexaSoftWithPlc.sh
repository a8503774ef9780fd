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
port=$(( 31001 + ($$ % 15000) * 2 ))
work=$(mktemp -d)
export EPICS_CAS_SERVER_PORT=$port EPICS_CAS_BEACON_PORT=$((port + 1))
export EPICS_CAS_INTF_ADDR_LIST=127.0.0.1 EPICS_CAS_AUTO_BEACON_ADDR_LIST=NO
export EPICS_CAS_BEACON_ADDR_LIST=127.0.0.1
export EPICS_CA_AUTO_ADDR_LIST=NO EPICS_CA_ADDR_LIST=127.0.0.1:$port
export EPICS_CA_SERVER_PORT=$port EPICS_CA_REPEATER_PORT=$((port + 1))
export PLC_IP=127.79.$(( $$ / 250 % 250 + 1 )).$(( $$ % 250 + 2 ))
export VEXA_DBD_DIR=$dbddir EIP_TEST_DIR=$dir
export PLC_CTL=$work/plc.in IOC_CTL=$work/ioc.in IOC_LOG=$work/ioc.log
mkfifo "$PLC_CTL" "$IOC_CTL"

sim_pid=
ioc_pid=
stop_all() {
  exec 3>&- 4>&-
  for _ in $(seq 30); do kill -0 "$ioc_pid" 2>/dev/null || break; sleep 0.1; done
  [ -n "$ioc_pid" ] && kill -9 "$ioc_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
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

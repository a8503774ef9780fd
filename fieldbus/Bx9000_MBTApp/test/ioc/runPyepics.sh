#!/bin/bash
# Runs the coupler's Channel Access checks in a CA port pair of their own.
# usage: runPyepics.sh bkSim iocdir script.py ioc-command...
set -u
export BK_SIM=$1 IOC_DIR=$2
script=$3
shift 3
export IOC_CMD="$*"
port=$(( 30001 + ($$ % 15000) * 2 ))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export IOC_LOG=$work/ioc.log
export EPICS_CAS_SERVER_PORT=$port EPICS_CAS_BEACON_PORT=$((port + 1))
export EPICS_CAS_INTF_ADDR_LIST=127.0.0.1 EPICS_CAS_AUTO_BEACON_ADDR_LIST=NO
export EPICS_CAS_BEACON_ADDR_LIST=127.0.0.1
export EPICS_CA_AUTO_ADDR_LIST=NO EPICS_CA_ADDR_LIST=127.0.0.1:$port
export EPICS_CA_SERVER_PORT=$port EPICS_CA_REPEATER_PORT=$((port + 1))
timeout 150 /usr/bin/python3 "$script"

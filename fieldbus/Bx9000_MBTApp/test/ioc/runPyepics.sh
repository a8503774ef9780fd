#!/bin/bash
# Runs the coupler's Channel Access checks in a CA port pair of their own.
# usage: runPyepics.sh bkSim iocdir script.py ioc-command...
set -u
export BK_SIM=$1 IOC_DIR=$2
script=$3
shift 3
export IOC_CMD="$*"
. "$(dirname "$0")/../../../../tests/testPorts.sh"
vexa_ca_env || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export IOC_LOG=$work/ioc.log
timeout 150 /usr/bin/python3 "$script"

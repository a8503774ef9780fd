#!/bin/bash
# Starts the VME IOC through "./run vme" on the build tree under test and ends it by closing
# its input: the boot program loads the object, runs iocBoot/vme/st.cmd and answers the shell.
# usage: runVmeRun.sh top build-dir
set -u
top=$1
export VEXA_BUILD_DIR=$2
. "$(dirname "$0")/testPorts.sh"
vexa_ca_ports || exit 1
export BK_IP=127.82.$(( $$ / 250 % 250 + 1 )).$(( $$ % 250 + 2 ))
unset TOP VEXA_DBD_DIR VEXA_TOP
out=$(printf 'dbl\nvexaSubFlag\n' | timeout 60 "$top/run" vme 2>&1)
rc=$?
fail() { echo "runVmeRun: $*"; echo "---- ./run vme output ----"; echo "$out"; exit 1; }
[ $rc -eq 0 ] || fail "./run vme ended with status $rc"
case $out in *"iocRun: All initialization complete"*) ;; *) fail "the IOC did not come up" ;; esac
case $out in *"VME:UPTIME"*) ;; *) fail "the shell did not list the records" ;; esac
case $out in *"vexaSubFlag = 4 (0x4)"*) ;; *) fail "the setting by name is not there" ;; esac
case $out in *vexaBoot:*) fail "the boot program complained" ;; esac
exit 0

#!/bin/bash
# Starts the demo through ./run itself, on the build tree under test (as on a tree that ./test
# built), with ports and a controller address of its own, and ends it by closing its input.
# First as things are: ./run installs nothing, rebuilds nothing and brings the demo up. Then
# as on a fresh machine, with packaging tools that report nothing installed: ./run asks
# apt-get for what the build needs, then carries on.
# usage: runScriptRun.sh top build-dir
set -u
top=$1
build=$2
. "$(dirname "$0")/testPorts.sh"
vexa_ca_ports || exit 1
export PSC_IP=127.78.$(( $$ / 250 % 250 + 1 )).$(( $$ % 250 + 2 ))
export VEXA_BUILD_DIR=$build
unset TOP VEXA_DBD_DIR VEXA_TOP
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

out=
fail() { echo "runScriptRun: $*"; echo "---- ./run output ----"; echo "$out"; exit 1; }
run_demo() {
  out=$(printf 'dbgf DEMO:MAG1:CurrSetpt\n' | timeout 60 "$top/run" 2>&1)
  local rc=$?
  [ $rc -eq 0 ] || fail "./run ended with status $rc"
  case $out in *"iocRun: All initialization complete"*) ;; *) fail "the demo did not come up" ;; esac
  case $out in *"epics> DBF_DOUBLE:"*) ;; *) fail "the shell did not answer" ;; esac
}

before=$(stat -c %Y "$build/vexaApp/vexaSoft")
rm -f "$build/pscSim.log"
run_demo
case $out in *installing*) fail "./run installed packages that are there" ;; esac
[ "$(stat -c %Y "$build/vexaApp/vexaSoft")" = "$before" ] || fail "./run rebuilt vexaSoft"
[ -e "$build/pscSim.log" ] || fail "./run did not use $build"

mkdir "$work/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho "$*" >>"%s/apt.log"\n' "$work" >"$work/bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*
PATH=$work/bin:$PATH run_demo
needs=$(bash -c 'top=.; . "$1/packages.sh"; echo "${build_packages[*]}"' _ "$top")
case $out in *"run: installing $needs"*) ;; *) fail "./run did not say what it installs ($needs)" ;; esac
grep -q "^install -y -qq --no-install-recommends $needs\$" "$work/apt.log" ||
  fail "./run did not install $needs: $(cat "$work/apt.log")"
exit 0

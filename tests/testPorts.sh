# Sourced by the test scripts. vexa_ca_ports takes a block of eight ports as testPorts.h and
# testPorts.py do (a lock this shell holds for as long as it runs, a trial bind), sets $port to
# its first and exports the Channel Access ports of server and client; vexa_ca_env also keeps
# server and client on loopback. vexa_end ends the programs a test script started.
vexa_ca_ports() {
  local here dir b i
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  dir=${TMPDIR:-/tmp}/vexa-test-ports
  mkdir -p "$dir" && chmod 1777 "$dir" 2>/dev/null || true
  for ((i = 0; i < 3100; i++)); do
    b=$(( ($$ + i) % 3100 ))
    { exec {vexa_port_lock}<>"$dir/$b"; } 2>/dev/null || continue
    if flock -n "$vexa_port_lock" && python3 "$here/testPorts.py" --free $((20000 + b * 8)); then
      port=$((20000 + b * 8))
      export EPICS_CAS_SERVER_PORT=$port EPICS_CAS_BEACON_PORT=$((port + 1))
      export EPICS_CA_AUTO_ADDR_LIST=NO EPICS_CA_ADDR_LIST=127.0.0.1:$port
      export EPICS_CA_SERVER_PORT=$port EPICS_CA_REPEATER_PORT=$((port + 1))
      return 0
    fi
    exec {vexa_port_lock}<&-
  done
  echo "testPorts: no free block of test ports in $dir" >&2
  return 1
}

vexa_ca_env() {
  vexa_ca_ports || return 1
  export EPICS_CAS_INTF_ADDR_LIST=127.0.0.1 EPICS_CAS_AUTO_BEACON_ADDR_LIST=NO
  export EPICS_CAS_BEACON_ADDR_LIST=127.0.0.1
}

# Whether any of these pids still runs (an ended child not yet waited for does not).
vexa_running() {
  local pid
  for pid in "$@"; do
    case $(ps -o stat= -p "$pid" 2>/dev/null) in '' | Z*) ;; *) return 0 ;; esac
  done
  return 1
}

# Ends the programs of these pids, stopped ones too: SIGTERM, ten seconds to go, then SIGKILL;
# returns once they are gone and waited for.
vexa_end() {
  local pid end=$((SECONDS + 10))
  [ $# -gt 0 ] || return 0
  kill -CONT "$@" 2>/dev/null
  kill -TERM "$@" 2>/dev/null
  while vexa_running "$@" && ((SECONDS < end)); do sleep 0.1; done
  for pid in "$@"; do vexa_running "$pid" && kill -KILL "$pid" 2>/dev/null; done
  while vexa_running "$@"; do sleep 0.1; done
  wait "$@" 2>/dev/null
  return 0
}

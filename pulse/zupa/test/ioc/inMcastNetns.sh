#!/bin/bash
# Runs a command in a private network namespace whose loopback carries multicast: nothing
# leaves the machine. Exits 77 (skipped) where no namespace can be made, unless everything is
# provided here (VEXA_NO_SKIP set, as ./test does): then that is a failure.
# usage: inMcastNetns.sh command args...
if ! unshare -n true 2>/dev/null; then
  echo "inMcastNetns: cannot make a network namespace" >&2
  [ -n "${VEXA_NO_SKIP:-}" ] && [ "${VEXA_NO_SKIP}" != 0 ] && exit 1
  exit 77
fi
exec unshare -n bash -c 'ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo &&
                         exec "$@"' inMcastNetns "$@"

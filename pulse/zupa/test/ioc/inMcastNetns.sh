#!/bin/bash
# Runs a command in a private network namespace whose loopback carries multicast: nothing
# leaves the machine. Exits 77 (skipped) where no namespace can be made.
# usage: inMcastNetns.sh command args...
unshare -n true 2>/dev/null || { echo "inMcastNetns: cannot make a network namespace" >&2; exit 77; }
exec unshare -n bash -c 'ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo &&
                         exec "$@"' inMcastNetns "$@"

#!/bin/bash
# Runs vmeCrateCa.py in a private network namespace shaped like a host's: loopback up without
# a multicast route, and an outside interface (one end of a veth pair, IPv6 off so the kernel
# itself stays quiet on it) that holds the default route. Where no veth pair can be made the
# namespace has loopback only. Exits 77 (skipped) where no namespace can be made, unless
# everything is provided here (VEXA_NO_SKIP set, as ./test does): then that is a failure, and
# so is a namespace without the outside interface, whose capture would go unchecked.
# usage: runVmeCa.sh top build-dir
no_skip() { [ -n "${VEXA_NO_SKIP:-}" ] && [ "${VEXA_NO_SKIP}" != 0 ]; }
export -f no_skip
if ! unshare -n true 2>/dev/null; then
  echo "runVmeCa: cannot make a network namespace" >&2
  no_skip && exit 1
  exit 77
fi
exec unshare -n bash -c '
  ip link set lo up || exit 1
  echo "61000 65535" > /proc/sys/net/ipv4/ip_local_port_range
  outside=
  if echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6 &&
     echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6 &&
     ip link add vxout type veth peer name vxpeer 2>/dev/null; then
    ip link set vxout up && ip link set vxpeer up &&
      ip addr add 192.0.2.2/24 dev vxout && ip route add default via 192.0.2.1 || exit 1
    outside=vxout
  elif no_skip; then
    echo "runVmeCa: must run here (VEXA_NO_SKIP), but no outside interface can be made" >&2
    exit 1
  fi
  exec /usr/bin/python3 "$0" "$@" $outside' "$(dirname "$0")/vmeCrateCa.py" "$@"

#!/bin/bash
# Runs caServerIntf.py in a network namespace of its own holding loopback and two interfaces,
# A (10.38.1.1/24) and B (10.38.2.1/24): each is one end of a veth pair whose other end
# (10.38.1.2, 10.38.2.2) lies in a peer namespace made here too, so nothing leaves them.
# Exits 77 (skipped) where the namespaces or the pairs cannot be made, unless everything is
# provided here (VEXA_NO_SKIP set, as ./test does): then that is a failure.
# usage: caServerIntfRun.sh vexaSoft vexaSoft.dbd vexaBoot vexa.so vexa.dbd
cannot() {
  echo "caServerIntfRun: cannot make $1" >&2
  [ -n "${VEXA_NO_SKIP:-}" ] && [ "${VEXA_NO_SKIP}" != 0 ] && exit 1
  exit 77
}
export -f cannot
unshare -n true 2>/dev/null || cannot "a network namespace"
exec unshare -n bash -c '
  quiet() { echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6 &&
            echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6 && ip link set lo up; }
  export -f quiet
  quiet || cannot "the namespace ready"
  echo "61000 65535" > /proc/sys/net/ipv4/ip_local_port_range
  peer=
  end_peer() { [ -z "$peer" ] || { kill "$peer"; wait "$peer"; }; }
  trap end_peer EXIT
  unshare -n bash -c "quiet; exec sleep 600" &
  peer=$!
  for _ in $(seq 50); do
    [ "$(readlink /proc/$peer/exe)" = "$(readlink -f "$(command -v sleep)")" ] && break
    sleep 0.1
  done
  for i in 1 2; do
    ip link add vxs$i type veth peer name vxp$i 2>/dev/null || cannot "a veth pair"
    ip link set vxp$i netns "$peer" || cannot "the peer namespace"
    ip addr add 10.38.$i.1/24 brd + dev vxs$i && ip link set vxs$i up || cannot "vxs$i"
    nsenter -t "$peer" -n sh -c "ip addr add 10.38.$i.2/24 brd + dev vxp$i && ip link set vxp$i up" ||
      cannot "vxp$i"
  done
  /usr/bin/python3 "$0" "$@" "$peer"' "$(dirname "$0")/caServerIntf.py" "$@"

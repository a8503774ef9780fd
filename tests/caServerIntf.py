"""Both IOCs (vexaSoft, and the VME IOC on its boot program) kept by EPICS_CAS_INTF_ADDR_LIST
to one interface. The namespace (caServerIntfRun.sh) holds loopback and two interfaces on
subnets A and B, each the end of a veth pair whose other end lies in a peer namespace, where
the searches of the other hosts come from. Per list: the sockets on the server's UDP port (ss)
and its circuit listener, which unicast and broadcast searches are answered and from which
address; beacons keep to the listed interface's subnet.
usage: caServerIntf.py vexaSoft vexaSoft.dbd vexaBoot vexa.so vexa.dbd peer-pid
       caServerIntf.py --search dest port name seconds   (prints the replies as JSON)"""
import json
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testPorts  # noqa: E402
from vmeBootIoc import BootIoc  # noqa: E402

A, A_BCAST, A_PEER = "10.38.1.1", "10.38.1.255", "10.38.1.2"
B, B_BCAST = "10.38.2.1", "10.38.2.255"
LOOP = "127.0.0.1"
PV = "INTF:TEST"
CA_MINOR = 13


def search(dest, port, name, wait):
    """Sends one search datagram (VERSION + SEARCH) and collects the replies that come within
    `wait` seconds: [{"from", "tcp_port", "server"}]."""
    payload = name.encode() + b"\0"
    payload += b"\0" * (-len(payload) % 8)
    cid = 0x3800 + os.getpid() % 1000
    msg = struct.pack(">HHHHII", 0, 0, 0, CA_MINOR, 0, 0)
    msg += struct.pack(">HHHHII", 6, len(payload), 5, CA_MINOR, cid, cid) + payload
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.sendto(msg, (dest, port))
    replies, end = [], time.time() + wait
    while time.time() < end:
        s.settimeout(max(end - time.time(), 0.01))
        try:
            data, src = s.recvfrom(2048)
        except socket.timeout:
            break
        for off in range(0, len(data) - 15, 16):
            cmd, size, dtype, _, p1, p2 = struct.unpack_from(">HHHHII", data, off)
            if cmd == 6 and p2 == cid:
                replies.append({"from": src[0], "tcp_port": dtype,
                                "server": socket.inet_ntoa(struct.pack(">I", p1))})
    return replies


def sockets_on(port, kind):
    """Local addresses of the sockets listening on port (ss -l, kind "u" or "t"), and the
    lines ss printed."""
    out = subprocess.run(["ss", "-l%sn" % kind, "sport", "=", ":%d" % port], capture_output=True,
                         text=True, check=True).stdout
    lines = out.splitlines()[1:]
    return sorted(line.split()[3].rsplit(":", 1)[0] for line in lines if line.strip()), out


def script(dbd, registrar):
    return ('dbLoadDatabase("%s")\n%s_registerRecordDeviceDriver(pdbbase)\n'
            'dbLoadRecords("intf.db")\niocInit\n' % (dbd, registrar))


def main():
    soft, soft_dbd, boot, obj, vme_dbd, peer = sys.argv[1:7]
    port = testPorts.test_ports()
    beacon_port = port + 1
    here = os.path.abspath(__file__)

    helpers = []  # what runs in the peer namespace, ended with each case

    def search_from_peer(dest, wait):
        """Starts a search from the peer namespace; returns what gives its replies."""
        proc = subprocess.Popen(["nsenter", "-t", peer, "-n", "/usr/bin/python3", here,
                                 "--search", dest, str(port), PV, str(wait)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        helpers.append(proc)

        def replies():
            out, err = proc.communicate(timeout=30)
            if proc.returncode != 0:
                raise RuntimeError("search from the peer failed: " + err)
            return json.loads(out)
        return replies

    def beacons_at_peer(seconds):
        """{broadcast address: beacons that reached the peer on it} over `seconds`."""
        code = ("import socket,select,time,json\n"
                "s={a:socket.socket(socket.AF_INET,socket.SOCK_DGRAM) for a in %r}\n"
                "[(x.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1),x.bind((a,%d)))"
                " for a,x in s.items()]\n"
                "n={a:0 for a in s}; end=time.time()+%f\n"
                "while time.time()<end:\n"
                "  r,_,_=select.select(list(s.values()),[],[],max(end-time.time(),0))\n"
                "  for a,x in s.items():\n"
                "    if x in r and x.recv(64)[:2]==b'\\x00\\x0d': n[a]+=1\n"
                "print(json.dumps(n))\n" % ([A_BCAST, B_BCAST], beacon_port, seconds))
        helpers.append(subprocess.Popen(["nsenter", "-t", peer, "-n", "/usr/bin/python3", "-c",
                                         code], stdout=subprocess.PIPE, text=True))
        return helpers[-1]

    iocs = [("vexaSoft", [soft, "st.cmd"], {"st.cmd": script(soft_dbd, "vexaSoft")}),
            ("vexa", [boot, "-c", "crate.txt", obj, "st.cmd"],
             {"st.cmd": script(vme_dbd, "vexa"), "crate.txt": ""})]
    records = 'record(ao, "%s") {\n  field(VAL, "1.5")\n}\n' % PV
    every = [(A, "A"), (A_BCAST, "A broadcast"), (B, "B"), (B_BCAST, "B broadcast")]
    # interface list -> (sockets on the search port, searches answered, the reply's address)
    cases = [(None, ["0.0.0.0"], {LOOP} | {d for d, _ in every}, None),
             (A, [A, A_BCAST], {A, A_BCAST}, A),
             (LOOP, [LOOP], {LOOP}, LOOP)]
    failures = []
    for ioc_name, argv, files in iocs:
        files = dict(files, **{"intf.db": records})
        for intf, sockets, answered, server in cases:
            what = "%s, EPICS_CAS_INTF_ADDR_LIST=%s" % (ioc_name, intf or "(unset)")
            env = {k: v for k, v in os.environ.items() if not k.startswith("EPICS_")}
            env.update({"EPICS_CAS_SERVER_PORT": str(port),
                        "EPICS_CAS_BEACON_PORT": str(beacon_port),
                        "EPICS_CA_AUTO_ADDR_LIST": "NO",
                        "EPICS_CA_ADDR_LIST": "%s:%d" % (LOOP, port)})
            if intf:
                env["EPICS_CAS_INTF_ADDR_LIST"] = intf
            if intf == A:
                # the automatic beacon list of a server kept to A: A's broadcast address
                env["EPICS_CAS_AUTO_BEACON_ADDR_LIST"] = "YES"
                listener = beacons_at_peer(3.0)
                time.sleep(0.3)
            else:
                env.update({"EPICS_CAS_AUTO_BEACON_ADDR_LIST": "NO",
                            "EPICS_CAS_BEACON_ADDR_LIST": LOOP})
                listener = None
            os.environ.clear()
            os.environ.update(env)
            ioc = BootIoc.command(argv, files)
            try:
                if not ioc.wait_text("iocRun: All initialization complete", timeout=60):
                    failures.append("%s: the IOC did not come up:\n%s" % (what, ioc.text()))
                    continue
                got, shown = sockets_on(port, "u")
                print("%s: ss -lun sport = :%d\n%s" % (what, port, shown))
                if got != sorted(sockets):
                    failures.append("%s: UDP sockets on port %d are %s, not %s"
                                    % (what, port, got, sorted(sockets)))
                got, _ = sockets_on(port, "t")
                if got != [intf or "0.0.0.0"]:
                    failures.append("%s: the TCP listener is on %s" % (what, got))
                # the peer's searches side by side, loopback's from here
                peers = {d: search_from_peer(d, 2.0) for d, _ in every}
                results = {LOOP: search(LOOP, port, PV, 2.0)}
                results.update({d: peers[d]() for d in peers})
                for dest, label in [(LOOP, "loopback")] + every:
                    expect = dest in answered
                    replies = results[dest]
                    if bool(replies) != expect:
                        failures.append("%s: a search to %s (%s) is %s: %s" % (
                            what, dest, label, "unanswered" if expect else "answered", replies))
                    for r in replies if expect and server else []:
                        if r["from"] != server or r["server"] != server:
                            failures.append("%s: the reply to %s comes from %s naming %s, not %s"
                                            % (what, dest, r["from"], r["server"], server))
                if listener:
                    seen = json.loads(listener.communicate(timeout=30)[0])
                    if not seen[A_BCAST] or seen[B_BCAST]:
                        failures.append("%s: beacons reached the peer on %s" % (what, seen))
                if "CAS:" in ioc.text():
                    failures.append("%s: the server complained:\n%s" % (what, ioc.text()))
            finally:
                for proc in helpers:
                    if proc.poll() is None:
                        proc.kill()
                    proc.wait()
                helpers.clear()
                ioc.stop()
            print("%s: checked" % what)
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--search":
        print(json.dumps(search(sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5]))))
        sys.exit(0)
    sys.exit(main())

"""./run vme as a user starts it, on the build tree under test, in a network namespace shaped
like a host's: loopback without a multicast route, and (where one can be made) an outside
interface that holds the default route. A Channel Access client reads the corrector's
setpoint, the per-pulse counters, the timing rate and the coupler's link; a changed static
setpoint goes out on the fast link. A capture on the outside interface must stay empty, and
one on loopback must hold the fast link's multicast.
usage: vmeCrateCa.py top build-dir [outside-interface]   (inside runVmeCa.sh)"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmeBootIoc import BootIoc, private_ca_port  # noqa: E402

top, build = sys.argv[1:3]
outside = sys.argv[3] if len(sys.argv) > 3 else None
private_ca_port()
os.environ["VEXA_BUILD_DIR"] = build
os.environ["BK_IP"] = "127.81.%d.%d" % (os.getpid() // 250 % 250 + 1, os.getpid() % 250 + 2)
for name in ("VEXA_DBD_DIR", "VEXA_TOP"):
    os.environ.pop(name, None)

import epics  # noqa: E402  (after the environment it reads)

MUX = "XCOR:LIN4:221:BCTRL"
DEV = "XCOR:LIN4:221"


class Capture:
    """tshark on one interface into a file, started before the IOC and read after it."""

    def __init__(self, interface, capture_filter=None):
        with tempfile.NamedTemporaryFile(suffix=".pcapng", delete=False) as f:
            self.path = f.name
        cmd = ["tshark", "-q", "-i", interface, "-w", self.path]
        if capture_filter:
            cmd += ["-f", capture_filter]
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=self.err)
        end = time.time() + 30
        while time.time() < end and not self._said("Capturing on"):
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        if not self._said("Capturing on"):
            raise RuntimeError("tshark did not start on %s: %s" % (interface, self._stderr()))

    def _stderr(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def _said(self, text):
        return text in self._stderr()

    def packets(self):
        """Stops the capture; one summary line per packet."""
        self.proc.terminate()
        self.proc.wait(timeout=30)
        out = subprocess.run(["tshark", "-r", self.path, "-n"], capture_output=True, text=True,
                             timeout=60).stdout
        os.unlink(self.path)
        return [line for line in out.splitlines() if line.strip()]


def counters():
    names = ["%s:QEB:FIDCNT" % DEV, "%s:QEB:CBCNT" % DEV, "%s:PULLCNT" % MUX, "%s:PUSHCNT" % MUX]
    return {n: epics.caget(n, timeout=5.0, use_monitor=False) for n in names}


def main():
    outer = Capture(outside) if outside else None
    fast_link = Capture("lo", "udp port 4586")
    ioc = BootIoc.command([os.path.join(top, "run"), "vme"])
    check = ioc.check
    try:
        check("IOC comes up", ioc.wait_text("iocRun: All initialization complete", timeout=90))
        check("state programs started", ioc.wait_text("sncQebZupaPush: mux (%s)" % MUX))

        # The corrector: its static field setpoint, the supply's drive limits.
        check("static setpoint 0.025",
              epics.caget(MUX + ":SETDATA_0", timeout=5.0, use_monitor=False) == 0.025)
        check("current limit 5 A", epics.caget(DEV + ":ISETPT.DRVH", timeout=5.0) == 5.0)

        # The unit counts fiducials and processed pulses; the multiplexer's user functions run.
        first = counters()
        time.sleep(3.0)
        then = counters()
        for name in first:
            check("%s advances (%r then %r)" % (name, first[name], then[name]),
                  first[name] is not None and then[name] is not None and then[name] > first[name])

        # The timing rate of event code 1, computed every 2 s.
        rates = []
        for _ in range(4):
            rates.append(epics.caget("VME:EVR:RATE1", timeout=5.0, use_monitor=False))
            if rates[-1] is not None and abs(rates[-1] - 360) <= 1:
                break
            time.sleep(2.0)
        check("rate of code 1 is 360 +- 1 (%s)" % rates,
              any(r is not None and abs(r - 360) <= 1 for r in rates))

        # The bus coupler on its simulator, the statistics.
        link = None
        for _ in range(100):
            link = epics.caget("VME:BK:LINK", as_string=True, timeout=5.0, use_monitor=False)
            if link == "Connected":
                break
            time.sleep(0.1)
        check("coupler connected (%r)" % link, link == "Connected")
        check("statistics", epics.caget("VME:FD_CNT", timeout=5.0) is not None)

        # A changed static setpoint with feedback off goes out on the fast link.
        check("put SETDATA_1",
              epics.caput(MUX + ":SETDATA_1", 0.01, wait=True, timeout=5.0) == 1)
        time.sleep(1.0)
        check("no complaint", "vexaBoot:" not in ioc.text())
    finally:
        epics.ca.finalize_libca()
        ioc.stop()
    sent = fast_link.packets()
    check("the fast link's blob on loopback (%d packets)" % len(sent),
          any("239.255." in p for p in sent))
    if outer:
        left = outer.packets()
        check("nothing on %s: %s" % (outside, left[:5]), not left)
    else:
        print("vmeCrateCa: no outside interface here; the loopback capture alone is checked")
    status = ioc.report(tail=8000)
    if not status:
        print("vmeCrateCa: all checks passed")
    return status


if __name__ == "__main__":
    sys.exit(main())

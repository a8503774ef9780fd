"""./run vme as a user starts it, on the build tree under test, in a network namespace shaped
like a host's: loopback without a multicast route, and (where one can be made) an outside
interface that holds the default route. A Channel Access client reads the corrector's
setpoint, the per-pulse counters, the timing rate and the coupler's link; the shell shows the
DAC count the corrector's pull function worked out and wrote; a changed static setpoint goes
out on the fast link. The fast link's groups must be joined on loopback only, a capture on
the outside interface must stay empty, and one on loopback must hold the fast link's blob.
usage: vmeCrateCa.py top build-dir [outside-interface]   (inside runVmeCa.sh)"""
import contextlib
import os
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testProcess  # noqa: E402
from vmeBootIoc import BootIoc, run_vme_environment, timing_rate_judged  # noqa: E402

top, build = sys.argv[1:3]
outside = sys.argv[3] if len(sys.argv) > 3 else None
run_vme_environment(build, 81)

import epics  # noqa: E402  (after the environment it reads)

MUX = "XCOR:LIN4:221:BCTRL"
DEV = "XCOR:LIN4:221"


class Capture:
    """tshark on one interface into a file of folder, started before the IOC and read after
    it. Its standard error comes through a pipe: read back through the descriptor tshark
    writes with, the start line could be overwritten by what tshark writes next."""

    def __init__(self, interface, folder, capture_filter=None):
        self.path = os.path.join(folder, "%s.pcapng" % interface)
        cmd = ["tshark", "-q", "-i", interface, "-w", self.path]
        if capture_filter:
            cmd += ["-f", capture_filter]
        self.proc = testProcess.start(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = testProcess.Output(self.proc.stderr)
        if not err.wait_text("Capturing on", timeout=30,
                             alive=lambda: self.proc.poll() is None):
            self.stop()
            raise RuntimeError("tshark did not start on %s: %s" % (interface, err.text()))

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()

    def stop(self):
        """Ends the capture, its dumpcap with it (tshark completes its file on SIGTERM)."""
        if self.proc.poll() is None:
            self.proc.terminate()
        testProcess.end(self.proc, grace=30.0)

    def packets(self):
        """Stops the capture; one summary line per packet."""
        self.stop()
        out = subprocess.run(["tshark", "-r", self.path, "-n"], capture_output=True, text=True,
                             timeout=60).stdout
        return [line for line in out.splitlines() if line.strip()]


def igmp_groups():
    """{device: [groups in 239.255.0.0/16]} of this namespace, from the kernel's IGMP table."""
    groups, device = {}, None
    with open("/proc/net/igmp") as f:
        for line in f:
            words = line.split()
            if not line.startswith("\t") and len(words) > 2 and words[2] == ":":
                device = words[1]
                groups.setdefault(device, [])
            elif device and words and len(words[0]) == 8:
                raw = bytes.fromhex(words[0])[::-1]  # the address as the host stores it
                if raw[0] == 239 and raw[1] == 255:
                    groups[device].append(".".join(str(b) for b in raw))
    return groups


def counters():
    names = ["%s:QEB:FIDCNT" % DEV, "%s:QEB:CBCNT" % DEV, "%s:PULLCNT" % MUX, "%s:PUSHCNT" % MUX]
    return {n: epics.caget(n, timeout=5.0, use_monitor=False) for n in names}


def vexa_boot_pid(ioc):
    """The boot program that ./run started."""
    pid = ioc.proc.pid
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        for child in f.read().split():
            with open("/proc/%s/comm" % child) as comm:
                if comm.read().strip() == "vexaBoot":
                    return int(child)
    return None


def check_statistics(check, ioc, booted):
    """The IOC statistics over the stand-in's kernel, against what the host and the run say.
    The periodic figures are read once their first update (at most 20 s after iocInit) is in."""
    def get(name, **kw):
        return epics.caget("VME:" + name, timeout=5.0, use_monitor=False, **kw)

    def updated(name):
        pv = epics.PV("VME:" + name, form="time")
        end = time.time() + 40
        while time.time() < end:
            if pv.get(timeout=5.0, use_monitor=False) is not None and pv.timestamp > booted:
                return True
            time.sleep(0.5)
        return False

    for name in ("FD_CNT", "MEM_MAX", "SYS_CPU_LOAD", "CA_CLNT_CNT", "SUSP_TASK_CNT"):
        check("statistic %s updated" % name, updated(name))

    script = os.path.realpath(os.path.join(top, "iocBoot", "vme", "st.cmd"))
    texts = {"KERNEL_VERS": "RTEMS-4.9.4-orlo_p0", "ST_SCRIPT": script,
             "ST_SCRIPT1": script[:39], "APP_DIR": os.path.dirname(script)}
    for name, want in texts.items():
        got = get(name, as_string=True)
        check("%s is %r (%r)" % (name, want, got), got == want)
    check("EPICS_VERS", (get("EPICS_VERS", as_string=True) or "").startswith("EPICS R3.14.12"))

    soft_limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    fd_max, fd_cnt = get("FD_MAX"), get("FD_CNT")
    check("FD_MAX is the descriptor limit %d (%r)" % (soft_limit, fd_max), fd_max == soft_limit)
    pid = vexa_boot_pid(ioc)
    live = len(os.listdir("/proc/%d/fd" % pid)) if pid else None
    check("FD_CNT near the boot program's %r open descriptors (%r)" % (live, fd_cnt),
          live is not None and fd_cnt is not None and 3 <= fd_cnt and abs(fd_cnt - live) <= 8)

    # One reading gives all three memory figures and both loads: read again if an update
    # fell between the reads.
    for _ in range(3):
        used, free, total = get("MEM_USED"), get("MEM_FREE"), get("MEM_MAX")
        sys_load, ioc_load = get("SYS_CPU_LOAD"), get("LOAD")
        if total == used + free and sys_load == ioc_load:
            break
        time.sleep(0.3)
    check("MEM_MAX %r = MEM_USED %r + MEM_FREE %r" % (total, used, free),
          used is not None and free is not None and used > 0 and total == used + free)
    check("LOAD %r is SYS_CPU_LOAD %r, a share" % (ioc_load, sys_load),
          sys_load is not None and 0 <= sys_load <= 100 and ioc_load == sys_load)
    check("one processor", get("CPU_CNT") == 1)
    check("no suspended task", get("SUSP_TASK_CNT") == 0)
    check("this client among the CA clients", (get("CA_CLNT_CNT") or 0) >= 1)
    check("channels served", (get("CA_CONN_CNT") or 0) >= 1)

    # The record count is what dbl lists.
    mark = len(ioc.text())
    ioc.send("dbl\nepicsEnvShow EPICS_CA_SERVER_PORT\n")
    check("dbl answers", ioc.wait_text("EPICS_CA_SERVER_PORT=", mark))
    listed = ioc.text()[mark:].split("EPICS_CA_SERVER_PORT=")[0].splitlines()
    names = [n for n in listed if n and not n.startswith("vexa>") and not any(c.isspace() for c in n)]
    check("RECORD_CNT is the %d records dbl lists (%r)" % (len(names), get("RECORD_CNT")),
          get("RECORD_CNT") == len(names))

    up = get("UPTIME", as_string=True) or ""
    h, m, sec = (up.split(":") + ["", "", ""])[:3]
    seconds = int(h) * 3600 + int(m) * 60 + int(sec) if (h + m + sec).isdigit() else None
    check("UPTIME %r within the run" % up,
          seconds is not None and 0 < seconds <= time.time() - booted + 1)


def main():
    with tempfile.TemporaryDirectory() as work, contextlib.ExitStack() as started:
        return crate_test(work, started)


def crate_test(work, started):
    """The captures and the IOC, each ended by started whatever happens."""
    outer = started.enter_context(Capture(outside, work)) if outside else None
    fast_link = started.enter_context(Capture("lo", work, "udp port 4586"))
    ioc = started.enter_context(BootIoc.command([os.path.join(top, "run"), "vme"]))
    booted = time.time()
    check = ioc.check
    try:
        up = ioc.wait_text("iocRun: All initialization complete", timeout=90)
        check("IOC comes up", up)
        if not up:
            return ioc.report(tail=8000)  # nothing more to ask of it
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

        # The corrector's pull function turned the static setpoint into the DAC count by its
        # records: 0.025 T.m x 80 A/(T.m) = 2 A; x 2 V/A = 4 V; (4 V + 10 V) / (20 V / 65536)
        # = 45875.2 counts. The IP231 then corrects the count by its calibration bytes.
        mark = len(ioc.text())
        ioc.send("vexazupaStatus\nipSimShow 0,0,2\n")
        check("status of slot 0", ioc.wait_text("Bval = 0.025000\n  Ival = 2.000000\n"
                                                "  Vval = 45875.200000\n  dacval = 45875\n", mark))
        check("DAC channel 1 written", ioc.wait_text("ipSim carrier 0x0 slot 0 io 0x02 = ", mark))
        shown = ioc.text()[mark:].split("io 0x02 = ")[-1].split("(")[-1].split(")")[0]
        check("DAC count near 45875 (%r)" % shown, shown.isdigit() and abs(int(shown) - 45875) < 100)

        # The fast link's groups are joined on loopback only.
        groups = igmp_groups()
        check("fast-link groups on lo (%s)" % groups, groups.get("lo"))
        check("no fast-link group elsewhere (%s)" % groups,
              not any(g for dev, g in groups.items() if dev != "lo"))

        # The timing rate of event code 1, computed every 2 s, against what the generator sent.
        right, seen, _ = timing_rate_judged(epics)
        print("vmeCrateCa: rate of code 1: %s" % seen)
        check("rate of code 1 is half the fiducials sent between its processings (%s)" % seen,
              right)

        # The bus coupler on its simulator.
        link = None
        for _ in range(100):
            link = epics.caget("VME:BK:LINK", as_string=True, timeout=5.0, use_monitor=False)
            if link == "Connected":
                break
            time.sleep(0.1)
        check("coupler connected (%r)" % link, link == "Connected")
        check_statistics(check, ioc, booted)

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

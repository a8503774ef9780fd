"""./run vme with its simulated feedback peer, in a private network namespace: the peer
publishes the corrector's setpoint on the fast link for every pulse of the timing fibre. With
the multiplexer's feedback switched on over Channel Access, the corrector's pull function takes
the blob of every pulse but those the peer did not deliver in time, those the host held up in
the IOC's fast-link reader, and those a disruption of the timing layer spoilt (each counted by
the peer, the stand-in of the target's stack and the timing records themselves), measured
until enough pulls are judged; and the DAC follows the peer's setpoint. Switched off, it goes
back to the static setpoint. The namespace's loopback is made like a host's (no multicast flag
or route) first.
usage: vmeFeedbackCa.py top build-dir   (inside inMcastNetns.sh)"""
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmeBootIoc import BootIoc, run_vme_environment  # noqa: E402

top, build = sys.argv[1:3]
run_vme_environment(build, 83)

import epics  # noqa: E402  (after the environment it reads)

MUX = "XCOR:LIN4:221:BCTRL"
DEV = "XCOR:LIN4:221"
PEER = 0.03          # what ./run vme has the peer publish (T.m)
STATIC = 0.025       # the static setpoint of iocBoot/vme
# Field to count by the corrector's records: x 80 A/(T.m), x 2 V/A, (V + 10 V) / (20 V / 65536).
COUNT = {STATIC: 45875, PEER: 48497}
# A break in the timing layer's pipeline (a fiducial that found the timing task still busy,
# or a pulse repeated; counted once) spoils at most the pulses whose patterns were in the
# pipeline with it: the peer's depth (a pattern is current two fiducials after it came) + 1. An
# invalid pattern is counted once for each of those pipeline advances, and so excuses one pull
# per count. A pulse skipped only because the generator was held up spoils none: both sides
# follow the fiducials.
SPOILT = 3
# Pulls to judge before the verdict, and the longest the measurement may take to find them.
JUDGED, WINDOW, WINDOWS = 1500, 5.0, 6

# Slot 0's lines of vexazupaStatus (the slot every pulse matches).
STATUS = re.compile(r"Bval = (\S+)\n  Ival = \S+\n  Vval = \S+\n  dacval = (-?\d+)\n"
                    r"  calcBadCnt= -?\d+\n  zupaBadCnt = \d+\n  total zupaCnt = (\d+)\n"
                    r"  zupa comm err = (\d+)\n  zupa vers/data type mismatch = (\d+)\n")
# What the peer did, as it says on SIGUSR1.
PEER_COUNTS = re.compile(r"zupaSim: (\d+) fiducials \((\d+) lost on the way\), (\d+) blobs "
                         r"published \((\d+) late\), (\d+) pulses without a pattern, (\d+) "
                         r"refused by the link\n")
# The host's own holding up of the IOC's fast-link reader (the stand-in of the target's stack
# counts it): a blob taken late by the reader may be pulled before it is there. The unit's
# 500 us delay is shared out: 250 us for the blob to reach this host's receivers (the peer's
# deadline), 250 us for the reader to take it (the stand-in's).
READS = re.compile(r"udpSock: (\d+) datagrams read, (\d+) of them more than (\d+) us after they "
                   r"arrived\n")
# The timing layer's own disruptions (evrTimeDiag): fiducials that found the timing task busy,
# repeated pulses, pipeline advances with an invalid pattern in it; and, shown only, skipped
# pulses.
BREAKS = {"Y": "fiducials without data", "O": "same pulse"}
DISRUPTIONS = dict(BREAKS, S="pattern errors", P="skipped")


def ask(ioc, line, pattern):
    """The boot shell's answer to a line, matched by pattern, or None."""
    mark = len(ioc.text())
    ioc.send(line + "\n")
    end = time.time() + 10
    while time.time() < end:
        m = pattern.search(ioc.text()[mark:])
        if m:
            return m
        time.sleep(0.02)
    return None


def status(ioc):
    """(Bval, dacval, blobs taken, refused, missing) of slot 0, or None."""
    m = ask(ioc, "vexazupaStatus", STATUS)
    return m and (float(m.group(1)),) + tuple(int(g) for g in m.groups()[1:])


def peer_pid(ioc):
    """The feedback peer that ./run started beside the IOC (a child of the run script)."""
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:]
        if name == "zupaSim" and int(rest.split()[1]) == ioc.proc.pid:
            return int(entry)
    return None


def peer_counts(pid):
    """The peer's own counts now: {"late": blobs sent late, "unknown": pulses it had no pattern
    for}, or None."""
    log = os.path.join(build, "zupaSim.log")
    with open(log) as f:
        mark = len(f.read())
    os.kill(pid, signal.SIGUSR1)
    end = time.time() + 10
    while time.time() < end:
        with open(log) as f:
            m = PEER_COUNTS.search(f.read()[mark:])
        if m:
            return {"late": int(m.group(4)), "unknown": int(m.group(5))}
        time.sleep(0.02)
    return None


def late_reads(ioc):
    """Datagrams the IOC's fast-link reader took late so far, or None."""
    m = ask(ioc, "udpSockLateReport", READS)
    return m and int(m.group(2))


def disruptions():
    """The timing layer's disruption counters now, or None."""
    if not epics.caput("VME:EVR:DIAG.PROC", 1, wait=True, timeout=5.0):
        return None
    got = {k: epics.caget("VME:EVR:DIAG." + k, timeout=5.0, use_monitor=False)
           for k in DISRUPTIONS}
    return None if None in got.values() else got


def window(ioc, pid):
    """One measurement: the IOC's pulls of slot 0 between two status reports, inside the span
    over which the peer, the host and the timing layer count what excuses a pull without its
    blob: (taken, refused, missing, excused, what excused them, the last status), or a text
    naming what could not be read."""
    p0, d0, r0 = peer_counts(pid), disruptions(), late_reads(ioc)
    s0 = status(ioc)
    time.sleep(WINDOW)
    s1 = status(ioc)
    r1, d1, p1 = late_reads(ioc), disruptions(), peer_counts(pid)
    for what, got in (("peer counts", (p0, p1)), ("timing counters", (d0, d1)),
                      ("late reads", (r0, r1)), ("status", (s0, s1))):
        if None in got:
            return "%s not read (%r)" % (what, got)
    late = {k: p1[k] - p0[k] for k in p0}
    hit = {k: d1[k] - d0[k] for k in d0}
    excused = (late["late"] + late["unknown"] + (r1 - r0) + SPOILT * sum(hit[k] for k in BREAKS) +
               hit["S"])
    why = "peer: %d late, %d without a pattern; IOC's reader: %d late; timing: %s" % (
        late["late"], late["unknown"], r1 - r0,
        ", ".join("%d %s" % (hit[k], DISRUPTIONS[k]) for k in DISRUPTIONS))
    return (s1[2] - s0[2], s1[3] - s0[3], s1[4] - s0[4], excused, why, s1)


def dac(ioc):
    """The count the DAC's channel 1 holds (after its calibration)."""
    mark = len(ioc.text())
    ioc.send("ipSimShow 0,0,2\n")
    if not ioc.wait_text("io 0x02 = ", mark, timeout=10):
        return None
    shown = ioc.text()[mark:].split("io 0x02 = ")[-1].split("(")[-1].split(")")[0]
    return int(shown) if shown.isdigit() else None


def host_like_loopback():
    """The namespace's loopback as a host's usually is: no multicast flag, no multicast route
    (inMcastNetns.sh gave it both); the fast link must work without them."""
    subprocess.run(["ip", "route", "del", "224.0.0.0/4", "dev", "lo"], check=False)
    subprocess.run(["ip", "link", "set", "lo", "multicast", "off"], check=True)


def main():
    host_like_loopback()
    ioc = BootIoc.command([os.path.join(top, "run"), "vme"])
    check = ioc.check
    try:
        check("IOC comes up", ioc.wait_text("iocRun: All initialization complete", timeout=90))
        check("state programs started", ioc.wait_text("sncQebZupaPush: mux (%s)" % MUX))

        # The peer's blobs reach the multiplexer's fast-link value while feedback is off...
        got = None
        for _ in range(100):
            got = epics.caget(MUX + ":GETZUPA_0", timeout=5.0, use_monitor=False)
            if got is not None and abs(got - PEER) < 1e-9:
                break
            time.sleep(0.1)
        check("the peer's setpoint arrives (GETZUPA_0 %r)" % got,
              got is not None and abs(got - PEER) < 1e-9)
        # ... and the DAC keeps the static setpoint.
        off = status(ioc)
        check("feedback off: slot 0 at the static setpoint (%r)" % (off,),
              off and off[0] == STATIC and off[1] == COUNT[STATIC])

        # Feedback on: every pull takes its pulse's blob, but those the peer or the timing
        # layer excuses; measured until enough pulls are judged.
        check("FBCK on", epics.caput(MUX + ":FBCK", 1, wait=True, timeout=5.0) == 1)
        pid = peer_pid(ioc)
        check("the feedback peer found", pid is not None)
        time.sleep(0.5)
        judged = pulls = 0
        last = None
        for _ in range(WINDOWS if pid else 0):
            w = window(ioc, pid)
            if isinstance(w, str):
                check(w, False)
                break
            taken, refused, missing, excused, why, last = w
            print("vmeFeedbackCa: %d pulls, %d blobs taken, %d refused, %d missing; %d excused "
                  "(%s)" % (taken + refused + missing, taken, refused, missing, excused, why))
            check("every pull without its blob excused: %d refused, %d missing, %d excused (%s)"
                  % (refused, missing, excused, why), refused + missing <= excused)
            pulls += taken + refused + missing
            judged += max(taken + refused + missing - excused, 0)
            if judged >= JUDGED:
                break
        check("%d pulls judged, of %d (at least %d)" % (judged, pulls, JUDGED), judged >= JUDGED)
        if last:
            check("feedback on: slot 0 at the peer's setpoint (%r)" % (last,),
                  last[0] == PEER and last[1] == COUNT[PEER])
            held = dac(ioc)
            check("the DAC follows the peer (%r near %d)" % (held, COUNT[PEER]),
                  held is not None and abs(held - COUNT[PEER]) < 100)

        # Feedback off again: back to the static setpoint.
        check("FBCK off", epics.caput(MUX + ":FBCK", 0, wait=True, timeout=5.0) == 1)
        time.sleep(0.5)
        back = status(ioc)
        check("feedback off again: slot 0 at the static setpoint (%r)" % (back,),
              back and back[0] == STATIC and back[1] == COUNT[STATIC])
        held = dac(ioc)
        check("the DAC back at the static setpoint (%r near %d)" % (held, COUNT[STATIC]),
              held is not None and abs(held - COUNT[STATIC]) < 100)
        check("no complaint", "vexaBoot:" not in ioc.text())
    finally:
        epics.ca.finalize_libca()
        ioc.stop()
    status_ = ioc.report(tail=8000)
    if not status_:
        print("vmeFeedbackCa: all checks passed")
    return status_


if __name__ == "__main__":
    sys.exit(main())

"""./run vme with its simulated feedback peer, in a private network namespace: the peer
publishes the corrector's setpoint on the fast link for every pulse of the timing fibre. With
the multiplexer's feedback switched on over Channel Access, the corrector's pull function takes
a blob on (nearly) every pulse and refuses (nearly) none, and the DAC follows the peer's
setpoint; switched off, it goes back to the static setpoint. The namespace's loopback is made
like a host's (no multicast flag or route) first.
usage: vmeFeedbackCa.py top build-dir   (inside inMcastNetns.sh)"""
import os
import re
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

# Slot 0's lines of vexazupaStatus (the slot every pulse matches).
STATUS = re.compile(r"Bval = (\S+)\n  Ival = \S+\n  Vval = \S+\n  dacval = (-?\d+)\n"
                    r"  calcBadCnt= -?\d+\n  zupaBadCnt = \d+\n  total zupaCnt = (\d+)\n"
                    r"  zupa comm err = (\d+)\n")


def status(ioc):
    """(Bval, dacval, total zupaCnt, zupa comm err) of slot 0, or None."""
    mark = len(ioc.text())
    ioc.send("vexazupaStatus\n")
    end = time.time() + 10
    while time.time() < end:
        m = STATUS.search(ioc.text()[mark:])
        if m:
            return float(m.group(1)), int(m.group(2)), int(m.group(3)), int(m.group(4))
        time.sleep(0.02)
    return None


def fiducials():
    """The unit's fiducial count now (its record processed on the spot)."""
    name = DEV + ":QEB:FIDCNT"
    epics.caput(name + ".PROC", 1, wait=True, timeout=5.0)
    return epics.caget(name, timeout=5.0, use_monitor=False)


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

        # Feedback on: over 5 s, a blob taken on at least 90 % of the pulses, under 5 % refused.
        check("FBCK on", epics.caput(MUX + ":FBCK", 1, wait=True, timeout=5.0) == 1)
        time.sleep(0.5)
        f0 = fiducials()
        s0 = status(ioc)
        time.sleep(5.0)
        s1 = status(ioc)
        f1 = fiducials()
        check("status and counts read (%r %r %r %r)" % (f0, s0, s1, f1),
              None not in (f0, s0, s1, f1))
        if None not in (f0, s0, s1, f1):
            pulses = f1 - f0
            taken = s1[2] - s0[2]
            refused = s1[3] - s0[3]
            print("vmeFeedbackCa: %d pulses, %d blobs taken, %d refused" % (pulses, taken, refused))
            check("pulses at 360 Hz (%d in about 5 s)" % pulses, pulses >= 0.9 * 5 * 360)
            check("total zupaCnt rises by %d of %d pulses (at least 90 %%)" % (taken, pulses),
                  taken >= 0.9 * pulses)
            check("zupa comm err rises by %d of %d pulses (under 5 %%)" % (refused, pulses),
                  refused < 0.05 * pulses)
            check("feedback on: slot 0 at the peer's setpoint (%r)" % (s1,),
                  s1[0] == PEER and s1[1] == COUNT[PEER])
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

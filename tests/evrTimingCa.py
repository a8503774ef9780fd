"""The timing layer in the VME IOC on the stand-in: a simulated receiver in slot 5 whose event
generator sends a pattern and a fiducial 360 times a second. A Channel Access client reads the
PATTERN record's pulse identifier, the time diagnostics and the fiducial rate. Then three
patterns, marked by name from the boot shell (simEvrEdef), carry event definition 3, the third
with its average done: a reading taken in each of those pulses, stamped with the fiducial's
time, is averaged and published to the vyk record of that device and event definition.
usage: evrTimingCa.py vexaBoot vexa.so vexa.dbd"""
import math
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testSkip  # noqa: E402
from vmeBootIoc import private_ca_port, timing_ioc, timing_rate_judged  # noqa: E402

boot, obj, dbd = sys.argv[1:4]
# The timing fibre goes to the last port of this process's own block, for the rate's judge.
FIBRE_PORT = private_ca_port() + 7

import epics  # noqa: E402  (after the environment it reads)

RECORDS = """record(longSub, "EVR:PATTERN") {
  field(INAM, "evrPatternProcInit")
  field(SNAM, "evrPatternProc")
  field(X, "1")
  field(Z, "0")
  field(MDEL, "-1")
  field(BRSV, "MINOR")
  field(FLNK, "BPM:EDEF3")
}
record(longSub, "EVR:FIDUCIAL") {
  field(INAM, "evrTimeProcInit")
  field(SNAM, "evrTimeProc")
  field(I, "1")
  field(J, "4")
}
record(longSub, "EVR:DIAG") {
  field(SNAM, "evrTimeDiag")
  field(SCAN, "1 second")
}
record(sub, "EVR:RATE1") {
  field(SNAM, "evrTimeRate")
  field(E, "1")
  field(SCAN, "2 second")
}
# A pulse of event definition 3 takes one reading of the device: the source reads the value
# the test put in BPM:FEED and is stamped with the fiducial's pulse (TSE 1); the ao hands it,
# with that time, to the averaging of device BPM1.
record(calcout, "BPM:EDEF3") {
  field(INPA, "EVR:PATTERN.H NPP")
  field(CALC, "A&8")
  field(OOPT, "When Non-zero")
  field(OUT, "BPM:SRC.PROC")
}
record(ao, "BPM:FEED") {
}
record(ai, "BPM:SRC") {
  field(INP, "BPM:FEED NPP")
  field(TSE, "1")
  field(FLNK, "BPM:BPM1")
}
record(ao, "BPM:BPM1") {
  field(DTYP, "vyk")
  field(OUT, "@BPM1")
  field(DOL, "BPM:SRC NPP")
  field(OMSL, "closed_loop")
}
record(vyk, "BPM:AVG4") {
  field(DTYP, "vyk")
  field(INP, "@BPM1")
  field(EDEF, "4")
  field(SCAN, "I/O Intr")
  field(TSE, "-2")
  field(MDEL, "-1")
}
"""

EDEF3 = 1 << 3


def main():
    why = testSkip.packet_socket_refused()
    if why:
        testSkip.skip("the timing fibre is watched on loopback: " + why)
    ioc = timing_ioc(boot, obj, dbd, RECORDS, fibre_port=FIBRE_PORT)
    check = ioc.check
    text = ioc.text
    wait_text = ioc.wait_text

    try:
        check("IOC comes up", wait_text("iocRun: All initialization complete"))
        # Pulse identifiers of successive fiducials, as the PATTERN record shows them, with the
        # severity of the same update (MINOR when the pattern's status is not 0) and its time.
        updates = []
        pv = epics.PV("EVR:PATTERN.L", form="time")

        def seen(value=None, severity=None, posixseconds=0, nanoseconds=0, **kw):
            updates.append((int(value), severity, posixseconds, nanoseconds))

        pv.add_callback(seen)
        # The host stalls the IOC, its generator with it, for longer than the timing task waits
        # for a fiducial: pulses are skipped, none may come back. Then as many updates as a
        # loaded host lets the record task make, 100 at least.
        for _ in range(3):
            time.sleep(0.5)
            os.kill(ioc.proc.pid, signal.SIGSTOP)
            time.sleep(0.1)
            os.kill(ioc.proc.pid, signal.SIGCONT)
        end = time.time() + 30.0
        while len(updates) < 200 and time.time() < end:
            time.sleep(0.2)
        pv.clear_callbacks()
        updates = list(updates)
        check("PATTERN L seen advancing (%d values)" % len(updates), len(updates) >= 100)
        # A pulse without a valid pattern (lost, or the wait for a fiducial timed out) carries
        # the invalid identifier, and its status says so.
        unmarked = [u for u in updates if u[0] == 0x1FFFF and u[1] == 0]
        check("invalid pulse identifiers come with a status (%s)" % unmarked[:5], not unmarked)
        # A fiducial the loaded host made late is skipped, never one taken twice: among valid
        # identifiers none repeats and L only moves forward, by exactly 1 where the record task
        # keeps up with the fiducials.
        valid = [u for u in updates if u[0] != 0x1FFFF]
        ids = [u[0] for u in valid]
        steps = [(b - a) % 131040 for a, b in zip(ids, ids[1:])]
        twice = [(valid[i], valid[i + 1]) for i, s in enumerate(steps) if s == 0]
        repeated = sorted(set(i for i in ids if ids.count(i) > 1))
        check("no pulse shown twice (repeated %s; successive updates %s)" % (repeated, twice[:3]),
              not repeated)
        # (how many pulses a longer step passes over is the host's: the record task shows the
        # current pulse once for all the fiducials it was held through)
        check("L advances by 1 per fiducial (steps %s)" % sorted(set(steps)),
              steps and all(s >= 1 for s in steps) and 1 in steps)
        # Both statuses are 0 but around a fiducial the loaded host delayed (a timeout or a
        # skipped pulse marks the next few): read until each has shown 0.
        pattern_vals, diag_vals = [], []
        for _ in range(20):
            pattern_vals.append(epics.caget("EVR:PATTERN", timeout=5.0, use_monitor=False))
            diag_vals.append(epics.caget("EVR:DIAG", timeout=5.0, use_monitor=False))
            if 0 in pattern_vals and 0 in diag_vals:
                break
            time.sleep(0.5)
        check("PATTERN VAL 0 (%s)" % pattern_vals, 0 in pattern_vals)
        check("evrTimeDiag VAL 0 (%s)" % diag_vals, 0 in diag_vals)
        # The rate against the fiducials the generator really sent between two processings.
        right, seen, _ = timing_rate_judged(epics, pv="EVR:RATE1", fibre_port=FIBRE_PORT)
        check("rate of code 1 is half the fiducials sent in each 2 s (%s)" % seen, right)

        # Averaging over three pulses of EDEF 3, fed 1, 2 and 3. Each pattern is marked only
        # once the previous reading was taken; a marked pulse the loaded host let pass before
        # its reading is marked again (its EDEF time then moves on, so no reading of it counts).
        readings = []
        src = epics.PV("BPM:SRC", form="time")
        src.add_callback(lambda value=None, posixseconds=0, nanoseconds=0, **kw:
                         readings.append((value, posixseconds, nanoseconds)))
        avg = epics.PV("BPM:AVG4", form="time")
        # Updates stamped by a pulse (the connection's first has the EPICS epoch, 631152000);
        # MDEL -1 posts every average, an equal one taken again included.
        published = []
        avg.add_callback(lambda value=None, posixseconds=0, nanoseconds=0, **kw:
                         posixseconds > 631152000 and
                         published.append((value, posixseconds, nanoseconds)))
        check("source connects", src.wait_for_connection(5.0) and avg.wait_for_connection(5.0))
        # A reading the loaded host takes after the next fiducial is stamped with that pulse and
        # does not count; the whole average is then taken again, started afresh by the init
        # mark on its first pulse.
        for attempt in range(3):
            del readings[:], published[:]
            taken = []
            for v in (1, 2, 3):
                check("feed %d" % v, epics.caput("BPM:FEED", v, wait=True, timeout=5.0) == 1)
                for _ in range(3):
                    ioc.send("simEvrEdef 5,%d,%d,0,0,%d\n" % (EDEF3, EDEF3 if v == 3 else 0,
                                                              EDEF3 if v == 1 else 0))
                    end = time.time() + 3.0
                    while time.time() < end and not [r for r in readings if r[0] == v]:
                        time.sleep(0.02)
                    got = [r for r in readings if r[0] == v]
                    if got:
                        taken.append(got[0])
                        break
            end = time.time() + 5.0
            while time.time() < end and not published:
                time.sleep(0.05)
            time.sleep(0.3)
            if published and epics.caget("BPM:AVG4.CNT", timeout=5.0) == 3:
                break
            print("average %d: readings %s, published %s; again" % (attempt + 1, taken, published))
        check("three readings taken in marked pulses (%s)" % taken, len(taken) == 3)
        check("published once (%s)" % published, len(published) == 1)
        cnt = epics.caget("BPM:AVG4.CNT", timeout=5.0)
        rms = epics.caget("BPM:AVG4.RMS", timeout=5.0)
        sevr = epics.caget("BPM:AVG4.SEVR", timeout=5.0)
        check("CNT 3 (%r)" % cnt, cnt == 3)
        check("VAL 2 (%s)" % published, published and published[-1][0] == 2.0)
        check("RMS sqrt(2.6875/3) (%r)" % rms,
              rms is not None and abs(rms - math.sqrt(2.6875 / 3)) < 1e-9)
        check("no alarm (%r)" % sevr, sevr == 0)
        if len(taken) == 3 and published:
            third = taken[2][1:]
            check("stamped with the third pulse %s (%s)" % (third, published[-1][1:]),
                  published[-1][1:] == third)
            check("a real pulse identifier (%#x)" % (third[1] & 0x1FFFF),
                  third[1] & 0x1FFFF != 0x1FFFF)
        check("no complaint", "vexaBoot:" not in text() and "simEvrEdef:" not in text())
    finally:
        epics.ca.finalize_libca()
        ioc.stop()
    return ioc.report(tail=6000)


if __name__ == "__main__":
    sys.exit(main())

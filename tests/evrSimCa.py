"""The simulated timing system as the VME IOC's timing records see it, over Channel Access. The
receiver in slot 5 gets the generator's patterns at 360 Hz: time slots 1..6 in turn, the
modulo-720 marker, a valid MPS word. Then faults are injected by name from the boot shell
(bad data buffers, receive violation, delayed interrupt, a late and a doubled fiducial, a
paused generator, a silent fibre that loses the heartbeat, a pattern time away from the
clock, with the kernel clock said synchronised or not) and each shows in the timing records'
status and counters, and timing recovers once it ends.
usage: evrSimCa.py vexaBoot vexa.so vexa.dbd"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmeBootIoc import private_ca_port, timing_ioc  # noqa: E402

boot, obj, dbd = sys.argv[1:4]
private_ca_port()

import epics  # noqa: E402  (after the environment it reads)

# The FIDUCIAL record (accepted time slots 1 and 4) counts every pulse (NALL), the pulses in an
# accepted slot (NACT, disabled by its L), those among them that are not in slot 1 or 4
# (BADSLOT) and the pulses of slot 4 alone (N4, disabled unless PATTERN's time slot is 4).
RECORDS = """record(bi, "EVR:LINK") {
  field(DTYP, "MRF Event Receiver")
  field(INP, "#C0 S0")
}
record(longSub, "EVR:PATTERN") {
  field(INAM, "evrPatternProcInit")
  field(SNAM, "evrPatternProc")
  field(X, "1")
  field(Z, "0")
  field(MDEL, "-1")
}
record(longSub, "EVR:FIDUCIAL") {
  field(INAM, "evrTimeProcInit")
  field(SNAM, "evrTimeProc")
  field(I, "1")
  field(J, "4")
  field(FLNK, "EVR:NALL")
}
record(calc, "EVR:NALL") {
  field(CALC, "A+1")
  field(INPA, "EVR:NALL NPP")
  field(FLNK, "EVR:NACT")
}
record(calc, "EVR:NACT") {
  field(CALC, "A+1")
  field(INPA, "EVR:NACT NPP")
  field(SDIS, "EVR:FIDUCIAL.L NPP")
  field(DISV, "1")
  field(FLNK, "EVR:BADSLOT")
}
record(calc, "EVR:BADSLOT") {
  field(CALC, "(B=1||B=4)?A:A+1")
  field(INPA, "EVR:BADSLOT NPP")
  field(INPB, "EVR:PATTERN.C NPP")
  field(SDIS, "EVR:FIDUCIAL.L NPP")
  field(DISV, "1")
  field(FLNK, "EVR:NOT4")
}
record(calc, "EVR:NOT4") {
  field(CALC, "B#4")
  field(INPB, "EVR:PATTERN.C NPP")
  field(FLNK, "EVR:N4")
}
record(calc, "EVR:N4") {
  field(CALC, "A+1")
  field(INPA, "EVR:N4 NPP")
  field(SDIS, "EVR:NOT4 NPP")
  field(DISV, "1")
}
record(calc, "EVR:N121") {
  field(SCAN, "Event")
  field(EVNT, "121")
  field(CALC, "A+1")
  field(INPA, "EVR:N121 NPP")
}
record(event, "EVR:DIRQ") {
  field(DTYP, "MRF Event Receiver")
  field(INP, "#C0 S256")
  field(SCAN, "I/O Intr")
  field(FLNK, "EVR:N256")
}
record(calc, "EVR:N256") {
  field(CALC, "A+1")
  field(INPA, "EVR:N256 NPP")
}
record(longSub, "EVR:STATE") {
  field(SNAM, "evrPatternState")
}
record(longSub, "EVR:DIAG") {
  field(SNAM, "evrTimeDiag")
}
"""

# evrPatternState: bad times, timeouts, invalid MPS words, ntpStatus, no data, checksum errors;
# evrTimeDiag: same pulse, skipped pulses, fiducials without data.
STATE = {"F": "invalid", "J": "bad times", "O": "timeouts", "Q": "invalid MPS", "R": "ntpStatus",
         "K": "no data", "M": "checksum errors"}
DIAG = {"O": "same pulse", "P": "skipped", "Y": "fiducial no data"}


def read(rec, names):
    """The record processed now, then its fields."""
    epics.caput(rec + ".PROC", 1, wait=True, timeout=5.0)
    return {n: epics.caget("%s.%s" % (rec, n), timeout=5.0) for n in names}


def counters():
    c = {"STATE." + k: v for k, v in read("EVR:STATE", STATE).items()}
    c.update({"DIAG." + k: v for k, v in read("EVR:DIAG", DIAG).items()})
    return c


def delta(before, after):
    return {k: after[k] - before[k] for k in before if k != "STATE.R"}


def gets(*names):
    return [epics.caget(n, timeout=5.0) for n in names]


def main():
    ioc = timing_ioc(boot, obj, dbd, RECORDS, "ErDebug = 1\n")
    check = ioc.check
    text = ioc.text

    # Every PATTERN status, as it posts (MDEL -1), with the time it came.
    statuses = []
    lock = threading.Lock()

    def seen(value=None, **kw):
        with lock:
            statuses.append((time.time(), int(value)))

    def statuses_since(t):
        with lock:
            return [s for when, s in statuses if when >= t]

    def recovered(what, timeout=5.0):
        """PATTERN's status back to 0 and staying there for 60 pulses."""
        end = time.time() + timeout
        while time.time() < end:
            time.sleep(0.3)
            last = statuses_since(time.time() - 0.2)
            if len(last) >= 40 and not any(last):
                return check("%s: timing recovers" % what, True)
        check("%s: timing recovers (last statuses %s)" % (what, statuses_since(time.time() - 0.3)),
              False)

    def inject(line, settle):
        t = time.time()
        before = counters()
        ioc.send(line + "\n")
        time.sleep(settle)
        return t, before

    try:
        check("IOC comes up", ioc.wait_text("iocRun: All initialization complete"))
        pv = epics.PV("EVR:PATTERN", auto_monitor=True)
        pv.add_callback(seen)
        check("PATTERN connects", pv.wait_for_connection(5.0))
        time.sleep(1.0)

        # Healthy: time slots gate, the modulo-720 marker posts event 121, the MPS word is valid.
        ids121 = []
        pid = epics.PV("EVR:PATTERN.L", auto_monitor=True)
        check("PATTERN.L connects", pid.wait_for_connection(5.0))
        m121 = epics.PV("EVR:N121")
        m121.add_callback(lambda value=None, **kw: ids121.append(pid.value))
        before = counters()
        n0 = gets("EVR:NALL", "EVR:NACT", "EVR:N4", "EVR:BADSLOT", "EVR:N121")
        time.sleep(4.5)
        n1 = gets("EVR:NALL", "EVR:NACT", "EVR:N4", "EVR:BADSLOT", "EVR:N121")
        d = delta(before, counters())
        nall, nact, n4, bad, n121 = [b - a for a, b in zip(n0, n1)]
        check("pulses counted (%d)" % nall, nall > 1000)
        check("a third of the pulses in the accepted slots 1 and 4 (%d of %d)" % (nact, nall),
              abs(nact - nall / 3.0) <= 0.02 * nall)
        check("a record gated on slot 4 processes a sixth of the pulses (%d of %d)" % (n4, nall),
              abs(n4 - nall / 6.0) <= 0.02 * nall)
        check("gated records see slots 1 and 4 only (%d others)" % bad, bad <= 0.005 * nall)
        check("event 121 once every 720 pulses (%d in %d pulses)" % (n121, nall),
              n121 >= 1 and abs(n121 - nall / 720.0) <= 1)
        # (the first update is the connection's)
        steps = [(b - a) % 131040 for a, b in zip(ids121[1:], ids121[2:])]
        check("event 121 720 pulses apart (%s)" % steps,
              steps and all(abs(s - 720) <= 3 for s in steps))
        # Only an invalid pattern (a fiducial the loaded host delayed past the wait) counts.
        check("no invalid MPS word in a valid pattern (%s)" % d,
              d["STATE.Q"] <= d["STATE.O"] + d["STATE.K"] + d["STATE.F"])
        mps = epics.caget("EVR:PATTERN.I", timeout=5.0)
        check("MPS word valid (%r)" % mps, mps is not None and int(mps) & 1 == 1)
        check("healthy: no bad buffer (%s)" % d, d["STATE.M"] == 0)

        # Data buffers of the wrong size, then with a checksum error: counted, those pulses
        # without data.
        for line, what in (("simEvrBadBuffer 5,48,0,4", "48-byte buffers"),
                           ("simEvrBadBuffer 5,0,1,4", "checksum errors")):
            t, before = inject(line, 0.5)
            d = delta(before, counters())
            check("%s counted (%s)" % (what, d), d["STATE.M"] == 4)
            check("%s: pulses without data (%s)" % (what, sorted(set(statuses_since(t)))),
                  2 in statuses_since(t))
            recovered(what)

        # A receive violation: the link reads bad once, then good again.
        ioc.send("simEvrViolation 5\n")
        time.sleep(0.3)
        link = [read("EVR:LINK", ["VAL"])["VAL"] for _ in range(2)]
        check("link bad after a violation, then good (%s)" % link, link == [0, 1])
        check("violation reported", ioc.wait_text("Receiver Link (Taxi) Error", timeout=2.0))

        # The delayed interrupt scans the records of event 256.
        n = epics.caget("EVR:N256", timeout=5.0)
        for _ in range(2):
            ioc.send("simEvrDelayedIrq 5\n")
            time.sleep(0.3)
        n2 = epics.caget("EVR:N256", timeout=5.0)
        check("event 256 twice (%s -> %s)" % (n, n2), n2 - n == 2)

        # A fiducial 100 ms late: the timing task's wait times out.
        t, before = inject("simEvrLateFiducial 5,100", 0.5)
        d = delta(before, counters())
        check("late fiducial: a timeout (%s)" % d, d["STATE.O"] >= 1)
        recovered("late fiducial")
        # A doubled fiducial: the second finds the task busy or brings the same pulse again.
        t, before = inject("simEvrDoubleFiducial 5", 0.5)
        d = delta(before, counters())
        check("doubled fiducial counted (%s)" % d,
              d["DIAG.Y"] + d["DIAG.O"] + d["STATE.K"] >= 1)
        recovered("doubled fiducial")

        # The generator paused for 1.5 s: timeouts, its pulses lost; the heartbeat goes on.
        mark = len(text())
        pulse = pid.value
        t, before = inject("simEvrPause 5", 1.5)
        ioc.send("simEvrResume 5\n")
        time.sleep(0.5)
        d = delta(before, counters())
        jump = (pid.value - pulse) % 131040
        check("pause: timeouts (%s)" % d, d["STATE.O"] >= 10)
        check("pause: status 10 shown", 10 in statuses_since(t))
        check("pause: the pulses of the pause lost (%d pulses on)" % jump, 540 <= jump <= 900)
        check("pause: heartbeat kept", "Lost Heartbeat" not in text()[mark:])
        recovered("pause")

        # The fibre silent for 2.5 s: timeouts, and the heartbeat lost.
        t, before = inject("simEvrHeartbeatLoss 5,2500", 3.0)
        d = delta(before, counters())
        check("heartbeat loss: timeouts (%s)" % d, d["STATE.O"] >= 10)
        check("heartbeat loss: status 10 shown", 10 in statuses_since(t))
        check("heartbeat loss reported", "Lost Heartbeat" in text()[mark:])
        recovered("heartbeat loss")

        # Pattern times 11 s ahead of the clock: refused (status 3) while the kernel clock is
        # synchronised, accepted while it is not; counted as bad times either way.
        for sync, status in ((1, 3), (0, 0)):
            ioc.send("kernelSimClockSync %d\n" % sync)
            t, before = inject("simEvrTimeOffset 5,11", 1.0)
            after = counters()
            d = delta(before, after)
            got = sorted(set(statuses_since(t + 0.5)))
            check("clock sync %d: bad times counted (%s)" % (sync, d), d["STATE.J"] > 100)
            check("clock sync %d: ntpStatus %d (%s)" % (sync, 1 - sync, after["STATE.R"]),
                  after["STATE.R"] == 1 - sync)
            # (a fiducial the loaded host delays shows its own status beside)
            check("clock sync %d: status %d (%s)" % (sync, status, got),
                  status in got and (3 - status) not in got)
            ioc.send("simEvrTimeOffset 5,0\n")
            recovered("time offset, clock sync %d" % sync)
        before = counters()
        time.sleep(1.0)
        d = delta(before, counters())
        check("pattern time right again: no bad time (%s)" % d, d["STATE.J"] == 0)
        check("no complaint", "simEvr" not in text() and "vexaBoot:" not in text())
    finally:
        epics.ca.finalize_libca()
        ioc.stop()
    return ioc.report(tail=6000)


if __name__ == "__main__":
    sys.exit(main())

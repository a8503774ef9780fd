"""The simulated timing system as the VME IOC's timing records see it, over Channel Access. The
receiver in slot 5 gets the generator's patterns at 360 Hz: time slots 1..6 in turn, the
modulo-720 marker, a valid MPS word. Then faults are injected by name from the boot shell
(bad data buffers, receive violation, delayed interrupt, a late and a doubled fiducial, a
paused generator, a silent fibre that loses the heartbeat, a pattern time away from the
clock, with the kernel clock said synchronised or not) and each shows in the timing records'
status and counters, and timing recovers once it ends.

A loaded host delays the timing task, its records and the generator, and the IOC then rightly
shows invalid patterns, timeouts and skipped pulses. So each check judges the IOC against what
it and the generator counted themselves, and against records of the test's own that the IOC
processes with the pulse they look at, never against how often a quiet host lets things happen.
usage: evrSimCa.py vexaBoot vexa.so vexa.dbd"""
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmeBootIoc import private_ca_port, timing_ioc  # noqa: E402

boot, obj, dbd = sys.argv[1:4]
private_ca_port()

import epics  # noqa: E402  (after the environment it reads)

PULSE_INVALID = 0x1FFFF
# A pattern the IOC took (0) or took with the sync-error bit (4); any other status is one the
# IOC made invalid.
ACCEPTED = (0, 4)

# The key of a marked pattern in the pipeline, the same wherever it is read: its time (seconds
# modulo 4096, and nanoseconds, whose low 17 bits are the pulse identifier) and its status;
# -1 for a pattern without the modulo-720 marker. A, B, C, D: the stage's word 0, seconds,
# nanoseconds and status.
KEY_CALC = "A&32768?(B%4096)*1000000000+C+8796093022208*D:-1"
KEY_STATUS = 8796093022208  # 2**43


def unkey(key):
    """(status, seconds modulo 4096 as a float, pulse identifier) of a marked pattern's key."""
    key = int(key)
    rest = key % KEY_STATUS
    return key // KEY_STATUS, rest // 10**9 + (rest % 10**9) * 1e-9, (rest % 10**9) & 0x1FFFF


def record(kind, name, *fields):
    """A record of the database: fields as (name, value), those with an empty value left out."""
    return 'record(%s, "%s") {\n%s}\n' % (kind, name, "".join(
        '  field(%s, "%s")\n' % f for f in fields if f[1] != ""))


def key_record(name, stage, flnk):
    return record("calc", name, ("INPA", stage + ".D NPP"), ("INPB", stage + ".M NPP"),
                  ("INPC", stage + ".N NPP"), ("INPD", stage + " NPP"), ("CALC", KEY_CALC),
                  ("FLNK", flnk))


def buffer_record(name, source, nsam, flnk=""):
    return record("compress", name, ("INP", source + " NPP"), ("ALG", "Circular Buffer"),
                  ("NSAM", str(nsam)), ("N", "1"), ("FLNK", flnk))


def stage_record(name, stage, flnk, event=False):
    """A longSub reading that pipeline stage; scanned by event 121 when asked."""
    scan = [("SCAN", "Event"), ("EVNT", "121"), ("PRIO", "HIGH")] if event else []
    return record("longSub", name, ("SNAM", "evrPatternProc"), ("Z", str(stage)), *scan,
                  ("FLNK", flnk))


# The record task processes PATTERN (the reader of the PATTERN message: the pipeline's current
# pulse) and then FIDUCIAL (accepted time slots 1 and 4; L is 1 when the current pulse is not in
# one) once per pass of the timing task, or once for several when the host held it. Each of its
# passes then appends one SAMPLE: the current pulse's identifier, status and time slot as
# PATTERN read them; FIDUCIAL's L; whether the current pulse was still the
# same after FIDUCIAL (CUR2), so that L belongs to that pulse; whether the newest pattern
# (NEXT2) is accepted but carries an invalid MPS word; and the parity of N4, a record that
# processes only in pulses of time slot 4 (disabled through NOT4).
# Bits of a sample: 0-16 identifier, 17-20 status, 21-23 time slot, 24 not active, 25 same
# pulse, 26 MPS invalid, 27 N4 parity.
SAMPLE_CALC = "A+131072*(B+16*(C+8*(D+2*(A=E&&A#131071)+4*F+8*(G%2))))"
SAMPLES = 2000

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
  field(FLNK, "EVR:PASS")
}
record(fanout, "EVR:PASS") {
  field(LNK1, "EVR:NOT4")
  field(LNK2, "EVR:N4")
  field(LNK3, "EVR:NEXT1")
  field(LNK4, "EVR:NEXT2")
  field(LNK5, "EVR:CUR2")
  field(LNK6, "EVR:MPSBAD")
}
record(calc, "EVR:NOT4") {
  field(CALC, "B#4")
  field(INPB, "EVR:PATTERN.C NPP")
}
record(calc, "EVR:N4") {
  field(CALC, "A+1")
  field(INPA, "EVR:N4 NPP")
  field(SDIS, "EVR:NOT4 NPP")
  field(DISV, "1")
}
""" + stage_record("EVR:NEXT1", 1, "") + stage_record("EVR:NEXT2", 2, "") + \
    stage_record("EVR:CUR2", 0, "") + """record(calc, "EVR:MPSBAD") {
  field(INPA, "EVR:NEXT2 NPP")
  field(INPB, "EVR:NEXT2.I NPP")
  field(CALC, "A=0&&!(B&1)")
  field(FLNK, "EVR:SAMPLE")
}
record(calc, "EVR:SAMPLE") {
  field(INPA, "EVR:PATTERN.L NPP")
  field(INPB, "EVR:PATTERN NPP")
  field(INPC, "EVR:PATTERN.C NPP")
  field(INPD, "EVR:FIDUCIAL.L NPP")
  field(INPE, "EVR:CUR2.L NPP")
  field(INPF, "EVR:MPSBAD NPP")
  field(INPG, "EVR:N4 NPP")
  field(CALC, "%s")
  field(FLNK, "EVR:SAMPLES")
}
""" % SAMPLE_CALC + buffer_record("EVR:SAMPLES", "EVR:SAMPLE", SAMPLES, "EVR:SEEN") + """
# The marked patterns the record task sees in the current pulse and the next two: each is seen
# in up to three passes, so a host that lets the record task miss a pass or two loses none.
record(calcout, "EVR:SEEN") {
  field(INPA, "EVR:PATTERN.D NPP")
  field(INPB, "EVR:NEXT1.D NPP")
  field(INPC, "EVR:NEXT2.D NPP")
  field(CALC, "((A|B|C)&32768)>0")
  field(OOPT, "When Non-zero")
  field(OUT, "EVR:SEENK0.PROC")
}
""" + key_record("EVR:SEENK0", "EVR:PATTERN", "EVR:SEENK1") + \
    key_record("EVR:SEENK1", "EVR:NEXT1", "EVR:SEENK2") + \
    key_record("EVR:SEENK2", "EVR:NEXT2", "EVR:SEEN0") + \
    buffer_record("EVR:SEEN0", "EVR:SEENK0", 500, "EVR:SEEN1") + \
    buffer_record("EVR:SEEN1", "EVR:SEENK1", 500, "EVR:SEEN2") + \
    buffer_record("EVR:SEEN2", "EVR:SEENK2", 500) + """
# Each event 121 (posted by the pattern reception when the pattern it puts into the pipeline's
# newest stage carries the modulo-720 marker) is scanned in the high-priority callback thread,
# after the post and so at that stage or further on: the keys of the newest four stages, read
# in the order the patterns move so that one moving on in between is still read, and of the
# last pulse in an accepted time slot (a copy of an older one), each appended to its buffer.
""" + stage_record("EVR:M121S3", 3, "EVR:M121S2", event=True) + \
    stage_record("EVR:M121S2", 2, "EVR:M121S1") + stage_record("EVR:M121S1", 1, "EVR:M121S0") + \
    stage_record("EVR:M121S0", 0, "EVR:M121S4") + stage_record("EVR:M121S4", 4, "EVR:M121K3") + \
    key_record("EVR:M121K3", "EVR:M121S3", "EVR:M121K2") + \
    key_record("EVR:M121K2", "EVR:M121S2", "EVR:M121K1") + \
    key_record("EVR:M121K1", "EVR:M121S1", "EVR:M121K0") + \
    key_record("EVR:M121K0", "EVR:M121S0", "EVR:M121K4") + \
    key_record("EVR:M121K4", "EVR:M121S4", "EVR:M121B3") + \
    buffer_record("EVR:M121B3", "EVR:M121K3", 500, "EVR:M121B2") + \
    buffer_record("EVR:M121B2", "EVR:M121K2", 500, "EVR:M121B1") + \
    buffer_record("EVR:M121B1", "EVR:M121K1", 500, "EVR:M121B0") + \
    buffer_record("EVR:M121B0", "EVR:M121K0", 500, "EVR:M121B4") + \
    buffer_record("EVR:M121B4", "EVR:M121K4", 500) + """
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
# Oldest first: the accepted-slot copy, then the current pulse up to the newest stage.
M121_STAGES = (4, 0, 1, 2, 3)

# evrPatternState: pattern receptions, invalid messages, bad times, timeouts, invalid MPS
# words, ntpStatus, no data, checksum errors; evrTimeDiag: advances, same pulse, skipped, pulse errors, fiducials without data.
STATE = {"D": "receptions", "F": "invalid", "J": "bad times", "O": "timeouts",
         "Q": "invalid MPS", "R": "ntpStatus", "K": "no data", "M": "checksum errors"}
DIAG = {"M": "advances", "O": "same pulse", "P": "skipped", "S": "pulse errors",
        "Y": "fiducial no data"}


class ReadFailed(Exception):
    """A Channel Access read or put that did not complete; already counted as a failed check."""


def unpack(sample):
    s = int(sample)
    return {"pulse": s & 0x1FFFF, "status": (s >> 17) & 0xF, "slot": (s >> 21) & 7,
            "not active": (s >> 24) & 1, "same pulse": (s >> 25) & 1,
            "mps invalid": (s >> 26) & 1, "n4 parity": (s >> 27) & 1}


def main():
    booted = time.time()
    ioc = timing_ioc(boot, obj, dbd, RECORDS, "ErDebug = 1\n")
    check = ioc.check
    text = ioc.text
    phase_name = ["start"]

    def get(name, **kw):
        value = epics.caget(name, timeout=5.0, **kw)
        if value is None:
            check("%s: %s could not be read" % (phase_name[0], name), False)
            raise ReadFailed(name)
        return value

    def put(name, value):
        if epics.caput(name, value, wait=True, timeout=5.0) != 1:
            check("%s: %s could not be written" % (phase_name[0], name), False)
            raise ReadFailed(name)

    def read(rec, names):
        """The record processed now, then its fields."""
        put(rec + ".PROC", 1)
        return {n: get("%s.%s" % (rec, n)) for n in names}

    def counters():
        c = {"STATE." + k: v for k, v in read("EVR:STATE", STATE).items()}
        c.update({"DIAG." + k: v for k, v in read("EVR:DIAG", DIAG).items()})
        return c

    def delta(before, after):
        return {k: after[k] - before[k] for k in before if k != "STATE.R"}

    serial = [0]

    def run(line, timeout=30.0):
        """A line of the boot shell, waited for: the console up to its end."""
        serial[0] += 1
        done = "done%d" % serial[0]
        mark = len(text())
        ioc.send("%s\necho %s\n" % (line, done))
        if not ioc.wait_text(done + "\n", mark, timeout):
            check("%s: the boot shell ran '%s'" % (phase_name[0], line), False)
            raise ReadFailed(line)
        return text()[mark:]

    def generator():
        """What the generator did (simEvrCounts), as a dict."""
        out = run("simEvrCounts 5")
        m = re.search(r"evr generator in slot 5: pulse (\d+), fiducials (\d+), lost periods "
                      r"(\d+), quiet periods (\d+), longest hold ([0-9.]+) s; buffers the card "
                      r"missed (\d+)", out)
        if not m:
            check("%s: the generator's counts (%r)" % (phase_name[0], out), False)
            raise ReadFailed("simEvrCounts")
        return dict(zip(("pulse", "fiducials", "lost", "quiet", "hold", "missed"),
                        [int(g) for g in m.groups()[:4]] + [float(m.group(5)),
                                                            int(m.group(6))]))

    def samples(reset=False):
        """The record task's samples since the last reset, oldest first."""
        if reset:
            put("EVR:SAMPLES.RES", 1)
            return []
        n = int(get("EVR:SAMPLES.NUSE"))
        return [unpack(s) for s in list(get("EVR:SAMPLES", count=SAMPLES))[:n]] if n else []

    def buffers(names):
        """The buffers, filled together, as rows of one entry of each (those all hold)."""
        columns = []
        for name in names:
            n = int(get(name + ".NUSE"))
            columns.append(list(get(name, count=500))[:n] if n else [])
        return list(zip(*columns))

    # Every PATTERN status, as it posts (MDEL -1), with the time it came.
    statuses = []
    lock = threading.Lock()

    def seen(value=None, **kw):
        if value is not None:
            with lock:
                statuses.append((time.time(), int(value)))

    def statuses_since(t):
        with lock:
            return [s for when, s in statuses if when >= t]

    def recovered(what, timeout=20.0):
        """PATTERN's status 0 for 40 updates in a row after now: valid patterns flow again (a
        loaded host may spoil a few on the way)."""
        t = time.time()
        end = t + timeout
        while time.time() < end:
            time.sleep(0.3)
            run_ = 0
            for s in statuses_since(t):
                run_ = run_ + 1 if s == 0 else 0
                if run_ >= 40:
                    return check("%s: timing recovers" % what, True)
        check("%s: timing recovers (statuses since %s)" % (what, statuses_since(t)[-60:]), False)

    def quiet_stretch(what, line, seconds, end_line=None):
        """The generator quiet from the line on, for that long or until the end line; judged by
        pause_counts. The console's length before, and the generator's counts around it."""
        mark = len(text())
        before = counters()
        g0 = generator()
        samples(reset=True)
        run(line)
        time.sleep(seconds)
        if end_line:
            run(end_line)
        g1 = generator()
        time.sleep(0.5)
        got = samples()
        pause_counts(check, what, g0, g1, before, counters(), delta, got)
        return mark, g0, g1, got

    class Phase:
        def __init__(self, name):
            self.name = name

        def __enter__(self):
            phase_name[0] = self.name

        def __exit__(self, kind, value, tb):
            return kind is ReadFailed

    try:
        check("IOC comes up", ioc.wait_text("iocRun: All initialization complete"))
        pv = epics.PV("EVR:PATTERN", auto_monitor=True)
        pv.add_callback(seen)
        check("PATTERN connects", pv.wait_for_connection(5.0))
        time.sleep(1.0)

        with Phase("healthy"):
            healthy(check, counters, delta, samples, get)

        # Data buffers of the wrong size, then with a checksum error: counted, and their
        # fiducials find no data.
        for line, what in (("simEvrBadBuffer 5,48,0,4", "48-byte buffers"),
                           ("simEvrBadBuffer 5,0,1,4", "checksum errors")):
            with Phase(what):
                before, card = counters(), generator()["missed"]
                run(line)
                end = time.time() + 10.0
                while delta(before, counters())["STATE.M"] < 4 and time.time() < end:
                    time.sleep(0.1)
                time.sleep(0.3)  # nothing more may follow
                d = delta(before, counters())
                # All four, but those the card missed because the host held its driver up.
                missed = generator()["missed"] - card
                check("%s counted (%s; the card missed %d)" % (what, d, missed),
                      4 - missed <= d["STATE.M"] <= 4)
                # Each such fiducial reads no data, or finds the timing task still busy.
                check("%s: their fiducials without data (%s)" % (what, d),
                      d["STATE.K"] + d["DIAG.Y"] >= d["STATE.M"])
                recovered(what)

        with Phase("receive violation"):
            # The link reads bad once, then good again.
            run("simEvrViolation 5")
            link = [read("EVR:LINK", ["VAL"])["VAL"] for _ in range(2)]
            check("link bad after a violation, then good (%s)" % link, link == [0, 1])
            check("violation reported", ioc.wait_text("Receiver Link (Taxi) Error", timeout=10.0))

        with Phase("delayed interrupt"):
            # The delayed interrupt scans the records of event 256.
            n = get("EVR:N256")
            for _ in range(2):
                run("simEvrDelayedIrq 5")
            end = time.time() + 10.0
            while time.time() < end and get("EVR:N256") < n + 2:
                time.sleep(0.1)
            time.sleep(0.5)  # nothing more may follow
            n2 = get("EVR:N256")
            check("event 256 twice (%s -> %s)" % (n, n2), n2 - n == 2)

        with Phase("late fiducial"):
            # A fiducial 200 ms late: the timing task's wait (60 ms) times out. Only a host that
            # held the timing task itself for most of those 200 ms right before its wait could
            # spare it that: tried up to three times.
            tries = []
            for _ in range(3):
                before = counters()
                run("simEvrLateFiducial 5,200")
                time.sleep(0.5)
                tries.append(delta(before, counters()))
                if tries[-1]["STATE.O"] >= 1:
                    break
            check("late fiducial: a timeout (%s)" % tries, tries[-1]["STATE.O"] >= 1)
            recovered("late fiducial")

        with Phase("doubled fiducial"):
            # The second finds the task busy, brings the same pulse again, or finds no data.
            before = counters()
            run("simEvrDoubleFiducial 5")
            end = time.time() + 10.0
            while True:
                d = delta(before, counters())
                # (beside an invalid pattern the same pulse is counted as a pulse error)
                ok = d["DIAG.Y"] + d["DIAG.O"] + d["STATE.K"] + d["DIAG.S"] >= 1
                if ok or time.time() > end:
                    break
                time.sleep(0.2)
            check("doubled fiducial counted (%s)" % d, ok)
            recovered("doubled fiducial")

        with Phase("pause"):
            # The generator paused for 1.5 s: timeouts, its pulses lost; the heartbeat goes on.
            mark, g0, g1, got = quiet_stretch("pause", "simEvrPause 5", 1.5, "simEvrResume 5")
            # From the pulse the generator was at before it to the pulses the record task showed
            # after, the step over the pause skips its pulses: they are lost, not sent late.
            ref = (g0["pulse"] - 1) % 131040
            valid = [ref] + [s["pulse"] for s in got
                             if s["status"] == 0 and 0 < (s["pulse"] - ref) % 131040 < 65520]
            step = max([(b - a) % 131040 for a, b in zip(valid, valid[1:])] or [0])
            quiet = g1["quiet"] - g0["quiet"]
            check("pause: the pulses of the pause lost (a step of %d pulses; %d periods quiet)"
                  % (step, quiet), step > quiet)
            # A heartbeat every second: lost only when the host held the generator over 0.6 s.
            check("pause: heartbeat kept (the host held the generator %.3f s at most)"
                  % g1["hold"], "Lost Heartbeat" not in text()[mark:] or g1["hold"] > 0.59)
            recovered("pause")

        with Phase("heartbeat loss"):
            # The fibre silent for 2.5 s: timeouts, and the heartbeat lost.
            mark, g0, g1, got = quiet_stretch("heartbeat loss", "simEvrHeartbeatLoss 5,2500",
                                              2.7)
            check("heartbeat loss reported",
                  ioc.wait_text("Lost Heartbeat", mark, timeout=10.0))
            recovered("heartbeat loss")

        # Pattern times 11 s ahead of the clock: refused (status 3) while the kernel clock is
        # synchronised, accepted while it is not; counted as bad times either way.
        for sync in (1, 0):
            with Phase("clock sync %d" % sync):
                run("kernelSimClockSync %d" % sync)
                before = counters()
                samples(reset=True)
                run("simEvrTimeOffset 5,11")
                end = time.time() + 10.0
                while delta(before, counters())["STATE.J"] < 100 and time.time() < end:
                    time.sleep(0.2)
                after = counters()
                got = [s["status"] for s in samples()]
                run("simEvrTimeOffset 5,0")
                d = delta(before, after)
                shown = sorted(set(got))
                check("clock sync %d: bad times counted (%s)" % (sync, d), d["STATE.J"] >= 100)
                check("clock sync %d: ntpStatus %d (%s)" % (sync, 1 - sync, after["STATE.R"]),
                      after["STATE.R"] == 1 - sync)
                # Pulse by pulse as the record task saw them (a fiducial the loaded host
                # delays shows its own status beside): synchronised, the patterns are refused
                # from the first one with the offset on; not synchronised, they are taken.
                if sync:
                    refused = got.index(3) if 3 in got else len(got)
                    check("clock sync 1: status 3 from the first pattern refused on (%s; %s "
                          "after it)" % (shown, sorted(set(got[refused:]))),
                          3 in got and 0 not in got[refused:])
                else:
                    check("clock sync 0: status 0, never 3 (%s)" % shown,
                          0 in got and 3 not in got)
                recovered("time offset, clock sync %d" % sync)

        with Phase("time right again"):
            before = counters()
            time.sleep(1.0)
            d = delta(before, counters())
            check("pattern time right again: no bad time (%s)" % d, d["STATE.J"] == 0)

        with Phase("event 121"):
            elapsed = time.time() - booted
            judge_121(check, buffers, elapsed)
        check("no complaint", "simEvr" not in text() and "vexaBoot:" not in text())
    finally:
        epics.ca.finalize_libca()
        ioc.stop()
    return ioc.report(tail=6000)


def healthy(check, counters, delta, samples, get):
    """Time slots gate, the MPS word is valid; judged pulse by pulse on the record task's own
    samples, of which there are as many as the host let it process."""
    before = counters()
    samples(reset=True)
    got = []
    end = time.time() + 30.0
    # Enough samples to see every time slot both ways, and at least 4 s of them.
    start = time.time()
    while True:
        time.sleep(1.0)
        got = samples()
        slots = set(s["slot"] for s in got if s["same pulse"] and s["status"] == 0)
        if (time.time() - start >= 4.0 and slots >= set(range(1, 7))) or time.time() > end:
            break
    d = delta(before, counters())
    passes = d["DIAG.M"]
    check("the record task sampled pulses (%d samples, %d advances)" % (len(got), passes),
          0 < len(got) <= passes)
    same = [s for s in got if s["same pulse"]]
    valid = [s for s in same if s["status"] == 0]
    slots = sorted(set(s["slot"] for s in valid))
    check("valid pulses in every time slot sampled (%s)" % slots, slots == list(range(1, 7)))
    # The time slot is the pattern's own: the generator puts pulse p in slot p mod 6 + 1.
    wrong = [s for s in valid if s["slot"] != s["pulse"] % 6 + 1]
    check("time slot of each pulse decoded (%s)" % wrong[:3], not wrong)
    # FIDUCIAL's L, for the pulse PATTERN read: active in slots 1 and 4, and in an invalid
    # pattern's slot 0.
    gated = [s for s in same if s["not active"] != (s["slot"] not in (0, 1, 4))]
    check("FIDUCIAL gates on time slots 1 and 4 (%d of %d pulses wrong: %s)"
          % (len(gated), len(same), gated[:3]), not gated)
    # N4 processes exactly in the passes whose pulse is in slot 4.
    n4 = [(a, b) for a, b in zip(got, got[1:])
          if (a["n4 parity"] != b["n4 parity"]) != (b["slot"] == 4)]
    check("a record gated on slot 4 processes in those pulses only (%d wrong: %s)"
          % (len(n4), n4[:2]), not n4 and any(s["slot"] == 4 for s in got))
    bad_mps = [s for s in got if s["mps invalid"]]
    check("no invalid MPS word in an accepted pattern (%d)" % len(bad_mps), not bad_mps)
    # The invalid-MPS counter counts each reception whose pattern the IOC made invalid (their
    # word 5 is 0): at least the timeouts, never more than the receptions not accepted.
    accepted = len(set(s["pulse"] for s in got if s["status"] == 0))
    check("invalid MPS words counted for invalid patterns only (%s; %d accepted seen)"
          % (d, accepted),
          d["STATE.O"] <= d["STATE.Q"] <= d["STATE.D"] - accepted + 3)
    check("healthy: no bad buffer (%s)" % d, d["STATE.M"] == 0)


def pause_counts(check, what, g0, g1, before, after, delta, got):
    """A stretch without fiducials, as long as the generator's quiet periods: the timing task's
    wait (60 ms) times out, at most once per wait. (A host that holds the task only delays its
    timeout: the wait still ends without a fiducial.) A timeout puts three timeout patterns into
    the pipeline, each current in a pass of its own (60 ms apart): the record task, sampling
    from the stretch on, shows them."""
    d = delta(before, after)
    quiet = (g1["quiet"] - g0["quiet"]) / 360.0
    check("%s: timeouts (%s; %.2f s quiet)" % (what, d, quiet),
          d["STATE.O"] >= 1 or quiet <= 0.06)
    check("%s: no more timeouts than waits (%s; %.2f s quiet)" % (what, d, quiet),
          d["STATE.O"] <= quiet / 0.06 + 2)
    shown = sorted(set(s["status"] for s in got))
    check("%s: status 10 shown (%s)" % (what, shown), 10 in shown or d["STATE.O"] == 0)


def judge_121(check, buffers, elapsed):
    """Each event 121 against the pattern that carried it. The callback thread scanned the
    pipeline after the post, so the pattern is among the marked ones it found there, oldest
    first, less those taken by the scans before it. A marker is the generator's (an accepted
    pattern of a pulse that is a multiple of 720) or one the IOC forced onto an invalid pattern
    more than 2 s after the previous 121. A scan the host held until its pattern had left the
    pipeline finds none: it stands for a marked pattern the record task saw and no scan took.
    """
    def seen():
        return set(k for row in buffers(["EVR:SEEN0", "EVR:SEEN1", "EVR:SEEN2"])
                   for k in row if k >= 0)

    # The marked patterns seen a second before the scans are read must have theirs among them;
    # a scan may stand for one seen up to after that read.
    seen_before = seen()
    time.sleep(1.0)
    scans = buffers(["EVR:M121B%d" % s for s in M121_STAGES])
    seen_after = seen()
    check("event 121 posted (%d scans in %.0f s)" % (len(scans), elapsed), len(scans) >= 1)
    taken, late, rows = [], 0, []
    for row in scans:
        ordered = list(dict.fromkeys(k for k in row if k >= 0 and k not in taken))
        if ordered:
            taken.append(ordered[0])
            rows.append(unkey(ordered[0]))
        else:
            late += 1
            rows.append(None)
    describe = ", ".join("none" if r is None else "(status %d, %.3f s, pulse %d)" % r
                         for r in rows[:12]) + (", ..." if len(rows) > 12 else "")
    wrong = []
    previous = None
    for r in rows:
        if r is None:
            previous = None
            continue
        status, when, pulse = r
        if status in ACCEPTED:
            if pulse % 720:
                wrong.append("accepted pulse %d" % pulse)
        elif pulse != PULSE_INVALID:
            wrong.append("invalid pattern with pulse %d" % pulse)
        elif status == 10 and previous is not None:
            # A timeout pattern has the clock's time: more than 2 s after the previous 121's
            # post, which came after its own pattern's time (unless that one came from the
            # future, a pattern time the test put ahead of the clock).
            gap = (when - previous[1]) % 4096
            if gap < 2048 and gap <= 2.0:
                wrong.append("forced %.3f s after the previous" % gap)
        previous = r
    check("event 121 only with a pattern that carries the marker: the generator's every 720 "
          "pulses, or one forced onto an invalid pattern after 2 s (%d wrong: %s; scans: %s)"
          % (len(wrong), wrong[:5], describe), not wrong)
    unclaimed = [k for k in seen_before if k not in taken]
    check("every marked pattern the record task saw has its event 121 (%d not: %s; %d scans "
          "came after their pattern had left)"
          % (len(unclaimed), [unkey(k) for k in unclaimed][:5], late),
          len(unclaimed) <= late)
    unclaimed = [k for k in seen_after if k not in taken]
    check("event 121 with no marked pattern in the pipeline only for one the record task saw "
          "and no scan took (%d such scans, %d such patterns; scans: %s)"
          % (late, len(unclaimed), describe),
          late <= len(unclaimed))
    forced = [r for r in rows if r is not None and r[0] not in ACCEPTED]
    check("forced markers at most one per 2 s (%d in %.0f s)" % (len(forced), elapsed),
          len(forced) <= elapsed / 2.0 + 1)


if __name__ == "__main__":
    sys.exit(main())

"""The timing layer in the VME IOC on the stand-in: a simulated receiver in slot 5 whose event
generator sends a pattern and a fiducial 360 times a second. A Channel Access client reads the
PATTERN record's pulse identifier, the time diagnostics and the fiducial rate.
usage: evrTimingCa.py vexaBoot vexa.so vexa.dbd"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmeBootIoc import BootIoc, private_ca_port  # noqa: E402

boot, obj, dbd = sys.argv[1:4]
private_ca_port()

import epics  # noqa: E402  (after the environment it reads)

CRATE = """mrfEvr slot=5 address=0x300000 rate=360
"""
SCRIPT = """dbLoadDatabase("%s")
vexa_registerRecordDeviceDriver(pdbbase)
ErConfigure 0,0x300000,0x60,4,0
dbLoadRecords("timing.db")
iocInit
""" % dbd
RECORDS = """record(er, "EVR:ER") {
  field(OUT, "#C0 S0")
  field(ENAB, "Enabled")
}
record(erevent, "EVR:EV1") {
  field(OUT, "#C0 S0")
  field(ENAB, "Enabled")
  field(ENM, "1")
  field(VME, "Enabled")
  field(PINI, "YES")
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
"""


def main():
    ioc = BootIoc(boot, obj, {"crate.txt": CRATE, "st.cmd": SCRIPT, "timing.db": RECORDS})
    check = ioc.check
    text = ioc.text
    wait_text = ioc.wait_text

    try:
        check("IOC comes up", wait_text("iocRun: All initialization complete"))
        # Pulse identifiers of successive fiducials, as the PATTERN record shows them.
        ids = []
        steps = []
        pv = epics.PV("EVR:PATTERN.L")

        def seen(value=None, **kw):
            ids.append(int(value))

        pv.add_callback(seen)
        time.sleep(2.0)
        pv.clear_callbacks()
        for a, b in zip(ids, ids[1:]):
            steps.append((b - a) % 131040)
        check("PATTERN L seen advancing (%d values)" % len(ids), len(ids) > 100)
        # A fiducial the loaded host made late is skipped, never one taken twice: L only moves
        # forward, mostly by exactly 1.
        check("L advances by 1 per fiducial (steps %s)" % sorted(set(steps)),
              steps and all(s >= 1 for s in steps) and steps.count(1) > 0.5 * len(steps))
        check("PATTERN VAL 0", epics.caget("EVR:PATTERN", timeout=5.0) == 0)
        time.sleep(1.5)
        check("evrTimeDiag VAL 0", epics.caget("EVR:DIAG", timeout=5.0) == 0)
        rates = []
        for _ in range(3):
            time.sleep(2.0)
            rates.append(epics.caget("EVR:RATE1", timeout=5.0))
        check("rate of code 1 is 360 +- 1 (%s)" % rates,
              any(r is not None and abs(r - 360) <= 1 for r in rates))
        check("no complaint", "vexaBoot:" not in text())
    finally:
        epics.ca.finalize_libca()
        ioc.stop()
    return ioc.report(tail=6000)


if __name__ == "__main__":
    sys.exit(main())

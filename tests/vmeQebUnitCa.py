"""The VME IOC of iocBoot/vme, started by ./run vme, with the per-pulse unit's own longout, ao
and bo records added (vmeQebUnit.db for its unit QEB1): no record or driver may report a failed
initialisation at iocInit, the longouts start their monitor and alarm bookkeeping from their
value, a beam code written over CA reaches the unit, and the timing rate read over CA is what
the generator sent, also while it loses pulses.
usage: vmeQebUnitCa.py top build-dir   (inside inMcastNetns.sh)"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmeBootIoc import BOOT_DONE, BootIoc, private_ca_port, timing_rate_judged  # noqa: E402

top, build = sys.argv[1:3]
private_ca_port()
os.environ["VEXA_BUILD_DIR"] = build
for name in ("VEXA_DBD_DIR", "VEXA_TOP"):
    os.environ.pop(name, None)

import epics  # noqa: E402  (after the environment it reads)

QEB = "QEB1"


def script(folder):
    """iocBoot/vme's start-up script with the unit's records loaded before iocInit, written
    into folder."""
    with open(os.path.join(top, "iocBoot", "vme", "st.cmd")) as f:
        text = f.read()
    db = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vmeQebUnit.db")
    load = 'dbLoadRecords("%s", "QEB=%s")\n' % (db, QEB)
    at = text.index("\niocInit\n") + 1
    path = os.path.join(folder, "st.cmd")
    with open(path, "w") as f:
        f.write(text[:at] + load + text[at:])
    return path


def main(st):
    ioc = BootIoc.command([os.path.join(top, "run"), "vme", st])
    check = ioc.check
    try:
        check("IOC comes up", ioc.wait_text(BOOT_DONE, timeout=90))

        for rec, val in (("BEAMCODE_0", 40), ("TIMESLOT_0", 1), ("INCL_0_2", 0)):
            for field in ("MLST", "ALST", "LALM"):
                got = epics.caget("%s:%s.%s" % (QEB, rec, field), timeout=5.0, use_monitor=False)
                check("%s.%s is %d (%r)" % (rec, field, val, got), got == val)

        check("put the beam code",
              epics.caput(QEB + ":BEAMCODE_0", 45, wait=True, timeout=5.0) == 1)
        mark = len(ioc.text())
        ioc.send('drvQeb_show_qebPatternReport("%s")\n' % QEB)
        check("the unit's slot 0 has beam code 45",
              ioc.wait_text("data slot 0\n    beam code: 45, time slot: 0\n", mark))

        right, seen, _ = timing_rate_judged(epics)
        print("vmeQebUnitCa: rate of code 1: %s" % seen)
        check("rate of code 1 is half the fiducials sent between its processings (%s)" % seen,
              right)
        # The same while the generator loses pulses (fiducials held 20 ms late, the periods
        # passed meanwhile lost): the reading follows what was sent, far from 360.
        right, seen, lost = timing_rate_judged(
            epics, meanwhile=lambda: ioc.send("simEvrLateFiducial 5,20\n"))
        print("vmeQebUnitCa: rate of code 1, pulses lost: %s" % seen)
        check("rate of code 1 follows the fiducials sent while pulses are lost (%s)" % seen,
              right and lost >= 10)
    finally:
        epics.ca.finalize_libca()
        ioc.stop()
    return ioc.report(tail=8000)


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as work:
        sys.exit(main(script(work)))

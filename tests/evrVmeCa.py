"""The event receiver in the VME IOC on the stand-in: a simulated receiver in slot 5 and a PMC
receiver whose bridge EEPROM holds the PLX defaults. The start-up script shows the board's
CR, fixes the EEPROM (twice), configures card 0 and loads er, erevent, event and bi records;
then the ER console and a Channel Access client check the event RAM and the link health, and
event codes injected into the card by name (simEvrEvent, from the boot shell) scan the event
records of their code once each.
usage: evrVmeCa.py vexaBoot vexa.so vexa.dbd"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmeBootIoc import BootIoc, private_ca_port  # noqa: E402

boot, obj, dbd = sys.argv[1:4]
private_ca_port()

import epics  # noqa: E402  (after the environment it reads)

CRATE = """mrfEvr slot=5 address=0x300000 rate=0
mrfEvrPmc line=9 ssid=0x9030 ssvid=0x10B5
"""
SCRIPT = """vmeCRShow 5
evrEEPROMFixup 0,1
evrEEPROMFixup 0,1
dbLoadDatabase("%s")
vexa_registerRecordDeviceDriver(pdbbase)
ErConfigure 0,0x300000,0x60,4,0
dbLoadRecords("evr.db")
iocInit
""" % dbd
RECORDS = """record(er, "EVR:ER") {
  field(OUT, "#C0 S0")
  field(ENAB, "Enabled")
}
record(erevent, "EVR:EV40") {
  field(OUT, "#C0 S0")
  field(ENAB, "Enabled")
  field(ENM, "40")
  field(OUT0, "Enabled")
  field(VME, "Enabled")
  field(PINI, "YES")
}
record(erevent, "EVR:EV41") {
  field(OUT, "#C0 S0")
  field(ENAB, "Enabled")
  field(ENM, "41")
  field(VME, "Enabled")
}
record(event, "EVR:EVENT40") {
  field(DTYP, "MRF Event Receiver")
  field(INP, "#C0 S40")
  field(SCAN, "I/O Intr")
  field(FLNK, "EVR:N40")
}
record(calc, "EVR:N40") {
  field(CALC, "A+1")
  field(INPA, "EVR:N40 NPP")
}
record(event, "EVR:EVENT41") {
  field(DTYP, "MRF Event Receiver")
  field(INP, "#C0 S41")
  field(SCAN, "I/O Intr")
  field(FLNK, "EVR:N41")
}
record(calc, "EVR:N41") {
  field(CALC, "A+1")
  field(INPA, "EVR:N41 NPP")
}
record(bi, "EVR:LINK") {
  field(DTYP, "MRF Event Receiver")
  field(INP, "#C0 S0")
  field(SCAN, "1 second")
  field(ZNAM, "Error")
  field(ONAM, "OK")
}
"""


def main():
    ioc = BootIoc(boot, obj, {"crate.txt": CRATE, "st.cmd": SCRIPT, "evr.db": RECORDS})
    check = ioc.check
    text = ioc.text
    wait_text = ioc.wait_text

    serial = [0]

    def console(keys):
        """The console's answer to the keys, up to its end (the shell's next line)."""
        serial[0] += 1
        mark = len(text())
        ioc.send("ER\n%secho console%d\n" % (keys, serial[0]))
        check("console answers: " + keys.replace("\n", " "),
              wait_text("console%d\n" % serial[0], mark))
        return text()[mark:]

    try:
        check("IOC comes up", wait_text("iocRun: All initialization complete"))
        t = text()
        check("board identity", "CR Area for Slot 5\n" in t and "  Board ID 0x455246c8\n" in t)
        fixed = t.find("==> EEPROM successfully fixed\n")
        check("EEPROM fixed", fixed >= 0)
        check("then already OK", t.find("EVR EEPROM Contents already OK", fixed) > fixed)

        d = console("0\n1\nz\nq\n")
        check("RAM 1 active", "RAM 1 is Active!\n" in d)
        check("entry 40 in RAM 1", "RAM 0x28 (= 40), 0x8001\n" in d)
        check("register dump", "Control reg:    " in d and " 15 is set: *Card enabled \n" in d)

        check("put ENM 41", epics.caput("EVR:EV40.ENM", 41, wait=True, timeout=5.0) == 1)
        d = console("0\n2\nq\n")
        check("RAM 2 active", "RAM 2 is Active!\n" in d)
        check("entry 41 in RAM 2", "RAM 0x29 (= 41), 0x8001\n" in d)
        check("no entry 40 in RAM 2", "RAM 0x28" not in d)
        link = None
        for _ in range(50):  # scanned once a second
            link = epics.caget("EVR:LINK", as_string=True, timeout=5.0)
            if link == "OK":
                break
            time.sleep(0.1)
        check("link OK (read %r)" % link, link == "OK")
        check("er bus text", epics.caget("EVR:ER.BUSD", timeout=5.0) ==
              "VME Card 0, Slot 5, IRQ 4 (Vect 0x60)")

        # Event codes from the fibre: each code 40 scans the event record on 40 once; code 41
        # reaches the IOC (its own record counts it) but never the record on 40.
        check("put ENM 40 back", epics.caput("EVR:EV40.ENM", 40, wait=True, timeout=5.0) == 1)
        check("map 41", epics.caput("EVR:EV41.PROC", 1, wait=True, timeout=5.0) == 1)

        def inject(code, times):
            for _ in range(times):
                ioc.send("simEvrEvent 5,%d\n" % code)
                time.sleep(0.2)

        def settled(pv, want):
            value = None
            for _ in range(100):
                value = epics.caget(pv, timeout=5.0)
                if value == want:
                    break
                time.sleep(0.1)
            time.sleep(0.5)  # nothing more may follow
            return epics.caget(pv, timeout=5.0)

        inject(40, 5)
        n40 = settled("EVR:N40", 5)
        check("5 codes 40 process the event record 5 times (%r)" % n40, n40 == 5)
        inject(41, 3)
        n41 = settled("EVR:N41", 3)
        check("3 codes 41 process their own record 3 times (%r)" % n41, n41 == 3)
        n40 = epics.caget("EVR:N40", timeout=5.0)
        check("codes 41 leave the record on 40 alone (%r)" % n40, n40 == 5)
        check("no complaint", "vexaBoot:" not in text() and "simEvrEvent:" not in text())
    finally:
        epics.ca.finalize_libca()
        ioc.stop()
    return ioc.report()


if __name__ == "__main__":
    sys.exit(main())

"""The VME IOC on the stand-in with simulated boards, through a real Channel Access client:
an IP231 DAC channel written, an IP-ADC-8413 channel and a rumb board read, and the boards'
reports. usage: boardsCa.py vexaBoot vexa.so vexa.dbd"""
import math
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmeBootIoc import BootIoc, private_ca_port  # noqa: E402

private_ca_port()
import epics  # noqa: E402  (after the environment it reads)

CRATE = """\
ip231 carrier=0x0000 slot=0
hy8413 carrier=0x0000 slot=1 data5=40000
rumb base=0x100000 fw=0x0203 data5=3.25
"""

SCRIPT = """\
dbLoadDatabase("{dbd}")
vexa_registerRecordDeviceDriver(pdbbase)
ipacAddXy9660("0x0000")
ip231Create("dac0",0,0,"transparent")
ip8413Create("adc0",0,1,0,0)
RUMB_config(0, 0x100000)
dbLoadRecords("boards.db")
iocInit
"""

DB = """\
record(ao, "DAC0:3") {
    field(DTYP, "IP231")
    field(OUT, "@dac0:3:DATA")
    field(LINR, "NO CONVERSION")
}
record(ao, "DAC0:4") {
    field(DTYP, "IP231")
    field(OUT, "@dac0:4:DATA")
    field(LINR, "NO CONVERSION")
}
record(longin, "ADC0:NEG") {
    field(DTYP, "Hy8413")
    field(INP, "@adc0:-1:ID")
}
record(longin, "ADC0:MODEL") {
    field(DTYP, "Hy8413")
    field(INP, "@adc0:5:ID")
    field(PINI, "YES")
}
record(bi, "ADC0:ACRB1") {
    field(DTYP, "Hy8413")
    field(INP, "@adc0:1:ACR")
}
record(bi, "ADC0:ACRB3") {
    field(DTYP, "Hy8413")
    field(INP, "@adc0:3:ACR")
}
record(bo, "ADC0:ACR4") {
    field(DTYP, "Hy8413")
    field(OUT, "@adc0:4:ACR")
}
record(ai, "ADC0:5") {
    field(DTYP, "Hy8413")
    field(INP, "@adc0:5:DATA")
    field(SCAN, ".1 second")
}
record(vmeCard, "RUMB0:CARD") {
    field(DTYP, "RUMB")
    field(INP, "#C0 S0")
    field(SCAN, ".1 second")
    field(NELM, "4")
    field(FTVL, "DOUBLE")
    field(HOPR, "10")
    field(LOPR, "-10")
    field(EGU, "V")
    field(PREC, "2")
}
record(vmeCard, "RUMB9:CARD") {
    field(DTYP, "RUMB")
    field(INP, "#C9 S0")
}
record(ai, "RUMB0:5") {
    field(DTYP, "RUMB")
    field(INP, "#C0 S5 @D")
    field(SCAN, ".1 second")
}
record(bi, "RUMB0:CAL") {
    field(DTYP, "RUMB")
    field(INP, "#C0 S34 @3")
    field(SCAN, ".1 second")
}
"""


def ip231_count(value, channel):
    """The count the simulated IP231's calibration bytes give for value."""
    offset_err = 4 * (channel + 1)
    gain_err = 64 * channel - (512 if channel % 2 else 0)
    d = value * (1 + gain_err / 262144.0) + offset_err * 0.25 - gain_err * 0.125
    return min(max(int(math.trunc(d)), 0), 0xFFFF)


def adc_code(raw, channel):
    """The five-point correction with the simulated IP-ADC-8413's words of the channel."""
    g = [100 + channel, 16500 + channel, 32800 + channel, 49100 + channel, 65400 - channel]
    if raw > g[3]:
        d = (raw - g[3]) * 16376.0 / (g[4] - g[3]) + 49144
    elif raw >= g[2]:
        d = (raw - g[2]) * 16376.0 / (g[3] - g[2]) + 32767
    elif raw >= g[1]:
        d = (raw - g[2]) * 16377.0 / (g[2] - g[1]) + 32768
    else:
        d = (raw - g[1]) * 16377.0 / (g[1] - g[0]) + 16391
    return min(max(int(math.trunc(d)), 0), 0xFFFF)


def main():
    boot, obj, dbd = sys.argv[1:4]
    ioc = BootIoc(boot, obj, {"crate.txt": CRATE, "st.cmd": SCRIPT.format(dbd=dbd), "boards.db": DB},
                  refused=("ADC0:NEG", "RUMB9:CARD"))
    check = ioc.check

    def wait_output(text, timeout=30.0):
        return ioc.wait_text(text, 0, timeout)

    def shell(line):
        ioc.send(line + "\n")

    try:
        check("IOC up", wait_output("iocRun: All initialization complete"))

        check("put DAC", epics.caput("DAC0:3", 1000, wait=True, timeout=5.0) == 1)
        shell("ipSimShow 0,0,6")
        want = ip231_count(1000, 3)
        check("data word 3 holds the calibrated count %d" % want,
              wait_output("ipSim carrier 0x0 slot 0 io 0x06 = 0x%04x (%d)" % (want, want), 10))

        # A channel that never gets ready: the write fails with a WRITE alarm, in bounded time.
        shell("ipSimReady 0,0,0xffef")
        check("stuck wait for the shell", wait_output("vexa> ", 5))
        time.sleep(0.5)
        started = time.time()
        epics.caput("DAC0:4", 500, wait=True, timeout=10.0)
        check("stuck write returns", time.time() - started < 10.0)
        check("stuck write alarm", epics.caget("DAC0:4.STAT", timeout=5.0) == 2 and
              epics.caget("DAC0:4.SEVR", timeout=5.0) == 3)
        check("stuck write reported", wait_output("card dac0 channel 4 never became ready", 10))

        check("negative word offset refused", wait_output("Record ADC0:NEG word offset -1 is out of range!"))
        check("ID PROM word 5 is the model", epics.caget("ADC0:MODEL", timeout=5.0) == 0x8413)
        # bi number n reads ACR bit n-1 (ACR 0x000C after initialisation); bo writes bit n
        # inverted.
        epics.caput("ADC0:ACRB1.PROC", 1, wait=True, timeout=5.0)
        epics.caput("ADC0:ACRB3.PROC", 1, wait=True, timeout=5.0)
        check("ACR bit 0 clear", epics.caget("ADC0:ACRB1", timeout=5.0) == 0)
        check("ACR bit 2 set", epics.caget("ADC0:ACRB3", timeout=5.0) == 1)
        epics.caput("ADC0:ACR4", 0, wait=True, timeout=5.0)
        shell("ipSimShow 0,1,0x34")
        check("bo 0 sets ACR bit 4", wait_output("ipSim carrier 0x0 slot 1 io 0x34 = 0x001c", 10))
        epics.caput("ADC0:ACR4", 1, wait=True, timeout=5.0)
        shell("ipSimShow 0,1,0x34")
        check("bo 1 clears ACR bit 4", wait_output("ipSim carrier 0x0 slot 1 io 0x34 = 0x000c", 10))

        check("ADC corrected", epics.caget("ADC0:5", timeout=5.0) == adc_code(40000, 5))
        check("card status", epics.caget("RUMB0:CARD", as_string=True, timeout=5.0) == "Successful")
        check("card size", epics.caget("RUMB0:CARD.CSIZ", timeout=5.0) == 256)
        check("card firmware", epics.caget("RUMB0:CARD.VER", timeout=5.0) == 0x0203)
        check("no such card", epics.caget("RUMB9:CARD", as_string=True, timeout=5.0) == "Card Not Found")
        check("status word", epics.caget("RUMB0:CARD.MSTT", timeout=5.0) == 8)
        # ARR alone is the array, with EGU, PREC and HOPR/LOPR; other fields keep their own
        arr = epics.PV("RUMB0:CARD.ARR", form="ctrl")
        check("card array connects", arr.wait_for_connection(timeout=5.0))
        ctrl = arr.get_ctrlvars(timeout=5.0) or {}
        check("card array size", arr.nelm == 4)
        check("card array units", ctrl.get("units") == "V")
        check("card array precision", ctrl.get("precision") == 2)
        check("card array range", (ctrl.get("lower_ctrl_limit"), ctrl.get("upper_ctrl_limit"),
                                   ctrl.get("upper_disp_limit")) == (-10, 10, 10))
        size = epics.PV("RUMB0:CARD.CSIZ", form="ctrl")
        check("card size connects", size.wait_for_connection(timeout=5.0))
        check("card size range is its own", (size.get_ctrlvars(timeout=5.0) or {}).get("upper_ctrl_limit") != 10)
        check("rumb channel 5", epics.caget("RUMB0:5", timeout=5.0) == 3.25)
        check("calibration done", epics.caget("RUMB0:CAL", timeout=5.0) == 1)

        shell('dbior "",1')
        check("dbior lists dac0", wait_output("IP231 card dac0 is installed on carrier 0 slot 0", 10))
        check("dbior lists adc0", wait_output("Card=adc0 is installed on carrier 0 slot 1", 10))
        check("dbior lists the rumb", wait_output("RUMB:\tcard 0\tA24: 0x100000", 10))
    finally:
        ioc.stop()
    status = ioc.report()
    if status == 0:
        print("boards over Channel Access: all checks passed")
    return status


if __name__ == "__main__":
    sys.exit(main())

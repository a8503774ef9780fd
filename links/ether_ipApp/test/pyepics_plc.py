"""vexaSoft's PLC link through Channel Access against the PLC simulator program: inputs of
every type, I/O Intr updates, outputs that write, follow the PLC or force their value back,
a PLC that goes away and returns, and the reports on the IOC's console."""
import os
import sys
import time

import epics

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def wait_until(pred, timeout=10.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


plc = open(os.environ["PLC_CTL"], "w")
ioc = open(os.environ["IOC_CTL"], "w")


def plc_says(line):
    plc.write(line + "\n")
    plc.flush()


def ioc_says(line):
    ioc.write(line + "\n")
    ioc.flush()


def ioc_log():
    with open(os.environ["IOC_LOG"], errors="replace") as f:
        return f.read()


names = ["ai:Level", "ai:Temp", "ai:Table7", "bi:Bit37", "mbbi:Word.RVAL", "mbbiDirect:Word",
         "si:Name", "wf:Table", "wf:Counts", "ao:Setpoint", "ao:Forced", "bo:Switch", "mbbo:Mode",
         "rbk:Setpoint", "rbk:Forced", "rbk:Mode", "ai:Level.SEVR", "ao:Setpoint.SEVR",
         "ai:Errors"]
pv = {}
for n in names:
    pv[n] = epics.PV("EIP:" + n, auto_monitor=False)
for n, p in pv.items():
    if not p.wait_for_connection(timeout=10):
        print("FAIL: cannot connect", p.pvname, flush=True)
        sys.exit(1)


def get(n, **kw):
    return pv[n].get(use_monitor=False, **kw)


# Inputs of every type, with elements and bits.
check(wait_until(lambda: get("ai:Level") == 42), "ai reads the DINT: %r" % get("ai:Level"))
for n, want in [("ai:Temp", 21.5), ("ai:Table7", 7), ("bi:Bit37", 1), ("mbbi:Word.RVAL", 15),
                ("mbbiDirect:Word", 0x78)]:
    check(wait_until(lambda: get(n) == want), "%s reads %r: %r" % (n, want, get(n)))
check(wait_until(lambda: get("si:Name", as_string=True) == "hello"), "stringin reads the STRING")
check(list(get("wf:Table")) == [float(i) for i in range(10)], "waveform of REALs: %r" % get("wf:Table"))
check(list(get("wf:Counts")) == list(range(10, 18)), "waveform of DINTs: %r" % get("wf:Counts"))

# An I/O Intr input posts each new value the PLC has.
seen = []
mon = epics.PV("EIP:ai:Level", callback=lambda value=None, **kw: seen.append(value))
mon.wait_for_connection(timeout=5)
time.sleep(0.2)
plc_says("set Level 43")
check(wait_until(lambda: 43 in seen), "monitor sees the PLC's new value: %r" % seen)

# Outputs start from the PLC and write their value.
check(wait_until(lambda: get("ao:Setpoint") == 1.5), "ao starts from the PLC: %r" % get("ao:Setpoint"))
pv["ao:Setpoint"].put(3.5, wait=True)
check(wait_until(lambda: get("rbk:Setpoint") == 3.5), "ao value reaches the PLC")
pv["mbbo:Mode"].put(5, wait=True)
check(wait_until(lambda: get("rbk:Mode") == 5), "mbbo value reaches the PLC")

# A value changed in the PLC: taken into the output, or forced back with FORCE.
plc_says("set Setpoint 7.25")
check(wait_until(lambda: get("ao:Setpoint") == 7.25), "ao follows the PLC: %r" % get("ao:Setpoint"))
pv["ao:Forced"].put(4.5, wait=True)
check(wait_until(lambda: get("rbk:Forced") == 4.5), "forced ao written")
forced = []
fmon = epics.PV("EIP:rbk:Forced", callback=lambda value=None, **kw: forced.append(value))
fmon.wait_for_connection(timeout=5)
time.sleep(0.2)
plc_says("set Forced 9")
check(wait_until(lambda: 9 in forced and forced[-1] == 4.5),
      "FORCE writes the record's value back over the PLC's 9: %r" % forced)
check(get("ao:Forced") == 4.5, "forced ao keeps its value")

# The PLC goes away: alarms; a write made meanwhile is refused; it returns: all recover.
plc_says("refuse 1")
plc_says("fault close service=10")
check(wait_until(lambda: get("ai:Level.SEVR") == 3), "input INVALID while the PLC is away")
pv["ao:Setpoint"].put(8.5, wait=True)
check(wait_until(lambda: get("ao:Setpoint.SEVR") == 3), "output INVALID while the PLC is away")
plc_says("clear")
plc_says("refuse 0")
check(wait_until(lambda: get("ai:Level.SEVR") == 0), "input recovers")
check(wait_until(lambda: get("ao:Setpoint.SEVR") == 0), "output recovers")
check(wait_until(lambda: get("ai:Errors") >= 1), "the PLC's error count shows the loss")
pv["ao:Setpoint"].put(2.25, wait=True)
check(wait_until(lambda: get("rbk:Setpoint") == 2.25), "writes go through again")

# Reports on the IOC's console.
ioc_says("drvEtherIP_report 5")
ioc_says("drvEtherIP_dump")
check(wait_until(lambda: "* PLC 'plc1', IP '%s'" % os.environ["PLC_IP"] in ioc_log()),
      "report names the PLC")
check(wait_until(lambda: "Scanlist          0.05 secs @ 0x" in ioc_log()), "report shows the list")
check(wait_until(lambda: "Level DINT 43" in ioc_log()), "dump shows the tag's value")

epics.ca.finalize_libca()
print("PLC link over Channel Access:", "%d checks failed" % len(failures) if failures else "ok")
sys.exit(1 if failures else 0)

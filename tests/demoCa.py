"""The demo IOC through a real Channel Access client: a newcomer sets a current, turns the
supply on, and sees the simulated controller ramp to it and the field follow."""
import sys
import time

import epics

from demoChecks import Checks

P = "DEMO:"


def wait_for(pv, want, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        v = epics.caget(pv, timeout=2.0)
        if v is not None and abs(v - want) < 1e-6:
            return v
        time.sleep(0.1)
    return epics.caget(pv, timeout=2.0)


def main():
    check = Checks()
    names = ["MAG1:CurrSetpt", "MAG1:Field", "MAG1:Name", "PS1:OnOff", "PS1:Curr",
             "PS1:V", "PS1:RATE", "PS1:Ramping"]
    for n in names:
        check("connect " + n, epics.caget(P + n, timeout=5.0) is not None)

    check("name", epics.caget(P + "MAG1:Name", as_string=True) == "MAG1")
    check("supply starts off", epics.caget(P + "PS1:OnOff") == 0)
    check("put rate", epics.caput(P + "PS1:RATE", 50, wait=True, timeout=5.0) == 1)
    check("put setpoint", epics.caput(P + "MAG1:CurrSetpt", 4.0, wait=True, timeout=5.0) == 1)
    check("no current while off", abs(epics.caget(P + "PS1:Curr")) < 1e-9)
    check("put on", epics.caput(P + "PS1:OnOff", 1, wait=True, timeout=5.0) == 1)
    check("current reaches the setpoint", wait_for(P + "PS1:Curr", 4.0) == 4.0)
    check("field follows", wait_for(P + "MAG1:Field", 0.05) == 0.05)
    check("ramp done", wait_for(P + "PS1:Ramping", 0) == 0)
    check("drive limit", epics.caput(P + "MAG1:CurrSetpt", 500, wait=True, timeout=5.0) == 1
          and epics.caget(P + "MAG1:CurrSetpt") == 100)
    check("units", epics.PV(P + "PS1:Curr").get_ctrlvars(timeout=5.0)["units"] == "A")
    check("put off", epics.caput(P + "PS1:OnOff", "Off", wait=True, timeout=5.0) == 1)
    check("current falls to zero", wait_for(P + "PS1:Curr", 0.0, timeout=20.0) == 0.0)

    return check.finish()


if __name__ == "__main__":
    sys.exit(main())

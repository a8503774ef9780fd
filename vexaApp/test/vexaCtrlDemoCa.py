"""The demo's magnet under its control program, through a real Channel Access client: an
operator switches the supply on, sets a field, asks for a trim and watches it go; saves,
changes and loads the field setpoint; asks for a perturb, a calibration and a degauss."""
import sys
import time

import epics

M = "DEMO:MAG1:"


def wait_for(pred, timeout=15.0):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def get(name, **kw):
    return epics.caget(M + name, timeout=5.0, **kw)


def put(name, value):
    return epics.caput(M + name, value, wait=True, timeout=5.0) == 1


def request(function, timeout=15.0):
    """Asks for a function by name and waits until the program is ready again."""
    if not put("CTRL", function):
        return False
    time.sleep(0.2)
    return wait_for(lambda: get("CTRL", as_string=True) == "Ready" and get("CTRLSTATE") == 0,
                    timeout)


def main():
    failures = []

    def check(what, ok):
        if not ok:
            failures.append(what)

    for n in ["CTRL", "CTRLSTATE", "SNLSTATMSG", "PROGRESS", "BDES", "IDES", "IACT", "BACT",
              "TRIMOK", "STATE"]:
        check("connect " + n, get(n) is not None)
    check("program waits for requests", wait_for(lambda: get("CTRL", as_string=True) == "Ready"))

    check("supply on", epics.caput("DEMO:PS1:OnOff", 1, wait=True, timeout=5.0) == 1)
    check("on reported",
          wait_for(lambda: get("SNLSTATMSG", as_string=True) == "Power Supply Turned On"))

    # The controller reports again some seconds after switching on: a first current shows it.
    check("first current", put("CurrSetpt", 1.0))
    check("current follows", wait_for(lambda: abs(get("IACT") - 1.0) < 0.01, 20.0))

    # A trim: the field setpoint 0.05 T.m is 4 A on this magnet.
    progress = []
    pv = epics.PV(M + "PROGRESS", callback=lambda value=None, **kw: progress.append(value))
    pv.wait_for_connection(timeout=5.0)
    check("put field", put("BDES", 0.05))
    check("desired current", abs(get("IDES") - 4.0) < 1e-9)
    check("trim", request("Trim", 30.0))
    check("trim ok", get("TRIMOK") == 1)
    check("field within tolerance", abs(get("BACT") - 0.05) <= get("TRIMBTOL"))
    check("current", abs(get("IACT") - 4.0) < 0.01)
    check("progress seen", wait_for(lambda: 40 in progress and 80 in progress and progress[-1] == 0))
    pv.clear_callbacks()

    # Save, change and load the field setpoint.
    check("save", request("Save BDES"))
    check("saved", get("BDESSAVE") == 0.05)
    check("change", put("BDES", 0.0375))
    check("load", request("Load BDES"))
    check("loaded", get("BDES") == 0.05)

    # A perturb sets the current at once.
    check("perturb field", put("BDES", 0.025))
    check("perturb", request("Perturb"))
    check("perturbed", wait_for(lambda: abs(get("IACT") - 2.0) < 0.01))

    # Calibration is not offered.
    check("calibration", request("Calb"))
    check("refused",
          get("SNLSTATMSG", as_string=True) == "Calibration aborted; Not implemented")

    # A degauss (0, 4, -4, 4, -4, 0 A, each point in three soft steps, then the supply off)
    # runs cleanly on the simulated controller: every point is reached within its settle.
    texts = []
    currents = []
    tpv = epics.PV(M + "SNLSTATMSG", callback=lambda value=None, **kw: texts.append(value))
    ipv = epics.PV(M + "IACT", callback=lambda value=None, **kw: currents.append(value))
    tpv.wait_for_connection(timeout=5.0)
    ipv.wait_for_connection(timeout=5.0)
    check("degauss", request("Degauss", 40.0))
    check("degaussed", get("DEGAUSOK") == 1)
    check("no settle time-out", not [t for t in texts if str(t).startswith("timeout")])
    check("points reached", any(abs(c - 4) < 0.01 for c in currents)
          and any(abs(c + 4) < 0.01 for c in currents))
    check("off after degauss", wait_for(lambda: get("STATE") == 0))
    tpv.clear_callbacks()
    ipv.clear_callbacks()

    check("supply off", epics.caput("DEMO:PS1:OnOff", 0, wait=True, timeout=5.0) == 1)
    check("off reported",
          wait_for(lambda: get("SNLSTATMSG", as_string=True) == "Power Supply Turned Off"))

    for f in failures:
        print("FAILED:", f)
    epics.ca.finalize_libca()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

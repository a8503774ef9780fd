"""One supply through Channel Access: on, a setpoint that ramps, readbacks and status, reset,
off, and a controller that stops answering and comes back."""
import os
import signal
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


names = ["ONOFF", "RESET", "ISET", "RATE", "ON", "OFF", "I", "IFAST", "V", "MODEL", "DEVICE",
         "ADDR", "I.SEVR", "I.STAT", "ON.SEVR", "LIMITS.I", "LIMITS.L", "SENT", "RCVD"]
pv = {}
for n in names:
    pv[n] = epics.PV("PS1:" + n, auto_monitor=False)
for n, p in pv.items():
    if not p.wait_for_connection(timeout=10):
        print("FAIL: cannot connect", p.pvname, flush=True)
        sys.exit(1)


def get(n, **kw):
    return pv[n].get(use_monitor=False, **kw)


check(wait_until(lambda: get("MODEL").rstrip() == "PSC-SIM"), "identity text arrives: %r" % get("MODEL"))
check(get("ADDR") == os.environ["PSC_IP"], "address record: %r" % get("ADDR"))
check(wait_until(lambda: get("OFF") == 1 and get("ON") == 0), "supply starts off")

# On, then a setpoint that ramps at 50 A/s.
pv["ONOFF"].put(1, wait=True)
check(wait_until(lambda: get("ON") == 1), "supply on")
pv["RATE"].put(50.0, wait=True)
pv["ISET"].put(20.0, wait=True)
seen = []
check(wait_until(lambda: seen.append(get("I")) or get("I") == 20.0, timeout=15),
      "readback reaches the setpoint: %r" % get("I"))
ramp = [v for v in seen if 0.0 < v < 20.0]
check(len(ramp) >= 2, "readbacks on the way up (%d): the controller ramps" % len(ramp))
check(wait_until(lambda: get("IFAST") == 20.0), "fast readback follows")
check(abs(get("V") - 1.0) < 1e-6, "voltage readback: %r" % get("V"))
check(get("LIMITS.I") == 20.2 and get("LIMITS.L") == 19.8, "limits around the setpoint")
check(get("I.SEVR") == 0, "no alarm on the readback")

# The controller stops answering: alarms. It comes back: they clear.
sim = int(os.environ["PSC_SIM_PID"])
os.kill(sim, signal.SIGSTOP)
try:
    check(wait_until(lambda: get("I.SEVR") == 3, timeout=10), "INVALID when silent")
    check(get("I.STAT", as_string=True) == "COMM", "COMM alarm: %r" % get("I.STAT", as_string=True))
    check(get("ON.SEVR") == 3, "status alarmed too")
finally:
    os.kill(sim, signal.SIGCONT)
check(wait_until(lambda: get("I.SEVR") == 0, timeout=10), "alarm clears on return")
check(get("I") == 20.0, "readback after return: %r" % get("I"))

# Reset and off.
pv["RESET"].put(1, wait=True)
pv["ONOFF"].put(0, wait=True)
check(wait_until(lambda: get("OFF") == 1 and get("ON") == 0), "supply off")
check(wait_until(lambda: get("I") == 0.0), "no current when off")
check(wait_until(lambda: get("SENT") > 0 and get("RCVD") > 0, timeout=3), "datagram counters")

if failures:
    print("%d check(s) failed" % len(failures), flush=True)
    sys.exit(1)
print("all checks passed", flush=True)

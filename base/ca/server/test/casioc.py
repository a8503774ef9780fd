"""Helpers of the pyepics test scripts: the IOC the wrapper started, bounded waits, checks."""
import os
import signal
import subprocess
import sys
import time

import epics

failures = []


def check(cond, what):
    """Records a failure instead of stopping, so one run shows every fault."""
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def finish():
    if failures:
        print("%d check(s) failed" % len(failures), flush=True)
        sys.exit(1)
    print("all checks passed", flush=True)
    sys.exit(0)


def wait_until(pred, timeout=5.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def connect(names, timeout=10.0):
    """PV objects for names, all connected (fails the run otherwise)."""
    pvs = [epics.PV(n, auto_monitor=False) for n in names]
    for pv in pvs:
        if not pv.wait_for_connection(timeout=timeout):
            print("FAIL: cannot connect", pv.pvname, flush=True)
            sys.exit(1)
    return pvs


def ioc_pid():
    with open(os.environ["CAS_IOC_PIDFILE"]) as f:
        return int(f.read().strip())


def stop_ioc():
    pid = ioc_pid()
    os.kill(pid, signal.SIGTERM)
    for _ in range(100):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)


def start_ioc():
    log = open(os.environ["CAS_IOC_LOG"], "a")
    p = subprocess.Popen([os.environ["CAS_IOC"], os.path.join(os.environ["CAS_TEST_DIR"], "st.cmd")],
                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    with open(os.environ["CAS_IOC_PIDFILE"], "w") as f:
        f.write(str(p.pid))
    return p

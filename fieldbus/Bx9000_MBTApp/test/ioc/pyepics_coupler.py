#!/usr/bin/python3
# Channel Access checks of the VME IOC with a coupler against the coupler simulator. The
# script runs the simulator (BK_SIM, on 127.0.0.2) and the IOC (IOC_CMD, in IOC_DIR) itself, so
# that it can stop and restart the simulator; IOC_LOG collects the IOC's output.
import os
import signal
import socket
import subprocess
import sys
import time

import epics

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                                "tests"))
import testProcess  # noqa: E402
import testSkip  # noqa: E402

SIM = os.environ["BK_SIM"]
ADDRESS = "127.0.0.2"
failures = []


def check(cond, what):
    print(("ok: " if cond else "FAILED: ") + what, flush=True)
    if not cond:
        failures.append(what)


def wait_for(pred, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


def start_sim():
    proc = testProcess.start([SIM, ADDRESS, "-s", "128", "128", "2", "4", "-i", "BK9000 SIM"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = proc.stdout.readline()
    if "ready" not in line:
        testProcess.end(proc, 0)
        raise RuntimeError("simulator did not start: " + line)
    return proc


def control(command):
    with socket.create_connection((ADDRESS, 5020), timeout=5) as s:
        s.sendall((command + "\n").encode())
        return s.makefile().readline().strip()


def ioc_threads(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def session_threads(sid):
    pids = subprocess.run(["pgrep", "-s", str(sid)], capture_output=True, text=True).stdout.split()
    return sum((ioc_threads(int(p)) for p in pids), [])


def stop_on_term(*_):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    sys.exit(1)


why = testSkip.listen_refused(ADDRESS, 502)
if why:
    testSkip.skip("the coupler simulator " + why)

# timeout(1) ends the script with SIGTERM: the IOC and the simulator are ended below all the same.
signal.signal(signal.SIGTERM, stop_on_term)
sim = ioc = None
try:
    sim = start_sim()
    log = open(os.environ["IOC_LOG"], "w")
    ioc = testProcess.start(os.environ["IOC_CMD"], shell=True, cwd=os.environ["IOC_DIR"],
                            stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)
    ai = epics.PV("FB:AI", form="ctrl")
    do2 = epics.PV("FB:DO2")
    do1 = epics.PV("FB:DO1")
    cid = epics.PV("FB:ID")
    link = epics.PV("FB:LINK")
    check(ai.wait_for_connection(30), "FB:AI connects")
    text = open(os.environ["IOC_LOG"]).read()
    check("8 words complex in and 8 words complex out mapped for Bx9000 c1!" in text, "map message")
    check("Successfully connected to Bx9000 c1!" in text, "connect message")
    check("B9K0.2" in session_threads(ioc.pid), "thread B9K0.2 exists")
    check(wait_for(lambda: "Watchdog status is OK." in open(os.environ["IOC_LOG"]).read(), 5),
          "BK_CheckWatchdog called by name from the start-up script")

    # The input word of KL3064 channel 1 (complex input word 1), scaled by 10 V / 4095.
    control("in 1 2047")
    check(wait_for(lambda: abs((ai.get() or 0) - 2047 * 10.0 / 4095) < 1e-3, 10),
          "ai reads the simulator's word scaled: %s" % ai.get())
    check(ai.severity == 0, "ai without alarm")
    check(wait_for(lambda: cid.get() == "BK9000 SIM", 5), "CPLRID is the identity: %s" % cid.get())
    check(wait_for(lambda: link.get() == 1, 5), "LINKSTAT connected")

    # KL2012 output bit 2 is bit 1 of output word 8.
    do2.put(1, wait=True)
    check(wait_for(lambda: control("out 8") == "2", 5), "bo sets bit 1 of output word 8: %s" % control("out 8"))

    # The coupler goes away.
    sim.send_signal(signal.SIGKILL)
    sim.wait()
    check(wait_for(lambda: ai.severity == 3, 10), "ai INVALID once the coupler is gone")
    check(wait_for(lambda: link.get() in (0, 3), 10), "LINKSTAT shows the loss: %s" % link.get(as_string=True))
    # Written while down: must not reach the coupler later.
    do2.put(1, wait=True)
    lost = time.time()

    sim = start_sim()
    control("in 1 1000")
    check(wait_for(lambda: ai.severity == 0 and abs(ai.get() - 1000 * 10.0 / 4095) < 1e-3, 40),
          "ai back within the reconnect time (%.1f s)" % (time.time() - lost))
    check(wait_for(lambda: link.get() == 1, 5), "LINKSTAT connected again")
    time.sleep(1.5)
    check(control("out 8") == "0", "the write made while down was not applied: %s" % control("out 8"))
    do1.put(1, wait=True)
    check(wait_for(lambda: control("out 8") == "1", 5),
          "a new write carries only itself, not the stale bit: %s" % control("out 8"))
finally:
    for proc in (ioc, sim):
        if proc:
            testProcess.end(proc, 0)

if failures:
    print("---- IOC output ----")
    print(open(os.environ["IOC_LOG"]).read())
    sys.exit(1)
print("all checks passed")

"""The VME IOC on the stand-in, its kernel set by the start-up script: a real Channel Access
client reads the target's statistics; then spy runs from the IOC's console.

usage: iocStatsCa.py vexaBoot vexa.so vexa.dbd test-dir
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

boot, obj, dbd, testdir = sys.argv[1:5]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import testProcess  # noqa: E402
from vmeBootIoc import private_ca_port  # noqa: E402

private_ca_port()

import epics  # noqa: E402 (after the environment it reads)

SCRIPT = """\
kernelSimHostThreads(0)
kernelSimThread("IDLE", 500, 0)
kernelSimThread("tWork", 500, 0)
kernelSimDescriptors(3, 64)
kernelSimMbufs(400, 100, 40, 150)
kernelSimInterface("fxp1", 7, 2)
kernelSimInterface("lo0", 1, 0)
kernelSimWorkspace(1048576, 600000, 400000)
kernelSimMallocHeap(3000000, 1000000, 2000000)
kernelSimBootLine("st.cmd=/boot/vexa/st.cmd")
dbLoadDatabase("{dbd}")
vexa_registerRecordDeviceDriver(pdbbase)
dbLoadRecords("{db}")
iocInit
"""


def main(work):
    failures = []

    def check(what, ok, got=None):
        if not ok:
            failures.append("%s (got %r)" % (what, got))

    st = os.path.join(work, "st.cmd")
    with open(st, "w") as f:
        f.write(SCRIPT.format(dbd=dbd, db=os.path.join(testdir, "iocStats.db")))
    log = open(os.path.join(work, "ioc.log"), "w+")
    ioc = testProcess.start([boot, obj, st], stdin=subprocess.PIPE, stdout=log,
                            stderr=subprocess.STDOUT, cwd=work, text=True)

    def output():
        log.flush()
        with open(log.name) as f:
            return f.read()

    def wait_output(cond, timeout=30.0):
        end = time.time() + timeout
        while time.time() < end:
            if cond(output()):
                return True
            time.sleep(0.1)
        return False

    try:
        def get(name, **kw):
            return epics.caget("VX:" + name, timeout=5.0, **kw)

        # Figures appear once their records have processed after iocInit.
        def settled(name, want, tol=1e-6):
            end = time.time() + 15
            v = None
            while time.time() < end:
                v = get(name)
                if v is not None and abs(v - want) <= tol:
                    return v
                time.sleep(0.2)
            return v

        for name, want, tol in [
                ("FD", 3, 0), ("MAXFD", 64, 0), ("LOAD", 50, 0.01), ("IOCLOAD", 50, 0.01),
                ("NCPU", 1, 0), ("MINSYS", 37.5, 1e-6), ("MINDATA", 100, 0),
                ("SYSMBUF", 400, 0), ("DATAMBUF", 0, 0), ("MBUFS", 400, 0), ("MBFREE", 150, 0),
                ("CLSIZE", 2048, 0), ("CLFREE", 40, 0), ("CLUSED", 60, 0), ("INERR", 8, 0),
                ("OUTERR", 2, 0), ("WSTOTAL", 1048576, 0), ("FREE", 3000000, 0)]:
            v = settled(name, want, tol)
            check(name, v is not None and abs(v - want) <= tol, v)
        check("kernel", get("KERNEL", as_string=True) == "RTEMS-4.9.4-orlo_p0",
              get("KERNEL", as_string=True))
        check("boot line", get("BOOT1", as_string=True) == "st.cmd=/boot/vexa/st.cmd",
              get("BOOT1", as_string=True))

        # spy from the console: its first pass shows only its prompt, the next ones a table.
        prompt = "\nPress <return> to terminate.\n"
        header = "   PID   PRI STATE   %CPU %STK  NAME\n"
        start = len(output())
        ioc.stdin.write("spy 1\n")
        ioc.stdin.flush()
        check("spy shows a table", wait_output(lambda s: s[start:].count(header) >= 2))
        ioc.stdin.write("\n")
        ioc.stdin.flush()
        ioc.stdin.write("epicsEnvShow EPICS_CA_SERVER_PORT\n")
        ioc.stdin.flush()
        check("spy returns", wait_output(lambda s: "EPICS_CA_SERVER_PORT=" in s[start:]))
        text = output()[start:]
        check("spy's first pass has no table", text.find(prompt + prompt) >= 0, text[:200])
        table = text[text.find(header) + len(header):].splitlines()[:2]
        shares = [float(row.split()[3]) for row in table]
        check("the two threads, busiest first",
              sorted(row.split()[-1] for row in table) == ["IDLE", "tWork"] and
              shares == sorted(shares, reverse=True) and abs(sum(shares) - 100) < 0.3, table)
    finally:
        try:
            ioc.stdin.close()
        except OSError:
            pass
        testProcess.end(ioc, 10)
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        print("---- IOC output ----")
        print(output())
        return 1
    print("ok")
    return 0


work = tempfile.mkdtemp()
try:
    status = main(work)
finally:
    shutil.rmtree(work)
sys.exit(status)

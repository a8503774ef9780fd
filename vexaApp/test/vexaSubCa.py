"""The subroutine records through a running IOC and a Channel Access client."""
import os
import sys
import time

import epics

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def pv(name):
    p = epics.PV(name, auto_monitor=False)
    if not p.wait_for_connection(timeout=10):
        print("FAIL: cannot connect", name, flush=True)
        sys.exit(1)
    return p


def put(name, value):
    check(pv(name).put(value, wait=True, timeout=5), "put " + name)


def get(name, **kw):
    return pv(name).get(use_monitor=False, timeout=5, **kw)


def process(name):
    put(name + ".PROC", 1)


# An sSub record calls its routine on the inputs it reads.
process("ss:qiv")
check(get("ss:qiv") == 0x0608, "sSub status word 0x0608, got %r" % get("ss:qiv"))
put("ss:d", 0)
process("ss:qiv")
check(get("ss:qiv") == 0x01, "sSub status word 0x01 once D is 0")

# A genSub record calls its routine; SNAM written re-finds it.
process("gs:bcon")
check(get("gs:bcon.VALA") == 12 and get("gs:bcon.VALB") == 8, "genSub bands 12/8")
sadr = get("gs:bcon.SADR")
check(sadr != 0, "SADR shows a bound routine")
put("gs:bcon.SNAM", "vexaMpsLimits")
check(get("gs:bcon.SADR") not in (0, sadr), "SADR follows the new routine")
process("gs:bcon")
check(get("gs:bcon.VALA") == 1 and get("gs:bcon.VALB") == 1, "routine re-found from SNAM")
p = pv("gs:bcon.SNAM")
p.put("noSuchRoutine", wait=True, timeout=5)
check(get("gs:bcon.SNAM", as_string=True) == "vexaMpsLimits", "unregistered SNAM refused")

# SUBL reads the routine's name at every processing.
process("gs:linked")
check(get("gs:linked.VALA") == 12, "linked routine from SUBL")
put("gs:name", "vexaPexoLimits")
process("gs:linked")
check(abs(get("gs:linked.VALA") - 6.15384) < 1e-9, "SUBL names a new routine")
check(get("gs:linked.SNAM", as_string=True) == "vexaPexoLimits", "SNAM shows the name read")

# Array outputs through a database link into a waveform.
process("gs:degauss")
lst = list(get("gs:list", count=16))
check(lst[:7] == [0, 3, -1, 3, -1, 0, 0], "degauss list in the waveform: %r" % lst)
check(get("gs:degauss.VALB") == 7, "degauss count")
va = list(get("gs:degauss.VALA", count=6))
check(va == [0, 3, -1, 3, -1, 0], "VALA served as an array: %r" % va)

# Array inputs through database links from waveforms.
put("gs:xs", [0, 1, 2, 3])
put("gs:ys", [1, 3, 5, 7])
process("gs:fit")
check(abs(get("gs:fit.VALA") - 1) < 1e-12 and abs(get("gs:fit.VALB") - 2) < 1e-12,
      "fit of the waveforms: %r %r" % (get("gs:fit.VALA"), get("gs:fit.VALB")))

# The array refused at start-up: reported, the record stays and processes safely.
with open(os.environ["VEXA_SUB_IOC_LOG"]) as f:
    log = f.read()
check("Link VALA - Array too large! 10000008 Bytes" in log, "too-large array reported")
process("gs:big")
check(get("gs:big.SEVR") == 3, "record without its array is INVALID")
check(epics.PV("gs:big.VALA").wait_for_connection(timeout=2) is False, "no VALA to connect to")
process("gs:bcon")
check(get("gs:bcon.VAL") == 0, "IOC still serves after that")

if failures:
    print("%d check(s) failed" % len(failures), flush=True)
    sys.exit(1)
print("all checks passed", flush=True)

"""Gets and puts through a real CA client: every record type's value, menu, string, char-array
and array fields, with every request class (plain, STS, TIME, GR, CTRL) and their metadata."""
import ctypes
import struct

import epics
from epics import ca

from casioc import check, connect, finish

# Value format, value offset of one element and struct format of the metadata of each DBR
# type, in the layout libca hands back (host order).
VALUE_FMT = {0: "40s", 1: "h", 2: "f", 3: "H", 4: "B", 5: "i", 6: "d"}
VALUE_OFFSET = {
    0: 0, 1: 0, 2: 0, 3: 0, 4: 0, 5: 0, 6: 0,
    7: 4, 8: 4, 9: 4, 10: 4, 11: 5, 12: 4, 13: 8,
    14: 12, 15: 14, 16: 12, 17: 14, 18: 15, 19: 12, 20: 16,
    21: 4, 22: 24, 23: 40, 24: 422, 25: 19, 26: 36, 27: 64,
    28: 4, 29: 28, 30: 48, 31: 422, 32: 21, 33: 44, 34: 80,
}


def raw_get(chid, ftype, count=1):
    """One ca_array_get through libca itself, for the classes pyepics cannot decode."""
    buf = ctypes.create_string_buffer(100 + 40 * count + 1024)
    st = ca.libca.ca_array_get(ctypes.c_long(ftype), ctypes.c_ulong(count), chid, buf)
    st2 = ca.libca.ca_pend_io(ctypes.c_double(5.0))
    check(st == 1 and st2 == 1, "ca_array_get type %d status %d/%d" % (ftype, st, st2))
    return buf.raw


def values(raw, ftype, count=1):
    base = ftype % 7
    fmt = VALUE_FMT[base]
    size = struct.calcsize(fmt)
    out = []
    for i in range(count):
        v = struct.unpack_from(fmt, raw, VALUE_OFFSET[ftype] + i * size)[0]
        out.append(v.split(b"\0")[0].decode() if base == 0 else v)
    return out


def status_severity(raw):
    return struct.unpack_from("hh", raw, 0)


def close(a, b):
    return abs(a - b) <= 1e-6 * max(1.0, abs(a), abs(b))


# ---- native types and element counts ----
NATIVE = [
    ("t:ai", ca.dbr.DOUBLE, 1), ("t:longin", ca.dbr.LONG, 1), ("t:mbbi", ca.dbr.ENUM, 1),
    ("t:bi", ca.dbr.ENUM, 1), ("t:stringin", ca.dbr.STRING, 1), ("t:wf", ca.dbr.DOUBLE, 100),
    ("t:text", ca.dbr.CHAR, 256), ("t:wfshort", ca.dbr.SHORT, 10), ("t:aai", ca.dbr.LONG, 16),
    ("t:aao", ca.dbr.FLOAT, 16), ("t:ai.SCAN", ca.dbr.ENUM, 1), ("t:ai.DESC", ca.dbr.STRING, 1),
    ("t:ao.PREC", ca.dbr.SHORT, 1), ("t:ai.INP", ca.dbr.STRING, 1),
]
pvs = connect([n for n, _, _ in NATIVE])
for pv, (name, ftype, count) in zip(pvs, NATIVE):
    native = ca.field_type(pv.chid)
    check(native == ftype, "%s native type %s, expected %s" % (name, native, ftype))
    check(pv.count == count, "%s element count %s, expected %s" % (name, pv.count, count))

# ---- put and get of every record type's value ----
# (pv, value to put, value expected back (None: the put's value), compare as string); a
# ".PROC" target is processed and its record's VAL read back.
ROUND_TRIPS = [
    ("t:ao", 3.5, None, False),
    ("t:ai", 7.25, None, False),
    ("t:bo", 1, "Open", True),
    ("t:bi", 0, "Off", True),
    ("t:longout", 123, None, False),
    ("t:longin", -5, None, False),
    ("t:mbbo", "Pause", "Pause", True),
    ("t:mbbi", 1, "one", True),
    ("t:mbboDirect", 6, None, False),
    ("t:mbbiDirect", 3, None, False),
    ("t:stringout", "abc def", None, True),
    ("t:stringin", "xyz", None, True),
    ("t:calc.PROC", 1, 3.0, False),     # processing computes A+B
    ("t:calcout.PROC", 1, 6.0, False),  # A*2
    ("t:dfanout", 4, None, False),
    ("t:state", "busy", None, True),
    ("t:permissive", 1, None, False),
    ("t:ai.DISS", "MINOR", "MINOR", True),      # a menu field
    ("t:ao.DESC", "power supply 7", None, True),  # a string field
    ("t:ao.EGU", "kV", None, True),
]
pvs = connect([r[0] for r in ROUND_TRIPS])
backs = connect([r[0].replace(".PROC", "") for r in ROUND_TRIPS])
for pv, back, (name, put, expect, as_string) in zip(pvs, backs, ROUND_TRIPS):
    check(pv.put(put, wait=True, timeout=5) == 1, "put to %s" % name)
    got = back.get(as_string=as_string, use_monitor=False)
    want = put if expect is None else expect
    if isinstance(want, float):
        check(got is not None and close(got, want), "%s: got %r, expected %r" % (name, got, want))
    else:
        check(got == want, "%s: got %r, expected %r" % (name, got, want))

# The records without a value to round-trip answer reads too.
OTHERS = ["t:sel", "t:fanout", "t:seq", "t:compress", "t:subArray", "t:event", "t:sub", "t:aSub",
          "t:aSub.A", "t:compress.NSAM", "t:seq.DO1"]
for pv in connect(OTHERS):
    check(pv.get(use_monitor=False) is not None, "%s answers a read" % pv.pvname)

# A seq record drives its link when processed.
seq, lo = connect(["t:seq.PROC", "t:longout"])
seq.put(1, wait=True, timeout=5)
check(lo.get(use_monitor=False) == 7, "seq wrote its DO1 to t:longout")

# ---- arrays ----
wf, nord, text, aao, wfshort, asuba = connect(
    ["t:wf", "t:wf.NORD", "t:text", "t:aao", "t:wfshort", "t:aSub.A"])
check(wf.put([1.5, 2.5, 3.5], wait=True, timeout=5) == 1, "put to t:wf")
check(nord.get(use_monitor=False) == 3, "t:wf.NORD after a 3-element put")
got = wf.get(use_monitor=False)
check(got is not None and list(got[:3]) == [1.5, 2.5, 3.5], "t:wf values %r" % (got,))
got = ca.get(wf.chid, count=0)
check(got is not None and len(got) == 3, "count 0 gives the current length: %r" % (got,))
check(text.put("hello world", wait=True, timeout=5) == 1, "put to the char array t:text")
check(text.get(as_string=True, use_monitor=False) == "hello world", "t:text as a string")
raw = text.get(use_monitor=False)
check(raw is not None and bytes(raw[:5]) == b"hello", "t:text as characters")
check(aao.put([1.0, 2.0, 4.0], wait=True, timeout=5) == 1, "put to t:aao")
got = aao.get(use_monitor=False)
check(got is not None and list(got[:3]) == [1.0, 2.0, 4.0], "t:aao values %r" % (got,))
check(wfshort.put([-1, 2, -3], wait=True, timeout=5) == 1, "put to t:wfshort")
got = wfshort.get(use_monitor=False)
check(got is not None and list(got[:3]) == [-1, 2, -3], "t:wfshort values %r" % (got,))
check(asuba.put([9.0, 8.0, 7.0, 6.0], wait=True, timeout=5) == 1, "put to t:aSub.A")
got = asuba.get(use_monitor=False)
check(got is not None and list(got) == [9.0, 8.0, 7.0, 6.0], "t:aSub.A values %r" % (got,))
# A string field read as the characters of its text.
desc = epics.PV("t:ao.DESC$", auto_monitor=False)
if check(desc.wait_for_connection(timeout=5), "t:ao.DESC$ connects"):
    check(ca.field_type(desc.chid) == ca.dbr.CHAR and desc.count > 1, "t:ao.DESC$ is a char array")
    check(desc.get(as_string=True, use_monitor=False) == "power supply 7", "t:ao.DESC$ text")

# ---- every request class ----
CLASS_NAMES = ["plain", "STS", "TIME", "GR", "CTRL"]
CLASSES = [("t:ai", 6, 1), ("t:longin", 5, 1), ("t:mbbi", 3, 1), ("t:stringin", 0, 1),
           ("t:bi", 3, 1), ("t:text", 4, 5), ("t:wfshort", 1, 3), ("t:aao", 2, 3),
           ("t:ao.PREC", 1, 1)]
pvs = connect([c[0] for c in CLASSES])
for pv, (name, base, count) in zip(pvs, CLASSES):
    plain = values(raw_get(pv.chid, base, count), base, count)
    for cls in range(1, 5):
        ftype = base + 7 * cls
        raw = raw_get(pv.chid, ftype, count)
        got = values(raw, ftype, count)
        check(got == plain, "%s %s value %r, plain %r" % (name, CLASS_NAMES[cls], got, plain))
        stat, sevr = status_severity(raw)
        check(0 <= stat <= 21 and 0 <= sevr <= 3, "%s %s alarm %d/%d" % (name, CLASS_NAMES[cls],
                                                                         stat, sevr))

ai, longin, mbbi, bi, ao = connect(["t:ai", "t:longin", "t:mbbi", "t:bi", "t:ao"])
# Display information of a floating value (GR_DOUBLE and CTRL_DOUBLE).
raw = raw_get(ai.chid, 27)
prec, _, units = struct.unpack_from("hh8s", raw, 4)
limits = struct.unpack_from("6d", raw, 16)
check(prec == 2 and units.split(b"\0")[0] == b"A", "t:ai GR precision %d units %r" % (prec, units))
check(limits == (100.0, -100.0, 90.0, 50.0, -50.0, -90.0), "t:ai GR limits %r" % (limits,))
cv = ao.get_ctrlvars()
check(cv is not None and cv["units"] == "kV" and cv["precision"] == 3, "t:ao CTRL %r" % (cv,))
check(cv is not None and cv["upper_ctrl_limit"] == 9.0 and cv["lower_ctrl_limit"] == 1.0,
      "t:ao control limits are DRVH/DRVL: %r" % (cv,))
check(cv is not None and cv["upper_disp_limit"] == 10.0 and cv["upper_alarm_limit"] == 8.0,
      "t:ao display and alarm limits: %r" % (cv,))
# ... of an integer value (GR_LONG).
raw = raw_get(longin.chid, 26)
units = struct.unpack_from("8s", raw, 4)[0].split(b"\0")[0]
disp = struct.unpack_from("2i", raw, 12)
check(units == b"cnt" and disp == (1000, -1000), "t:longin GR units %r limits %r" % (units, disp))
# ... of a menu or state value (GR_ENUM / CTRL_ENUM).
for pv, strs in ((mbbi, ["zero", "one", "two"]), (bi, ["Off", "On"])):
    for ftype in (24, 31):
        raw = raw_get(pv.chid, ftype)
        no_str = struct.unpack_from("h", raw, 4)[0]
        got = [raw[6 + 26 * i:6 + 26 * (i + 1)].split(b"\0")[0].decode() for i in range(no_str)]
        check(got[:len(strs)] == strs, "%s enum strings %r" % (pv.pvname, got))
scan = epics.PV("t:ai.SCAN", form="ctrl", auto_monitor=False)
scan.wait_for_connection(timeout=5)
strs = scan.get_ctrlvars().get("enum_strs", ())
check(list(strs[:3]) == ["Passive", "Event", "I/O Intr"], "SCAN menu strings %r" % (strs,))
check(scan.get(as_string=True, use_monitor=False) == "Passive", "SCAN as a string")
# TIME: the record's time stamp after processing.
ai.put(1.0, wait=True, timeout=5)
tv = ai.get_timevars()
check(tv is not None and tv["timestamp"] > 1e9, "t:ai TIME stamp after processing %r" % (tv,))
# The record type's name.
raw = raw_get(ai.chid, 38)
check(raw[:2] == b"ai" and raw[2] == 0, "DBR_CLASS_NAME of t:ai is %r" % raw[:8])

finish()

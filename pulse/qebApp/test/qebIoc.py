"""The VME IOC with unit U and multiplexer X:Y: a CA client sets a static setpoint and the
feedback switch and reads the fast-link value back; a pattern-slot record changes a mask
word, as the pattern report shows; refused links print their messages and refused outputs
raise an alarm; a long delay is taken; the driver report keeps its order through a pipe.
Then sncQeb and sncQebZupaPush run for X:Y with the fast link up: the
administration switch drives FBCK, a static setpoint goes out as a blob while feedback is off,
and with feedback on a changed slot value becomes an offset.

usage: qebIoc.py build-dir source-dir   (inside inMcastNetns.sh)
"""
import atexit
import os
import re
import socket
import struct
import sys
import tempfile
import time

build, src = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(src, "tests"))
import testPorts  # noqa: E402
from vmeBootIoc import init_errors  # noqa: E402

testPorts.private_ca_port()
import epics  # noqa: E402  (after the environment it reads)

sys.path.insert(0, os.path.join(src, "pulse", "zupa", "test", "ioc"))
from iocConsole import Console  # noqa: E402

qeb = os.path.join(src, "pulse", "qebApp")
script = f'''dbLoadDatabase("{build}/dbd/vexa.dbd")
vexa_registerRecordDeviceDriver(pdbbase)
zupaInit 239.255.0.0 20
createQeb("U", 3, "test unit")
createMux("U", "X:Y", "qebUsrPushDummy", "qebUsrPullDummy", "test mux")
dbLoadRecords("{qeb}/qebMux.db", "MUX=X:Y")
dbLoadRecords("{qeb}/test/qebBad.db", "")
iocInit
'''
st = tempfile.NamedTemporaryFile("w", suffix=".cmd", delete=False)
atexit.register(os.unlink, st.name)  # also when a check fails
st.write(script)
st.close()
ioc = Console([os.path.join(build, "target", "rtems", "vexaBoot"),
               os.path.join(build, "vexaApp", "vexa.so"), st.name])
fail, read_until, shell = ioc.fail, ioc.read_until, ioc.shell


def expect(cond, msg):
    if not cond:
        fail(msg)


def wait_value(name, want, timeout=10):
    deadline = time.time() + timeout
    v = None
    while time.time() < deadline:
        v = epics.caget(name, timeout=2, use_monitor=False)
        if v is not None and abs(v - want) < 1e-9:
            return v
        time.sleep(0.1)
    fail("%s = %r, wanted %r" % (name, v, want))


boot = read_until("iocRun: All initialization complete")
for msg in ["Rec(X:Y:BADSLOT) parm (setstaticData, dsG) have an incorrect data slot name\n",
            "Rec(X:Y:BADQEB) could not find QEB (NOPE) \n",
            "Rec(X:Y:BADMASK) parm(setExclMask, U, ds1, incl9) gave an incoreect mask index name\n",
            "Rec(X:Y:BADKEY) has improper parm (setNothing)\n",
            "devAiQeb (init_record) Illegal INP filed",
            "qebUsrPullDummyInit: qeb(U), mux(X:Y)\n"] + [
            # each record type's own texts for a missing unit, multiplexer or slot and a bad keyword
            'Rec(X:Y:AI_NOQEBWORD) parm (getFidCnt) requires QEB name\n',
            'Rec(X:Y:AI_NOQEB) could not find QEB (NOPE)\n',
            'Rec(Z:AI_PULL) counld not find Mux/attribute (Z)\n',
            'Rec(Z:AI_STATIC) could not find Mux/attribute (Z)\n',
            'Rec(X:Y:AI_NOSLOT) parm (getzupaData) requires the data slot information as like ds[0-F]\n',
            'Rec(X:Y:AI_BADSLOT) parm (getzupaData, dsZ) gave an incorrect data slot name\n',
            'Rec(X:Y:AI_BADKEY) has an improper param (getNothing)\n',
            'Rec(X:Y:AO_NOQEBWORD) parm(setDelay) requires QEB name\n',
            'Rec(X:Y:AO_NOQEB) could not find QEB (NOPE)\n',
            'Rec(Z:AO_STATIC) could not find Mux/attribute (Z)\n',
            'Rec(X:Y:AO_NOSLOT) parm(setstaticData) requires data slot name\n',
            'Rec(X:Y:BO_NOQEBWORD) parm(setActivateQeb) requires QEB name\n',
            'Rec(Z:BO_FBCK) counld not find Mux/attribute (Z)\n',
            'Rec(X:Y:BO_BADKEY) has an improper parm (setNothing)\n',
            'Rec(X:Y:LO_BADKEY) has an improper parm (setNothing)\n']:
    expect(msg in boot, "boot output lacks %r" % msg)
# Only the records meant to be refused fail their initialisation.
with open(os.path.join(qeb, "test", "qebBad.db")) as f:
    refused = [n for n in re.findall(r'record\(\w+, *"([^"]+)"', f.read())
               if n not in ("U:INCL3_2", "U:DELAY")]
expect(not init_errors(boot, refused), "init errors: %r" % init_errors(boot, refused))

# The static setpoint, then feedback on: the fast-link value starts from it.
expect(epics.caput("X:Y:SETDATA_0", 1.5, wait=True, timeout=5) == 1, "put SETDATA_0")
expect(epics.caput("X:Y:FBCK", 1, wait=True, timeout=5) == 1, "put FBCK")
wait_value("X:Y:GETZUPA_0", 1.5)

# Word 2 of slot 3's inclusion mask.
expect(epics.caput("U:INCL3_2", 7, wait=True, timeout=5) == 1, "put U:INCL3_2")
report = shell('drvQeb_show_qebPatternReport("U")')
want = ("data slot 3\n    beam code: 0, time slot: 0\n    inclusion mask:"
        "  (5) 0x00000000  (4) 0x00000000  (3) 0x00000000  (2) 0x00000007")
expect(want in report, "pattern report lacks slot 3's word: %r" % report[-2000:])

# Refused outputs show an alarm. A delay longer than a fiducial period is a delay like any
# other (a unit that matches every other pulse or fewer can use it).
epics.caput("X:Y:BADQEB", 1, wait=True, timeout=5)
sev = epics.caget("X:Y:BADQEB.SEVR", timeout=5, use_monitor=False)
expect(sev == 3, "refused bo severity %r" % sev)
for delay in (5000.0, 800.0):
    expect(epics.caput("U:DELAY", delay, wait=True, timeout=5) == 1, "put U:DELAY %r" % delay)
    sev = epics.caget("U:DELAY.SEVR", timeout=5, use_monitor=False)
    expect(sev == 0, "delay %r severity %r" % (delay, sev))
    out = shell('drvQeb_show_qebReport("U")')
    expect("delay (usec)                  : %.3f\n" % delay in out, "delay not set: %r" % out)

# The driver report through a pipe: the unit report's lines as they are, and the queue's
# line (standard output) in its place before the timer report (error log).
out = shell("dbior drvQeb 0")
expect("     number of muxes               : 1\n     delay for timer isr     (usec): " in out,
       "unit report lines: %r" % out)
q, t = out.find("drvQeb Message Queue Used:0  Slots:1024"), out.find("drvQebTimer: ")
expect(0 <= q < t, "queue line not before the timer report: %r" % out)

# ---- the state programs ----
ZUPA_NAME = "XCOR:LIN4:221:BCTRL"  # X:Y's own names map to no fast-link identifier
epics.caput("X:Y:ADMIN", 0, wait=True, timeout=5)
shell('seq sncQeb, "MUX_NAME=X:Y,ADMIN_NAME=X:Y:ADMIN"')
ioc.send('seq sncQebZupaPush, "MUX_NAME=X:Y,ZUPA_NAME=%s"' % ZUPA_NAME)
line = read_until("zupaPV (%s:GETZUPA_2)" % ZUPA_NAME)
zid = int(line.split("zupaPV (%s:GETZUPA_2), zupaID (0x" % ZUPA_NAME)[1].split(")")[0], 16)
wait_value("X:Y:FBCK", 0)

group = "239.255.%d.%d" % (((zid >> 16) & 0x7ff) >> 8, (zid >> 16) & 0xff)
rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
rx.bind((group, 4586))
rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
              socket.inet_aton(group) + socket.inet_aton("127.0.0.1"))
rx.settimeout(10)
expect(epics.caput("X:Y:SETDATA_2", 2.25, wait=True, timeout=5) == 1, "put SETDATA_2")
try:
    data, _ = rx.recvfrom(2048)
except socket.timeout:
    fail("no blob on %s for 0x%08x" % (group, zid))
expect(struct.pack(">I", zid) in data, "blob lacks the identifier 0x%08x: %r" % (zid, data))
expect(struct.pack(">d", 2.25) in data, "blob lacks the value 2.25: %r" % data)

# The administration switch turns feedback on; feedback starts from the static setpoints,
# and slot 2's new value is published as an offset from slot 0's.
expect(epics.caput("X:Y:ADMIN", 1, wait=True, timeout=5) == 1, "put ADMIN")
wait_value("X:Y:FBCK", 1)
wait_value("X:Y:GETZUPA_2", 2.25)
wait_value("X:Y:OFFSET_2", 0.75)
wait_value("X:Y", 1.5)
expect(epics.caput("X:Y:SETDATA_2", 3.0, wait=True, timeout=5) == 1, "put SETDATA_2")
expect(epics.caput("X:Y:FBCK", 1, wait=True, timeout=5) == 1, "put FBCK")
wait_value("X:Y:OFFSET_2", 1.5)
epics.caput("X:Y:ADMIN", 2, wait=True, timeout=5)
wait_value("X:Y:FBCK", 0)

ioc.close()
print("qebIoc: OK")

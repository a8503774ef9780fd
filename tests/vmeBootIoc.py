"""What the VME IOC's Channel Access tests share: a private Channel Access port, and the boot
program started on a simulated crate and a start-up script in a scratch folder, its console
collected as it runs."""
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

import testPorts
import testProcess


def private_ca_port():
    """Server and client on ports of this process (testPorts); call before importing epics,
    which reads the environment."""
    port = testPorts.private_ca_port()
    os.environ.pop("TOP", None)
    return port


BOOT_DONE = "iocRun: All initialization complete"


def init_errors(text, refused=()):
    """The lines of a boot's console up to the end of iocInit that say a record or a driver
    failed its initialisation, but for those naming a record of refused ("PV: <name> ")."""
    boot = text.split(BOOT_DONE)[0]
    return [line for line in boot.splitlines()
            if ("init_record" in line or "init failed" in line)
            and not any("PV: %s " % name in line + " " for name in refused)]


ETH_P_IP = 0x0800
# The timing fibre's datagram (sim/evr/simEvrFibre.h): its format and size.
FIBRE_FORMAT, FIBRE_BYTES = 2, 32
SO_RCVBUFFORCE = 33
SO_TIMESTAMPNS = 35


class FibreTap:
    """The simulated event generator's fiducials as it sent them: the timing fibre's datagrams
    to a loopback port (crate line evrFibre), read off loopback with the kernel's time of
    sending. Each carries how many fiducials the generator has sent so far, this one included,
    and its pulse identifier, so a few datagrams around a moment tell what was sent before it
    even if others were missed."""

    def __init__(self, port=4590):
        self._sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
        # Room for seconds of fiducials while this process waits for the processor.
        try:
            self._sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20)
        except OSError:
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
        self._sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self._sock.bind(("lo", 0))
        self._sock.settimeout(0.2)
        self._port = port
        self._sent = {}  # fiducials sent so far -> (time sent, pulse identifier)
        self._lock = threading.Lock()
        self._stop = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stop:
            try:
                data, ancillary, _, _ = self._sock.recvmsg(2048, 64)
            except socket.timeout:
                continue
            if len(data) < 20 or data[9] != 17:  # IPv4, UDP
                continue
            ip = (data[0] & 15) * 4
            port = struct.unpack(">H", data[ip + 2:ip + 4])[0] if len(data) >= ip + 8 else None
            payload = data[ip + 8:]
            if port != self._port or len(payload) != FIBRE_BYTES:
                continue
            form, sent, pulse = struct.unpack(">III", payload[:12])
            stamp = [struct.unpack("qq", d[:16]) for level, kind, d in ancillary
                     if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS]
            if form != FIBRE_FORMAT or not stamp:
                continue
            at = stamp[0][0] + stamp[0][1] * 1e-9
            with self._lock:
                # Loopback shows a datagram going out and coming in: the first is its sending.
                if sent not in self._sent or at < self._sent[sent][0]:
                    self._sent[sent] = (at, pulse)

    def close(self):
        self._stop = True
        self._thread.join()
        self._sock.close()

    def first(self):
        """The time of the earliest fiducial seen, or None."""
        with self._lock:
            return min((v[0] for v in self._sent.values()), default=None)

    def last(self):
        """The time of the latest fiducial seen, or None."""
        with self._lock:
            return max((v[0] for v in self._sent.values()), default=None)

    def around(self, moment):
        """(fiducials sent up to moment, pulse identifier of the last of them), or None when
        the datagrams just before and just after it were not both seen."""
        with self._lock:
            before = [(n, v) for n, v in self._sent.items() if v[0] <= moment]
            after = [n for n, v in self._sent.items() if v[0] > moment]
        if not before or not after:
            return None
        n, (_, pulse) = max(before)
        return (n, pulse) if min(after) == n + 1 else None


def timing_rate_judged(epics, pv="VME:EVR:RATE1", fibre_port=4590, intervals=4,
                       meanwhile=None):
    """The rate of event code 1 (evrTimeRate, half the code's count since the record's previous
    processing, scanned every 2 s) judged against what the generator really sent between each
    two processings: (right, what was seen, periods the generator lost). A scan the host held
    late, or periods the host held the generator past (lost pulses), change the reading and
    the fiducials sent alike. What stays uncertain is the fiducial on its way at a processing
    (sent before its time stamp and counted after, or the reverse): one at each end of an
    interval. Fiducials the host kept between a processing's count and its stamp land in the
    neighbouring interval, so such a pair balances, and over all intervals every fiducial is
    counted once. meanwhile, when given, is called about every 0.2 s while the readings come."""
    tap = FibreTap(fibre_port)
    readings = []
    try:
        end = time.time() + 20
        while tap.first() is None and time.time() < end:
            time.sleep(0.1)
        start = tap.first()
        if start is None:
            return False, "no fiducial seen on the timing fibre (port %d)" % fibre_port, 0
        # Each processing posted, also one that reads as the one before.
        epics.caput(pv + ".MDEL", -1, wait=True, timeout=5.0)
        lock = threading.Lock()

        def seen(value=None, timestamp=None, **_):
            with lock:
                if timestamp and timestamp > start and value is not None:
                    readings.append((timestamp, value))

        rate = epics.PV(pv, form="time", auto_monitor=True, callback=seen)
        end = time.time() + 2.0 * (intervals + 2) + 30
        while time.time() < end:
            with lock:
                if len(readings) > intervals:
                    break
            if meanwhile:
                meanwhile()
            time.sleep(0.2)
        rate.clear_callbacks()
        rate.disconnect()
        with lock:
            readings = readings[:intervals + 1]
        # The fiducials after the last processing too, however late the host lets them come.
        end = time.time() + 20
        while readings and (tap.last() or 0) <= readings[-1][0] and time.time() < end:
            time.sleep(0.1)
        time.sleep(0.1)
        sent = [tap.around(t) for t, _ in readings]
    finally:
        tap.close()
    if len(readings) <= intervals or None in sent:
        return False, "%d processings seen, fibre around them %s" % (len(readings), sent), 0
    rows, d, lost = [], [], 0
    for k in range(1, len(readings)):
        fiducials = sent[k][0] - sent[k - 1][0]
        periods = (sent[k][1] - sent[k - 1][1]) % 131040
        lost += periods - fiducials
        value = readings[k][1]
        d.append(round(2 * value) - fiducials)
        rows.append("%.1f after %.3f s: %d sent (%d lost)" % (
            value, readings[k][0] - readings[k - 1][0], fiducials, periods - fiducials))
    every = (readings[-1][0] - readings[0][0]) / (len(readings) - 1)
    wrong = []
    if not all(abs(x) <= 2 or any(abs(x + d[j]) <= 2 for j in (k - 1, k + 1) if 0 <= j < len(d))
               for k, x in enumerate(d)):
        wrong.append("a reading is not half the fiducials sent, nor balanced by its neighbour")
    if abs(sum(d)) > 2:
        wrong.append("%+d fiducials counted over all" % sum(d))
    if round(every) != 2:
        wrong.append("processed every %.3f s, not 2" % every)
    if not all(sent[k][0] > sent[k - 1][0] for k in range(1, len(sent))):
        wrong.append("no fiducial sent in an interval")
    return not wrong, "; ".join(rows + wrong), lost


# Card 0's receiver (its receive violations and delayed interrupt interrupting) and its
# fiducial, event code 1.
RECEIVER_RECORDS = """record(er, "EVR:ER") {
  field(OUT, "#C0 S0")
  field(ENAB, "Enabled")
  field(RXVE, "Enabled")
  field(DVME, "Enabled")
  field(PINI, "YES")
}
record(erevent, "EVR:EV1") {
  field(OUT, "#C0 S0")
  field(ENAB, "Enabled")
  field(ENM, "1")
  field(VME, "Enabled")
  field(PINI, "YES")
}
"""


def timing_ioc(boot, obj, dbd, records, settings="", fibre_port=None):
    """The IOC on a crate of one receiver in slot 5 (card 0) whose generator runs at 360 Hz,
    with the receiver's records, the records of `records` and the shell lines `settings`
    before them; with fibre_port, the generator's fiducials also go out on the timing fibre to
    that port of 127.0.0.1 (for FibreTap)."""
    script = ('dbLoadDatabase("%s")\nvexa_registerRecordDeviceDriver(pdbbase)\n'
              'ErConfigure 0,0x300000,0x60,4,0\n%sdbLoadRecords("timing.db")\niocInit\n'
              % (dbd, settings))
    crate = "mrfEvr slot=5 address=0x300000 rate=360\n"
    if fibre_port:
        crate += "evrFibre to=127.0.0.1:%d\n" % fibre_port
    return BootIoc(boot, obj, {"crate.txt": crate, "st.cmd": script,
                               "timing.db": RECEIVER_RECORDS + records})


def run_vme_environment(build, coupler_net):
    """For "./run vme" on the build tree under test: a private Channel Access port, and a
    coupler address of this process's own in 127.<coupler_net>.0.0/16; call before importing
    epics."""
    private_ca_port()
    os.environ["VEXA_BUILD_DIR"] = build
    os.environ["BK_IP"] = "127.%d.%d.%d" % (coupler_net, os.getpid() // 250 % 250 + 1,
                                            os.getpid() % 250 + 2)
    for name in ("VEXA_DBD_DIR", "VEXA_TOP"):
        os.environ.pop(name, None)


class BootIoc:
    """vexaBoot -c crate.txt <object> st.cmd, with files = {name: text} written beside it in a
    scratch folder of its own. The report fails on any line of iocInit saying a record or
    driver failed its initialisation, unless it names a record of refused (one the test means
    to be refused). stop() ends it with whatever it started and removes the folder."""

    def __init__(self, boot, obj, files, refused=()):
        self._start([boot, "-c", "crate.txt", obj, "st.cmd"], files, refused)

    @classmethod
    def command(cls, argv, files=None, refused=()):
        """Any command that ends in the boot program (./run vme), its console collected alike;
        run in a scratch folder holding files, when given."""
        ioc = cls.__new__(cls)
        ioc._start(argv, files, refused)
        return ioc

    def _start(self, argv, files, refused):
        self.refused = refused
        self.failures = []
        self._work = None
        if files is not None:
            self._work = tempfile.mkdtemp()
            for name, text in files.items():
                with open(os.path.join(self._work, name), "w") as f:
                    f.write(text)
        try:
            self.proc = testProcess.start(argv, cwd=self._work, stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        except OSError:
            if self._work:
                shutil.rmtree(self._work, ignore_errors=True)
            raise
        self._out = testProcess.Output(self.proc.stdout)
        self.text = self._out.text
        self.wait_text = self._out.wait_text

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()

    def send(self, text):
        """Lines for the boot program's shell."""
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def check(self, what, ok):
        if not ok:
            self.failures.append(what)

    def stop(self):
        """Closes the shell's input, the end of a boot; what has not ended 10 s later is made
        to, whatever the boot program started included. A second call does nothing more."""
        if not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        testProcess.end(self.proc, grace=10.0)
        if self._work:
            shutil.rmtree(self._work, ignore_errors=True)
            self._work = None

    def report(self, tail=None):
        """Prints the failures (and the console, or its tail); the exit status of the test."""
        text = self.text()
        if BOOT_DONE not in text:
            self.check("iocInit completes", False)
        errors = init_errors(text, self.refused)
        self.check("no initialisation error in the boot: %s" % errors, not errors)
        for f in self.failures:
            print("FAILED:", f)
        if self.failures:
            print("---- IOC output ----")
            t = self.text()
            print(t if tail is None else t[-tail:])
        return 1 if self.failures else 0

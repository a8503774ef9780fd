"""What the VME IOC's Channel Access tests share: a private Channel Access port, and the boot
program started on a simulated crate and a start-up script in a scratch folder, its console
collected as it runs."""
import os
import subprocess
import tempfile
import threading
import time

import testPorts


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


def timing_rate_is_360(caget, pv="VME:EVR:RATE1", tries=4):
    """The timing rate of event code 1 (computed every 2 s) read until it is 360 +- 1, at most
    tries times: (reached, the readings)."""
    rates = []
    for _ in range(tries):
        rates.append(caget(pv, timeout=5.0, use_monitor=False))
        if rates[-1] is not None and abs(rates[-1] - 360) <= 1:
            return True, rates
        time.sleep(2.0)
    return False, rates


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


def timing_ioc(boot, obj, dbd, records, settings=""):
    """The IOC on a crate of one receiver in slot 5 (card 0) whose generator runs at 360 Hz,
    with the receiver's records, the records of `records` and the shell lines `settings`
    before them."""
    script = ('dbLoadDatabase("%s")\nvexa_registerRecordDeviceDriver(pdbbase)\n'
              'ErConfigure 0,0x300000,0x60,4,0\n%sdbLoadRecords("timing.db")\niocInit\n'
              % (dbd, settings))
    return BootIoc(boot, obj, {"crate.txt": "mrfEvr slot=5 address=0x300000 rate=360\n",
                               "st.cmd": script, "timing.db": RECEIVER_RECORDS + records})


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
    """vexaBoot -c crate.txt <object> st.cmd, with files = {name: text} written beside it.
    The report fails on any line of iocInit saying a record or driver failed its
    initialisation, unless it names a record of refused (one the test means to be refused)."""

    def __init__(self, boot, obj, files, refused=()):
        work = tempfile.mkdtemp()
        for name, text in files.items():
            with open(os.path.join(work, name), "w") as f:
                f.write(text)
        self._start([boot, "-c", "crate.txt", obj, "st.cmd"], work, refused)

    @classmethod
    def command(cls, argv, cwd=None, refused=()):
        """Any command that ends in the boot program (./run vme), its console collected alike."""
        ioc = cls.__new__(cls)
        ioc._start(argv, cwd, refused)
        return ioc

    def _start(self, argv, cwd, refused):
        self.refused = refused
        self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self._out = []
        self._lock = threading.Lock()
        self.failures = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for chunk in iter(lambda: self.proc.stdout.read1(4096), b""):
            with self._lock:
                self._out.append(chunk.decode(errors="replace"))

    def text(self):
        with self._lock:
            return "".join(self._out)

    def wait_text(self, what, start=0, timeout=30.0):
        end = time.time() + timeout
        while time.time() < end:
            if what in self.text()[start:]:
                return True
            time.sleep(0.05)
        return False

    def send(self, text):
        """Lines for the boot program's shell."""
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def check(self, what, ok):
        if not ok:
            self.failures.append(what)

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()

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

"""What the tests that start programs share: each program started in a process group of its
own, so that ending it reaches whatever it started in turn (./run starts the IOC and the
simulators; tshark starts dumpcap), and its output collected by a thread as it comes, never
read back through a descriptor the program writes with."""
import os
import signal
import subprocess
import threading
import time


def start(argv, **kw):
    """subprocess.Popen(argv, **kw), the program leading a process group of its own."""
    return subprocess.Popen(argv, start_new_session=True, **kw)


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def end(proc, grace=10.0):
    """Ends a program from start() and everything in its group: it is given `grace` seconds
    to end by itself (its input closed, say), then the group gets SIGTERM (stopped members
    woken to take it), then SIGKILL. Returns once the group is gone; its exit status."""
    pgid = proc.pid
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        pass
    for sig, wait in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 10.0)):
        if not _group_alive(pgid):
            break
        try:
            if sig == signal.SIGTERM:
                os.killpg(pgid, signal.SIGCONT)
            os.killpg(pgid, sig)
        except ProcessLookupError:
            break
        end_by = time.time() + wait
        while time.time() < end_by:
            proc.poll()  # a leader left as a zombie would keep the group alive
            if not _group_alive(pgid):
                break
            time.sleep(0.05)
    return proc.wait()


class Output:
    """A program's output stream read to its end by a thread of its own."""

    def __init__(self, stream):
        self._chunks = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for chunk in iter(lambda: stream.read1(4096), b""):
            with self._lock:
                self._chunks.append(chunk.decode(errors="replace"))

    def text(self):
        with self._lock:
            return "".join(self._chunks)

    def wait_text(self, what, start=0, timeout=30.0, alive=None):
        """Whether `what` came after offset `start` within timeout seconds; gives up early
        when `alive` is given and says the writer has gone (what it wrote read first)."""
        end_by = time.time() + timeout
        while time.time() < end_by:
            if what in self.text()[start:]:
                return True
            if alive and not alive():
                self._thread.join(timeout=2.0)
                return what in self.text()[start:]
            time.sleep(0.05)
        return False

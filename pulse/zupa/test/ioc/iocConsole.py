"""An IOC driven through its console over pipes, as the fast-link tests do it: every line it
prints is kept (the transcript), a command's answer ends at an echoed mark, and a failure
prints the transcript and ends the test."""
import atexit
import os
import queue
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                                "tests"))
import testProcess  # noqa: E402


class Console:
    def __init__(self, cmd):
        self.proc = testProcess.start(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True, bufsize=1)
        # However the test ends (a failed check, an exception), the IOC ends with it.
        atexit.register(self.end)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(l) for l in self.proc.stdout],
                         daemon=True).start()
        self.transcript = []
        self.marks = 0

    def fail(self, msg):
        print("FAIL:", msg)
        print("---- IOC transcript ----")
        print("".join(self.transcript))
        self.end()
        sys.exit(1)

    def text(self):
        """Everything read so far."""
        return "".join(self.transcript)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def _until(self, text, timeout):
        """The lines up to the one holding text (not the shell's echo of it); None on time-out."""
        out = []
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                line = self.lines.get(timeout=0.5)
            except queue.Empty:
                continue
            self.transcript.append(line)
            out.append(line)
            if text in line and not line.startswith("echo"):
                return out
        return None

    def read_until(self, text, timeout=30):
        """What came up to and including the line holding text."""
        out = self._until(text, timeout)
        if out is None:
            self.fail("no %r within %ds" % (text, timeout))
        return "".join(out)

    def shell(self, command, timeout=30):
        """Runs one shell command; returns what it printed."""
        self.marks += 1
        mark = "--mark%d--" % self.marks
        self.send(command + "\necho " + mark)
        out = self._until(mark, timeout)
        if out is None:
            self.fail("no answer to " + command)
        return "".join(out[:-1])

    def close(self, timeout=30):
        """Ends the console's input and waits for the IOC; its exit status (that of a signal
        where it had to be ended after timeout seconds)."""
        return self.end(timeout)

    def end(self, grace=0):
        """Ends the IOC and whatever it started, given grace seconds to end by itself once its
        input is closed."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass  # an IOC that has gone takes no more input
        return testProcess.end(self.proc, grace)

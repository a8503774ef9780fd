"""What the demo's Channel Access checks share: waiting for a condition, and the checks that
failed, printed at the end."""
import time

import epics


def wait_for(pred, timeout, period=0.05):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(period)
    return pred()


class Checks:
    def __init__(self):
        self.failures = []

    def __call__(self, what, ok):
        if not ok:
            self.failures.append(what)
        return ok

    def finish(self):
        """Prints the failed checks and ends Channel Access; gives the script's exit status."""
        for f in self.failures:
            print("FAILED:", f)
        epics.ca.finalize_libca()
        return 1 if self.failures else 0

"""The hint the demo prints at start-up, followed as a newcomer types it: every caput in order,
and every wait it asks for, before the next caput. The trim it leads to must succeed."""
import os
import re
import sys
import time

import epics

from demoChecks import Checks, wait_for


def hint():
    """The lines from "Try:" up to the line about 'help', once the IOC has printed them."""
    text = ""

    def printed():
        nonlocal text
        with open(os.environ["DEMO_IOC_LOG"], errors="replace") as f:
            text = f.read()
        return "Type 'help'" in text

    if not wait_for(printed, 20.0):
        return None
    # What the IOC printed, without the shell's echo of the script's lines.
    lines = [l for l in text.splitlines() if not l.startswith("echo ")]
    starts = [i for i, l in enumerate(lines) if l.startswith("Try:")]
    if not starts:
        return None
    end = next(i for i, l in enumerate(lines) if l.startswith("Type 'help'"))
    return "\n".join(lines[starts[0]:end])


def main():
    check = Checks()
    text = hint()
    check("hint printed", text)
    if not text:
        print("FAILED: hint printed")
        return 1
    print(text)
    steps = re.findall(r"caput (\S+) ([^\s;]+)|wait for (\S+) to read '([^']*)'", text)
    check("hint names its steps", len(steps) >= 3)
    for pv in set(re.findall(r"\bDEMO:[\w:]+", text)):
        check("connect " + pv, epics.caget(pv, timeout=5.0) is not None)
    for put_pv, value, wait_pv, want in steps:
        if put_pv:
            check("caput " + put_pv, epics.caput(put_pv, value, wait=True, timeout=5.0) == 1)
        else:
            check("wait for " + wait_pv,
                  wait_for(lambda: epics.caget(wait_pv, as_string=True, timeout=2.0) == want, 30.0))

    m = "DEMO:MAG1:"
    time.sleep(0.2)
    check("trim ends", wait_for(lambda: epics.caget(m + "CTRL", as_string=True) == "Ready"
                                and epics.caget(m + "CTRLSTATE") == 0, 30.0))
    message = epics.caget(m + "SNLSTATMSG", as_string=True)
    check("trim not aborted: " + str(message), "aborted" not in str(message))
    check("trim ok", epics.caget(m + "TRIMOK") == 1)
    check("field within tolerance",
          abs(epics.caget(m + "BACT") - 0.05) <= epics.caget(m + "TRIMBTOL"))

    return check.finish()


if __name__ == "__main__":
    sys.exit(main())

"""The demo's controller falls silent and comes back (its simulator stopped, then continued):
every record of its node shows the loss; 5 s after the return none does, and the information
text, which the controller never sent, is as undefined as before."""
import os
import re
import signal
import sys
import time

import epics

from demoChecks import Checks, wait_for

P = "DEMO:PS1"


def node_records():
    """Every record the demo puts on the controller's node, from the database it loads."""
    path = os.path.join(os.environ["VEXA_TOP"], "links/etherPSCApp/Db/etherPSC.db")
    with open(path) as f:
        text = f.read()
    names = []
    for m in re.finditer(r'record\(\s*(\w+)\s*,\s*"([^"]+)"\s*\)\s*\{(.*?)\n\}', text, re.S):
        if 'field(DTYP, "EtherPSC")' in m.group(3):
            names.append((m.group(1), m.group(2).replace("$(P)", P)))
    return names


# Alarm statuses by number: Channel Access carries only the first 16 names of a menu.
NO_ALARM, COMM, UDF = 0, 9, 17


def alarm(pv):
    return (epics.caget(pv + ".STAT", timeout=5.0),
            epics.caget(pv + ".SEVR", as_string=True, timeout=5.0))


def main():
    check = Checks()
    records = node_records()
    names = [n for _, n in records]
    inputs = [n for t, n in records if t in ("ai", "bi", "longin", "stringin")]
    info = P + ":INFO"
    check("the node's records", len(inputs) > 20 and info in inputs and P + ":RATE" in names)

    def in_comm():
        return [n for n in names if alarm(n)[0] == COMM]

    def undefined(pv):
        return alarm(pv) == (UDF, "INVALID") and epics.caget(pv + ".UDF", timeout=5.0) == 1

    for n in names:
        check("connect " + n, epics.caget(n + ".NAME", timeout=5.0) is not None)
    check("the controller answers", wait_for(lambda: alarm(P + ":I") == (NO_ALARM, "NO_ALARM"),
                                             30.0))
    check("none in COMM before", wait_for(lambda: not in_comm(), 10.0))
    check("information text undefined before", undefined(info))

    sim = int(os.environ["DEMO_SIM_PID"])
    os.kill(sim, signal.SIGSTOP)
    try:
        lost = wait_for(lambda: all(alarm(n) == (COMM, "INVALID") for n in inputs), 30.0)
        check("every input in COMM while the controller is silent: not " +
              str([n for n in inputs if alarm(n) != (COMM, "INVALID")]), lost)
        # An output written meanwhile shows the loss too.
        check("put rate", epics.caput(P + ":RATE", 10, wait=True, timeout=5.0) == 1)
        check("rate in COMM", alarm(P + ":RATE")[0] == COMM)
    finally:
        os.kill(sim, signal.SIGCONT)
    time.sleep(5.0)
    still = in_comm()
    check("in COMM 5 s after the return: " + str(still), not still)
    check("information text still undefined: %s %s UDF=%s" % (
        alarm(info) + (epics.caget(info + ".UDF", timeout=5.0),)), undefined(info))
    check("the controller's readbacks back", alarm(P + ":I") == (NO_ALARM, "NO_ALARM"))

    return check.finish()


if __name__ == "__main__":
    sys.exit(main())

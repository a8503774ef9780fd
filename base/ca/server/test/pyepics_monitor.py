"""Monitors through a real CA client: the first update, and updates for each event mask
(value, log, alarm, property), with the record's deadbands in the way."""
import time

import epics
from epics import ca, dbr

from casioc import check, connect, finish, wait_until

DBE_VALUE, DBE_LOG, DBE_ALARM, DBE_PROPERTY = 1, 2, 4, 8

ai, mdel, egu = connect(["t:ai", "t:ai.MDEL", "t:ai.EGU"])
ai.put(5.0, wait=True, timeout=5)   # leaves the alarm state of a fresh record behind

updates = {}


def subscribe(pv, key, mask):
    updates[key] = []

    def cb(value=None, severity=None, **kw):
        updates[key].append((value, severity))

    # pyepics keeps the callback and the event id alive through the returned tuple.
    sub = ca.create_subscription(pv.chid, use_time=True, mask=mask, callback=cb)
    subs.append(sub)


subs = []
subscribe(ai, "value", DBE_VALUE)
subscribe(ai, "log", DBE_LOG)
subscribe(ai, "alarm", DBE_ALARM)
subscribe(ai, "property", DBE_PROPERTY)
subscribe(egu, "egu-property", DBE_PROPERTY)
check(wait_until(lambda: all(len(v) == 1 for v in updates.values())),
      "one first update for every subscription: %r" % updates)


def step(action, expect, sync="log"):
    """Runs action; waits for the sync subscription's update, then compares counts."""
    before = {k: len(v) for k, v in updates.items()}
    action()
    if sync:
        check(wait_until(lambda: len(updates[sync]) > before[sync]), "update for %s" % sync)
    time.sleep(0.3)   # room for updates that must not come
    got = {k: len(v) - before[k] for k, v in updates.items() if k in expect}
    check(got == expect, "after %s: updates %r, expected %r" % (action.__doc__, got, expect))


def change_value():
    """a value change"""
    ai.put(6.0, wait=True, timeout=5)


def raise_alarm():
    """a change into HIGH alarm"""
    ai.put(60.0, wait=True, timeout=5)


def inside_deadband():
    """a change inside the monitor deadband"""
    mdel.put(5.0, wait=True, timeout=5)
    ai.put(62.0, wait=True, timeout=5)


def change_units():
    """a change of units"""
    egu.put("mA", wait=True, timeout=5)


step(change_value, {"value": 1, "log": 1, "alarm": 0, "property": 0, "egu-property": 0})
step(raise_alarm, {"value": 1, "log": 1, "alarm": 1, "property": 0, "egu-property": 0})
check(updates["alarm"][-1][1] == 1, "alarm update carries MINOR: %r" % (updates["alarm"][-1],))
step(inside_deadband, {"value": 0, "log": 1, "alarm": 0, "property": 0, "egu-property": 0})
# (Whether the VAL subscription's property mask also hears of it is the database's business.)
step(change_units, {"value": 0, "log": 0, "alarm": 0, "egu-property": 1}, sync="egu-property")
check(updates["value"][-1][0] == 60.0, "the last value update is 60: %r" % (updates["value"],))

# A PV object with a default monitor sees every processed value.
seen = []
pv = epics.PV("t:longout", callback=lambda value=None, **kw: seen.append(value))
pv.wait_for_connection(timeout=5)
check(wait_until(lambda: len(seen) >= 1), "first update of t:longout")
for v in (1, 2, 3):
    pv.put(v, wait=True, timeout=5)
check(wait_until(lambda: seen[-1:] == [3]), "t:longout monitor follows puts: %r" % seen)

finish()

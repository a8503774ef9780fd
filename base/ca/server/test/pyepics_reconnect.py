"""An IOC that exits is seen as disconnected by a real CA client, and the channel comes back
by itself when the IOC returns."""
import epics

from casioc import check, finish, start_ioc, stop_ioc, wait_until

states = []
pv = epics.PV("t:longin", connection_callback=lambda conn=None, **kw: states.append(conn),
              auto_monitor=True)
check(pv.wait_for_connection(timeout=10), "first connection")
check(pv.get(timeout=5) == 42, "value before the restart")
pv.put(77, wait=True, timeout=5)

stop_ioc()
check(wait_until(lambda: states and states[-1] is False, timeout=10),
      "disconnection seen: %r" % states)
check(not pv.connected, "the PV reports disconnected")

proc = start_ioc()
check(wait_until(lambda: states and states[-1] is True, timeout=60),
      "reconnection seen: %r" % states)
check(wait_until(lambda: pv.get(timeout=2, use_monitor=False) == 42, timeout=10),
      "value after the restart is the fresh IOC's: %r" % pv.get(use_monitor=False))
finish()

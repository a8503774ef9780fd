"""Put with completion through a real CA client: the callback comes only once the record has
finished processing (a calcout with an output delay is asynchronous), at once for a put that
processes nothing; many outstanding on one channel all complete, in order."""
import epics

from casioc import check, connect, finish, wait_until

# Writing A of t:delay processes it; its output to t:sink waits ODLY seconds.
delay, pact, desc, ao, sink = connect(["t:delay.A", "t:delay.PACT", "t:ao.DESC", "t:ao",
                                       "t:sink"])
delay_s = 2.0
connect(["t:delay.ODLY"])[0].put(delay_s, wait=True, timeout=5)

done = []
delay.put(3.0, callback=lambda **kw: done.append(True))
check(wait_until(lambda: pact.get(use_monitor=False) == 1, timeout=delay_s / 2),
      "t:delay is active while its output waits")
check(not done, "no completion while the record is active")
check(wait_until(lambda: bool(done), timeout=10), "completion after the delay")
check(pact.get(use_monitor=False) == 0, "t:delay has finished when completion arrives")

# put(wait=True) returns only after completion.
check(delay.put(4.0, wait=True, timeout=10) == 1, "put with wait to t:delay")
check(pact.get(use_monitor=False) == 0, "t:delay finished when put(wait=True) returned")
check(sink.get(use_monitor=False) == 4.0, "t:delay wrote its output before completion")

# A put that processes nothing completes at once.
quick = []
desc.put("no processing", callback=lambda **kw: quick.append(True))
check(wait_until(lambda: bool(quick), timeout=5), "completion of a put to DESC")
check(desc.get(use_monitor=False) == "no processing", "DESC written")

# Several puts with completion in a row on one channel all complete, in order.
order = []
for v in (1.0, 2.0, 3.0):
    ao.put(v, callback=lambda v=v, **kw: order.append(v))
check(wait_until(lambda: len(order) == 3, timeout=5), "three completions: %r" % order)
check(order == [1.0, 2.0, 3.0], "completions in order: %r" % order)

# Many puts with completion outstanding at once on one channel of an asynchronous record: all
# complete, in order, the record ends with the last value, and another channel of the same
# client is served while they wait.
connect(["t:delay.ODLY"])[0].put(0.002, wait=True, timeout=5)
many = []
count = 500
for v in range(1, count + 1):
    delay.put(float(v), callback=lambda v=v, **kw: many.append(v))
check(desc.get(use_monitor=False) == "no processing", "another channel served meanwhile")
check(len(many) < count, "the puts are still waiting when the other channel answers")
check(wait_until(lambda: len(many) == count, timeout=60),
      "%d of %d completions" % (len(many), count))
check(many == list(range(1, count + 1)), "completions in order")
check(wait_until(lambda: pact.get(use_monitor=False) == 0, timeout=5), "t:delay finished")
check(delay.get(use_monitor=False) == float(count), "t:delay.A holds the last value")
check(sink.get(use_monitor=False) == float(count), "t:delay wrote the last value out")

finish()

"""The fast link end to end: an IOC shell runs zupaInit with 20 buffers and subscribes; a
second process sends a one-double blob; the shell reads it back with its pulse identifier
and reports one message and one blob with the pool figures. Then malformed datagrams made
with scapy raise the error counters and change nothing else.

usage: zupaIoc.py zupaTestSend ioc-command...   (inside inMcastNetns.sh)
The IOC is either the test IOC (its own commands read the blob through zupaGetBlob) or the
VME IOC's boot program, whose shell calls the link's functions by name and reads the blob
through zupaDumpIDStats.
"""
import re
import subprocess
import sys
import time

from scapy.all import IP, UDP, Raw, conf, send
from scapy.supersocket import L3RawSocket

from iocConsole import Console

send_bin = sys.argv[1]
ioc_cmd = sys.argv[2:]
vme = "vexaBoot" in ioc_cmd[0]
ID = 0x10140064  # GID 20, SID 100
GROUP = "239.255.0.20"
PORT = 4586

ioc = Console(ioc_cmd)
fail = ioc.fail
shell = ioc.shell


def stats():
    text = shell("zupaDumpStats")
    counters = {}
    for name, value in re.findall(r"^  ([a-zA-Z ]+?):\s+(\d+)\s*$", text, re.M):
        counters[name] = int(value)
    pools = re.findall(r"^Size\s+(\d+): Tot\s+(\d+) -- Available\s+(\d+) -- Used\s+(\d+)$",
                       text, re.M)
    return text, counters, [tuple(int(x) for x in p) for p in pools]


def wait_counters(pred, what):
    deadline = time.time() + 20
    while time.time() < deadline:
        text, c, pools = stats()
        if pred(c, pools):
            return text, c, pools
        time.sleep(0.1)
    fail("counters never showed " + what + ":\n" + text)


def get_blob():
    """The subscribed blob's text: 'value V pulse id P', or the shell's answer."""
    if not vme:
        return shell("zupaTestGetBlob %d" % ID)
    out = shell("zupaDumpIDStats(%d, 1, 0)" % ID)
    ts = re.search(r"Blob timestmpL: 0x([0-9a-f]+)", out)
    val = re.search(r"dbl\[  1\]\n    (\S+)", out)
    if not ts or not val:
        return out
    return "type 2 nelm 1 value %.6f pulse id %d" % (float(val.group(1)), int(ts.group(1), 16) & 0x1FFFF)


shell("echo started")
if vme:
    # The boot shell shows no result; the dump below tells a subscription without data.
    shell("zupaSubscribe(%d, 0)" % ID)
elif "zupaSubscribe 0x10140064: No error (ZUPA)" not in ioc.text():
    fail("subscription in the start-up script failed")
first = get_blob()
if "NO DATA RECEIVED" not in first and "no data received (ZUPA)" not in first:
    fail("a blob before any was sent")

sent = subprocess.run([send_bin, "239.255.0.0", hex(ID), "4242", "3.25"], capture_output=True,
                      text=True, timeout=30)
if sent.returncode != 0:
    fail("sender: " + sent.stdout + sent.stderr)

# A blob is counted before it is decoded and swapped in: wait for the value itself.
deadline = time.time() + 20
got = get_blob()
while "type 2 nelm 1 value 3.250000 pulse id 4242" not in got and time.time() < deadline:
    time.sleep(0.1)
    got = get_blob()
if "type 2 nelm 1 value 3.250000 pulse id 4242" not in got:
    fail("zupaGetBlob gave: " + got)
text, c, pools = wait_counters(lambda c, pools: c.get("blobs processed") == 1, "one blob")
if c.get("messages processed") != 1:
    fail("messages processed:\n" + text)
if "ZUPA Buffer Statistics:" not in text or len(pools) != 4:
    fail("no pool figures:\n" + text)
if [p[1] for p in pools] != [10, 5, 2, 2] or any(p[1] != p[2] + p[3] for p in pools):
    fail("pool figures:\n" + text)
# Pool 0 (64 bytes) is too small for any blob: one double and the 44 bytes beyond its
# decoded size take a 128-byte buffer, as the placeholder it replaced did.
if [p[0] for p in pools] != [64, 128, 512, 2048] or pools[0][3] != 0 or pools[1][3] != 1:
    fail("the one-double blob is not in the second pool:\n" + text)
print(text)

# Malformed datagrams, each made by scapy and sent to the group from a raw socket.
conf.L3socket = L3RawSocket
def word(*ws):
    return b"".join(w.to_bytes(4, "big") for w in ws)
bad = [
    ("bad message version", word(0x21, 1), "messages with unsupported version received"),
    ("bad blob version", word(0x11, 1) + word(0x05, ID, 0, 0, 0, 0, 2, 1, 0, 0),
     "blobs with unsupported version received"),
    ("word 7 of 0x20000000", word(0x11, 1) + word(0x11, ID, 0, 0, 0, 0, 2, 0x20000000),
     "XDR decoding errors"),
    ("shorter than its header", b"\x00\x00\x00\x11\x00", "XDR decoding errors"),
    ("count beyond the datagram", word(0x11, 0xFFFFFFFF) + word(0x11, ID, 0, 0, 0, 0, 2, 1),
     "XDR decoding errors"),
    # A well-formed blob of 181 doubles: 1488 bytes, above the 1472 a message may take.
    ("1488 bytes", word(0x11, 1) + word(0x11, ID, 0, 0, 0, 0, 2, 181) + b"\x40" * (8 * 181),
     "XDR decoding errors"),
]
before_text, before, before_pools = stats()
expect = dict(before)
for what, payload, counter in bad:
    send(IP(dst=GROUP, ttl=1) / UDP(sport=40000, dport=PORT) / Raw(load=payload), verbose=0)
    expect[counter] += 1
    text, c, pools = wait_counters(lambda c, _: c[counter] == expect[counter], what)
# Messages with a good header are counted as messages, their blobs as they are looked at.
expect["messages processed"] += 3
expect["blobs processed"] += 3
after_text, after, after_pools = stats()
if after != expect:
    fail("counters after malformed datagrams:\n" + before_text + after_text)
if after_pools != before_pools:
    fail("pools changed:\n" + before_text + after_text)
if "value 3.250000 pulse id 4242" not in get_blob():
    fail("the subscribed value changed")
print(after_text)

shell("zupaStrerror -8")
if "invalid/unsupported ZUPA version" not in ioc.text():
    fail("zupaStrerror")
status = ioc.close()
if status != 0:
    fail("IOC exit status %d" % status)
print("zupa IOC test passed")

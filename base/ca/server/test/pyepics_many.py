"""Fifty clients with two hundred channels each, all connected at once: ten client processes,
each with five circuits (one per priority), every channel read while all are open."""
import ctypes
import multiprocessing as mp
import sys

PROCESSES = 10
CIRCUITS_PER_PROCESS = 5
CHANNELS = 200

RECORDS = ["t:ai", "t:ao", "t:bi", "t:bo", "t:calc", "t:calcout", "t:longin", "t:longout",
           "t:mbbi", "t:mbbo", "t:mbbiDirect", "t:mbboDirect", "t:stringin", "t:stringout",
           "t:wf", "t:text", "t:aai", "t:aao", "t:subArray", "t:sel", "t:seq", "t:fanout",
           "t:dfanout", "t:compress", "t:permissive", "t:state", "t:event", "t:aSub"]
FIELDS = ["VAL", "DESC", "SCAN", "PINI", "PHAS", "EVNT", "TSE", "DISV", "DISA", "SEVR", "STAT",
          "PROC", "UDF", "PRIO", "TPRO", "NAME", "ACKS", "ACKT", "DISS", "LCNT"]
NAMES = ["%s.%s" % (r, f) for f in FIELDS for r in RECORDS]


def client(index, barrier, results):
    from epics import ca
    ca.initialize_libca()
    lib = ca.libca
    chids = []
    for c in range(CIRCUITS_PER_PROCESS):
        priority = index * CIRCUITS_PER_PROCESS + c
        start = (priority * 37) % len(NAMES)
        for k in range(CHANNELS):
            name = NAMES[(start + k) % len(NAMES)].encode()
            chid = ctypes.c_void_p()
            lib.ca_create_channel(name, None, None, ctypes.c_uint(priority), ctypes.byref(chid))
            chids.append(chid)
    ok_connect = lib.ca_pend_io(ctypes.c_double(30.0)) == 1
    connected = sum(1 for ch in chids if lib.ca_state(ch) == 2)
    barrier.wait(timeout=60)   # every client holds its channels now
    bufs = [ctypes.create_string_buffer(64) for _ in chids]
    for ch, buf in zip(chids, bufs):
        lib.ca_array_get(ctypes.c_long(0), ctypes.c_ulong(1), ch, buf)
    ok_get = lib.ca_pend_io(ctypes.c_double(30.0)) == 1
    read = sum(1 for ch, buf in zip(chids, bufs) if buf.value or lib.ca_state(ch) == 2)
    barrier.wait(timeout=60)
    results.put((index, ok_connect, connected, ok_get, read))


if __name__ == "__main__":
    ctx = mp.get_context("spawn")
    barrier = ctx.Barrier(PROCESSES)
    results = ctx.Queue()
    procs = [ctx.Process(target=client, args=(i, barrier, results)) for i in range(PROCESSES)]
    for p in procs:
        p.start()
    got = []
    failed = False
    for _ in procs:
        try:
            got.append(results.get(timeout=120))
        except Exception:
            failed = True
            break
    for p in procs:
        p.join(timeout=10)
        if p.is_alive():
            p.kill()
    want = CIRCUITS_PER_PROCESS * CHANNELS
    for index, ok_connect, connected, ok_get, read in sorted(got):
        if not (ok_connect and connected == want and ok_get and read == want):
            print("FAIL: client %d: connected %d/%d, read %d/%d" % (index, connected, want, read,
                                                                   want))
            failed = True
    if failed or len(got) != PROCESSES:
        print("FAIL: %d of %d client processes reported" % (len(got), PROCESSES))
        sys.exit(1)
    print("all checks passed: %d circuits x %d channels" % (PROCESSES * CIRCUITS_PER_PROCESS,
                                                            CHANNELS))

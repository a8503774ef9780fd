"""Ports of a test process's own, taken as testPorts.h takes them: a block of eight, held by a
lock file for the life of the process and skipped when a trial bind finds a port in use.

As a program, `testPorts.py --free PORT` only tells (exit status) whether the block at PORT
can be bound; testPorts.sh holds the lock itself."""
import fcntl
import os
import socket
import sys
import tempfile

BASE, BLOCK, BLOCKS = 20000, 8, 3100
_held = None


def _bindable(kind, port):
    s = socket.socket(socket.AF_INET, kind)
    try:
        if kind == socket.SOCK_STREAM:
            # A closed connection's time-wait does not stop a server from listening.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def block_free(port):
    return all(_bindable(k, p) for p in range(port, port + BLOCK)
               for k in (socket.SOCK_STREAM, socket.SOCK_DGRAM))


def test_ports():
    """The first of this process's eight ports."""
    global _held
    if _held:
        return _held[0]
    folder = os.path.join(tempfile.gettempdir(), "vexa-test-ports")
    try:
        os.mkdir(folder)
        os.chmod(folder, 0o1777)  # shared by every user's tests
    except FileExistsError:
        pass
    start = os.getpid() % BLOCKS
    for i in range(BLOCKS):
        b = (start + i) % BLOCKS
        try:
            fd = os.open(os.path.join(folder, str(b)), os.O_RDONLY | os.O_CREAT, 0o666)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        port = BASE + b * BLOCK
        if block_free(port):
            _held = (port, fd)  # left open: the lock lasts as long as the process
            return port
        os.close(fd)
    raise RuntimeError("testPorts: no free block of test ports in " + folder)


def private_ca_port():
    """Sets the environment of server and client to this process's ports, loopback only; call
    before importing epics, which reads it."""
    port = test_ports()
    os.environ.update({
        "EPICS_CAS_SERVER_PORT": str(port), "EPICS_CAS_BEACON_PORT": str(port + 1),
        "EPICS_CAS_INTF_ADDR_LIST": "127.0.0.1", "EPICS_CAS_AUTO_BEACON_ADDR_LIST": "NO",
        "EPICS_CAS_BEACON_ADDR_LIST": "127.0.0.1",
        "EPICS_CA_AUTO_ADDR_LIST": "NO", "EPICS_CA_ADDR_LIST": "127.0.0.1:%d" % port,
        "EPICS_CA_SERVER_PORT": str(port), "EPICS_CA_REPEATER_PORT": str(port + 1)})
    return port


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "--free":
        sys.exit("usage: testPorts.py --free PORT")
    sys.exit(0 if block_free(int(sys.argv[2])) else 1)

"""A Python test that cannot run here says why and exits 77, which CTest shows as skipped.
Where everything it needs is provided (./test sets VEXA_NO_SKIP=1), not running is a failure.
What the host permits is found by trying it, not judged by who runs the test."""
import errno
import os
import socket
import sys


def skip(why):
    no_skip = os.environ.get("VEXA_NO_SKIP", "") not in ("", "0")
    print(("must run here (VEXA_NO_SKIP), but " if no_skip else "skipped: ") + why, flush=True)
    sys.exit(1 if no_skip else 77)


def listen_refused(address, port):
    """Why this account may not listen on a port below 1024 of address, or None."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((address, port))
        except OSError as e:
            if e.errno == errno.EACCES:
                return ("cannot listen on %s:%d (%s): needs root, a user namespace or a lower "
                        "net.ipv4.ip_unprivileged_port_start" % (address, port, e.strerror))
    return None


def packet_socket_refused():
    """Why this account may not open a packet socket (to read loopback's packets), or None."""
    try:
        socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, 0).close()
    except PermissionError as e:
        return "cannot open a packet socket (%s): needs root or a user namespace" % e.strerror
    return None

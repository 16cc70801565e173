"""Ports on 127.0.0.1 for peers that cannot report a port the system chose."""
import socket
import time


def free_port():
    """A port that was free a moment ago: start the peer, retry on a clash."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepting(port):
    """Whether something accepts connections on 127.0.0.1:`port`."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def started(process, port, seconds=15):
    """Waits until `process` accepts connections on `port`; False once it has
    exited or the time is up (the caller stops it)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        if accepting(port):
            return True
        time.sleep(0.05)
    return False

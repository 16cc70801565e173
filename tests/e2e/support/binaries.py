"""Locating and running the built programs."""
import ctypes
import os
import signal
import subprocess
from dataclasses import dataclass

from support.waits import wait_for

SOURCE_DIR = os.environ.get(
    "FENNIK_SOURCE_DIR",
    os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))


def binary(name, variable):
    """The path of a built program, given by CTest in `variable`."""
    path = os.environ.get(variable)
    if not path:
        raise RuntimeError(f"{variable} is not set; run the tests through ctest")
    return path


@dataclass
class result:
    """What one run of a program produced."""
    returncode: int
    stdout: bytes
    stderr: bytes


def run(args, env=None, cwd=None, timeout=120, stdin=subprocess.DEVNULL, **kwargs):
    """Runs a program to its end and returns its exit status and output bytes."""
    completed = subprocess.run(args, env=env, cwd=cwd, timeout=timeout, stdin=stdin,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    return result(completed.returncode, completed.stdout, completed.stderr)


def start_peer(args, **kwargs):
    """Starts a peer of the tests (a server that they talk to) with Popen,
    so that it gets SIGTERM when the tests' process ends, however that ends:
    a test killed at its time limit leaves no peer running."""
    return subprocess.Popen(args, stdin=subprocess.DEVNULL, preexec_fn=_ended_with_parent,
                            **kwargs)


def _ended_with_parent():
    prctl_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(prctl_set_pdeathsig, signal.SIGTERM)


def port_from(path, process, name):
    """The port that the peer `process` (called `name`) writes to `path` once
    it accepts connections; the peer is stopped when it never does."""
    try:
        wait_for(f"{name} to write its port to {path}", lambda: os.path.exists(path),
                 process=process)
    except AssertionError:
        stop_process(process)
        raise
    with open(path, encoding="utf-8") as f:
        return int(f.read())


def stop_process(process, timeout=10):
    """Ends a program started with Popen: SIGTERM, then SIGKILL when it has
    not ended within `timeout` seconds."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# What fennik prints first when it runs as the superuser, as the tests do in CI.
ROOT_WARNING = (b"WARNING: fennik is running with elevated privileges. Updated and newly "
                b"created files might not be accessible to other users due to permission "
                b"issues.\n")
OUTPUT_PREFIX = ROOT_WARNING if os.geteuid() == 0 else b""

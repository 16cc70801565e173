"""Waiting for an event (a file, a line of output, a peer's log entry) with a
deadline: a wait that runs out fails the test with what it waited for and
what it saw last, never passes on a guess of how long something takes."""
import os
import select
import time

# Long enough for a loaded machine and the slowest (sanitized) builds.
SECONDS = 60


def wait_for(what, observe, until=bool, seconds=SECONDS, process=None):
    """Polls `observe()` until `until(seen)` holds and returns what it saw
    then. Fails naming `what` and the last value seen once `seconds` passed,
    or at once when `process` (a Popen, optional) ended meanwhile."""
    deadline = time.monotonic() + seconds
    while True:
        seen = observe()
        if until(seen):
            return seen
        if process is not None and process.poll() is not None:
            raise AssertionError(f"the process ended with status {process.returncode} while "
                                 f"waiting for {what}; seen: {seen!r}")
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {seconds} s for {what}; seen: {seen!r}")
        time.sleep(0.02)


def read_until(process, marker, seconds=SECONDS):
    """Reads the standard output of `process` (a pipe) until `marker` shows;
    returns what was read. Fails with the output read so far when the output
    ends first or `seconds` pass."""
    output = b""
    deadline = time.monotonic() + seconds
    while marker not in output:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"waited {seconds} s for {marker!r} on the output; "
                                 f"seen: {output!r}")
        ready, _, _ = select.select([process.stdout], [], [], min(left, 0.5))
        if not ready:
            continue
        chunk = os.read(process.stdout.fileno(), 65536)
        if not chunk:
            raise AssertionError(f"the output ended before {marker!r}; seen: {output!r}")
        output += chunk
    return output

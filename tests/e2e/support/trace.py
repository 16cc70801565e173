"""System calls of a real run: an `strace -f -y` trace parsed into calls, and
the environment that makes syncs fail through the tests' preloaded library
(shims/sync_fault.c)."""
import errno
import os
import re
from dataclasses import dataclass

from support.binaries import binary

SYNC_CALLS = ("fdatasync", "fsync", "syncfs", "sync_file_range")
ERRORS = ["EIO", "ENOSPC", "EDQUOT"]



@dataclass
class call:
    """One system call of the trace: where it started and where it returned
    (line numbers of the trace), its name, arguments and result."""
    started: int
    returned: int
    name: str
    arguments: str
    result: str


LINE = re.compile(r"^(?P<pid>\d+) +(?P<rest>.*)$")
WHOLE = re.compile(r"^(?P<name>\w+)\((?P<arguments>.*)\) += (?P<result>.*)$")
STARTED = re.compile(r"^(?P<name>\w+)\((?P<arguments>.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^<\.\.\. (?P<name>\w+) resumed>(?P<arguments>.*)\) += (?P<result>.*)$")


def parse_trace(text):
    """The calls of an `strace -f -o` trace, a call split by another thread
    put back together."""
    calls, pending = [], {}
    for number, line in enumerate(text.splitlines()):
        match = LINE.match(line)
        if not match:
            continue
        pid, rest = match["pid"], match["rest"]
        if whole := WHOLE.match(rest):
            calls.append(call(number, number, whole["name"], whole["arguments"], whole["result"]))
        elif started := STARTED.match(rest):
            pending[pid] = (number, started["name"], started["arguments"])
        elif resumed := RESUMED.match(rest):
            begun, name, arguments = pending.pop(pid)
            assert name == resumed["name"], line
            calls.append(call(begun, number, name, arguments + resumed["arguments"],
                              resumed["result"]))
    return sorted(calls, key=lambda c: c.started)


def one(calls, predicate, what):
    found = [c for c in calls if predicate(c)]
    assert len(found) == 1, f"{what}: {found}"
    return found[0]


def on(c, path):
    """Whether `c` was made on a descriptor of `path` alone."""
    return re.fullmatch(r"\d+<" + re.escape(str(path)) + ">", c.arguments) is not None


def failing(env, log, call, error, **only):
    """`env` with the library that makes `call` fail with `error` for the
    descriptors `only` selects (KIND, SUFFIX), logging each failure made."""
    settings = {f"FENNIK_TEST_SYNC_FAULT_{name}": value for name, value in only.items()}
    return dict(env, LD_PRELOAD=binary("sync fault shim", "FENNIK_SYNC_FAULT_SHIM"),
                FENNIK_TEST_SYNC_FAULT_CALL=call, FENNIK_TEST_SYNC_FAULT_ERRNO=error,
                FENNIK_TEST_SYNC_FAULT_LOG=str(log), **settings)


def system_text(error):
    return os.strerror(getattr(errno, error)).encode()

"""A second, unprivileged user (nobody) acting against fennik's runs: the
tests that need one run as root and let this user plant, swap and race."""
import os
import shutil
import subprocess
import sys

import pytest

from support.packages import make_tree

NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]

# Run as the second user: `kind` is file, fifo, directory or link (then
# `target` is where the link leads), made at `path`.
PLANT = r"""
import os, sys
kind, path, target = sys.argv[1], sys.argv[2], sys.argv[3]
if kind == "file":
    with open(path, "w") as f:
        f.write("planted\n")
    os.chmod(path, 0o777)
elif kind == "fifo":
    os.mkfifo(path, 0o666)
elif kind == "directory":
    os.mkdir(path, 0o777)
    os.chmod(path, 0o777)
elif kind == "link":
    os.symlink(target, path)
"""


def needs_root_and_setpriv():
    if os.geteuid() != 0:
        pytest.skip("needs root to act as a second user")
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv (util-linux) is missing")


def plant(kind, path, target=""):
    """Makes a `kind` entry at `path` as the second user."""
    subprocess.run([*AS_NOBODY, sys.executable, "-c", PLANT, kind, str(path), str(target)],
                   check=True)


def start_as_nobody(code, *arguments):
    """Starts Python `code` as the second user, with `arguments`."""
    return subprocess.Popen([*AS_NOBODY, sys.executable, "-c", code, *map(str, arguments)])


def give_to_nobody(path, mode):
    """Gives `path` (not following a link) to the second user, with `mode`."""
    os.lchown(path, NOBODY, NOBODY)
    if not os.path.islink(path):
        os.chmod(path, mode)


def shared_with_nobody(path, mode=0o770):
    """Makes `path` root's, with the second user's group and `mode`: the
    group, and so that user, may write it."""
    os.chown(path, 0, NOBODY)
    os.chmod(path, mode)


def victim_directory(base):
    """Files of root's outside any location, for the second user to aim at."""
    victim = base / "victim"
    make_tree(victim, {"secret": (b"root only\n", 0o600), "package": (b"not yours\n", 0o644),
                       "sub/file": (b"deep\n", 0o644)})
    return victim

"""Running installs and checking what they leave on the file system: the demo
product, the expected installed tree, the `unchanged` check for failures and
file systems that the tests mount themselves."""
import contextlib
import json
import os
import subprocess

import pytest

from support.binaries import run
from support.packages import DEVELOPMENT_KEY, snapshot

DOWNLOADED = b"Downloading package ... finished!\n"
UNPACKED = b"Unpacking package ... finished!\n"

DEFAULT_CONFIG = (b"configuration\n"
                  b"{\n"
                  b"    proxy\n"
                  b"    {\n"
                  b"        enabled false\n"
                  b"        server \"\"\n"
                  b"        port 8080\n"
                  b"        username \"\"\n"
                  b"        password \"\"\n"
                  b"    }\n"
                  b"}\n")

PRODUCT_FILES = {
    "bin/velqor": (b"#!/bin/sh\necho velqor\n" + bytes(range(256)) * 400, 0o755),
    "lib/libvelqor.so.1": (os.urandom(300_000), 0o644),
    "share/doc/README": (b"velqor\n", 0o600),
    "share/empty": (b"", 0o640),
}
PRODUCT_LINKS = {"lib/libvelqor.so": "libvelqor.so.1", "share/usr-doc": "/usr/share/doc"}


def fatal(message):
    return b"Fatal error: " + message + b"\n"


def with_umask_022():
    os.umask(0o022)


def make_package(pack, tree, output, key=DEVELOPMENT_KEY, level="3", layout="base"):
    """Packs `tree` into `output`, signed with `key`; returns the bytes."""
    subprocess.run([pack, "--signing-key", str(key), "--level", level, "--layout", layout,
                    str(tree), str(output)], check=True, stdout=subprocess.DEVNULL)
    return output.read_bytes()


def install(fennik, env, location, *options, cwd=None):
    return run([fennik, "install", str(location), *options], env=env, cwd=cwd,
               preexec_fn=with_umask_022)


class InstallationRecord:
    """Stands for the installation record in a snapshot: a file of mode 0640
    whose lines are JSON objects, the installation record's header first.
    What its lines say is checked where the record is the subject."""

    def __eq__(self, other):
        if not (isinstance(other, tuple) and len(other) == 3 and other[0] == "file"
                and other[2] == 0o640 and other[1].endswith(b"\n")):
            return False
        try:
            lines = [json.loads(line) for line in other[1].split(b"\n")[:-1]]
        except ValueError:
            return False
        return all(isinstance(line, dict) for line in lines) and \
            lines[0].get("record") == "fennik installation record"

    def __repr__(self):
        return "('file', <an installation record>, 0o640)"


RECORD = ".velqor-work/record.jsonl"


def expected_tree(config=DEFAULT_CONFIG, files=None, links=None):
    """What an installation of the product (or of `files` and `links`) holds,
    under umask 022."""
    files = PRODUCT_FILES if files is None else files
    links = PRODUCT_LINKS if links is None else links
    tree = {".velqor-work": ("dir",), RECORD: InstallationRecord(),
            "config.info": ("file", config, 0o640)}
    for name, (content, mode) in files.items():
        tree[name] = ("file", content, mode & 0o755)
        parts = name.split("/")[:-1]
        for depth in range(1, len(parts) + 1):
            tree["/".join(parts[:depth])] = ("dir",)
    for name, target in links.items():
        tree[name] = ("link", target)
    return tree


def modes(root):
    """Permission bits of every directory below (and including) root."""
    result = {}
    for directory, dirs, _ in os.walk(root):
        for name in [""] + dirs:
            path = os.path.join(directory, name)
            if not os.path.islink(path):
                result[os.path.relpath(path, root)] = os.lstat(path).st_mode & 0o7777
    return result


class unchanged:
    """Asserts that a directory holds the same things after as before."""

    def __init__(self, root):
        self.root = root

    def __enter__(self):
        self.before = snapshot(self.root)
        self.modes = modes(self.root)
        return self

    def __exit__(self, *exc):
        if exc[0] is None:
            assert snapshot(self.root) == self.before
            assert modes(self.root) == self.modes


def _mount(*arguments):
    done = subprocess.run(["mount", *arguments], stderr=subprocess.PIPE)
    if done.returncode != 0:
        pytest.skip("cannot mount here: " + done.stderr.decode().strip())


@contextlib.contextmanager
def mounted(mount_point, *arguments):
    """Runs mount with `arguments` and `mount_point` and unmounts on the way
    out; skips the test where mounting is not permitted."""
    _mount(*arguments, str(mount_point))
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=True)


def tmpfs(mount_point, options):
    """A tmpfs with `options` (for example "size=2m") mounted on `mount_point`."""
    return mounted(mount_point, "-t", "tmpfs", "-o", options, "tmpfs")


@contextlib.contextmanager
def read_only(directory):
    """`directory` made read-only by a read-only bind mount of itself."""
    with mounted(directory, "--bind", str(directory)):
        _mount("-o", "remount,bind,ro", str(directory))
        yield directory

"""A run killed (SIGKILL) at each point of an install: what it leaves never
looks installed unless it is whole, and the next run finishes the job. Each
run is held at its point by a preloaded library of the tests
(shims/hold_at.c), never by a switch of the program's own. Where config.info
is absent afterwards, the next install succeeds and the tree equals the
package; where it is present, the tree equals the package and the next
install fails with "already exists". Either way nothing outside the location
differs from before once the next run is over."""
import os
import signal
import subprocess

import pytest

from support.binaries import OUTPUT_PREFIX, binary
from support.installs import RECORD, expected_tree, fatal, install, with_umask_022
from support.packages import build_signs_with_development_key, snapshot
from support.waits import wait_for

pytestmark = pytest.mark.skipif(not build_signs_with_development_key(),
                                reason="this build checks packages with another key")

PACKAGE = "/.velqor-work/package"
# The installation record, which moves into the work directory first.
RECORD_RENAMES = 1
# Top-level entries of the product (bin, lib, share) and config.info.
PUBLISHED_NAMES = 4


def held_env(env, call, after, suffix=None):
    held = dict(env, LD_PRELOAD=binary("hold-at shim", "FENNIK_HOLD_AT_SHIM"),
                FENNIK_TEST_HOLD_CALL=call, FENNIK_TEST_HOLD_AFTER=str(after))
    if suffix:
        held["FENNIK_TEST_HOLD_SUFFIX"] = suffix
    return held


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def wait_until_stopped(process):
    """Waits for `process` to stop itself at the held point."""
    wait_for("the run to stop at its held point", lambda: process_state(process.pid),
             lambda state: state == "T", process=process)


def kill_at(fennik, env, location, options, call, after, suffix=None):
    process = subprocess.Popen([fennik, "install", str(location), "--no-tracking", *options],
                               env=held_env(env, call, after, suffix), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=with_umask_022)
    try:
        wait_until_stopped(process)
    finally:
        process.kill()
        process.wait(timeout=60)
        process.stdout.close()
        process.stderr.close()


def outside(parent, location):
    """Everything below `parent` but the location."""
    name = os.path.relpath(location, parent)
    return {k: v for k, v in snapshot(parent).items()
            if k != name and not k.startswith(name + "/")}


# (name, location kind, source, call, after, suffix): the points to kill at.
POINTS = [
    ("during the download", "new", "download", "write", 1, PACKAGE),
    ("during the download", "existing", "download", "write", 1, PACKAGE),
    ("unpacking a download", "new", "download", "create", 5, None),
    ("unpacking a download", "existing", "download", "create", 5, None),
    ("unpacking a cache file", "new", "cache", "create", 4, None),
    ("unpacking a cache file", "existing", "cache", "create", 4, None),
    ("after the record's rename", "new", "cache", "rename", RECORD_RENAMES, None),
    ("after the record's rename", "existing", "cache", "rename", RECORD_RENAMES, None),
    ("between two publishing renames", "existing", "cache", "rename", RECORD_RENAMES + 1, None),
    ("after the last rename", "new", "cache", "rename", RECORD_RENAMES + 1, None),
    ("after the last rename", "existing", "cache", "rename", RECORD_RENAMES + PUBLISHED_NAMES,
     None),
]


@pytest.mark.parametrize("point, kind, source, call, after, suffix", POINTS,
                         ids=[f"{p[0]}-{p[1]}" for p in POINTS])
def test_the_next_run_finishes_what_a_killed_run_left(fennik, service_env, served, product,
                                                      parent, tmp_path, point, kind, source,
                                                      call, after, suffix):
    cache = tmp_path / "velqor.cache"
    cache.write_bytes(product[1])
    location = parent / "velqor"
    if kind == "existing":
        location.mkdir(mode=0o770)
    before = outside(parent, location)
    options = ["--from-cache", str(cache)] if source == "cache" else []

    kill_at(fennik, service_env, location, options, call, after, suffix)

    finished = (location / "config.info").exists()
    assert finished == (point == "after the last rename")
    if finished:
        # The product whole; the private directory it came from may be
        # left in the work directory, for the next run to remove.
        assert {k: v for k, v in snapshot(location).items()
                if not k.startswith(".velqor-work/") or k == RECORD} == expected_tree()
    elif kind == "existing":
        # Nothing of the product is there, the work directory aside.
        assert set(os.listdir(location)) <= {".velqor-work", "bin", "lib", "share"}
    else:
        assert not location.exists()

    r = install(fennik, service_env, location, "--no-tracking", "--from-cache", str(cache))
    if finished:
        assert (r.returncode, r.stdout) == (1, OUTPUT_PREFIX)
        assert r.stderr.endswith(fatal(
            b"Installation path '%s' already exists. Please install to a new location.\n"
            % str(location).encode()))
    else:
        assert (r.returncode, r.stdout) == (0, OUTPUT_PREFIX + b"Unpacking package ... finished!\n")
        assert r.stderr.startswith(b"Removed what an interrupted installation left behind: ")
        assert r.stderr.count(b"\n") == 1
    assert snapshot(location) == expected_tree()
    assert outside(parent, location) == before


@pytest.mark.parametrize("removals", [1, 2, 3, 4])
def test_a_run_killed_during_its_rollback_is_finished_by_the_next(fennik, clean_env, product,
                                                                  parent, tmp_path, removals):
    cache = tmp_path / "velqor.cache"
    cache.write_bytes(product[1])
    location = parent / "velqor"
    location.mkdir(mode=0o770)
    before = outside(parent, location)
    # A proxy without a port fails once the work directory is there; the
    # run is held after one of its rollback's removals.
    kill_at(fennik, clean_env, location, ["--from-cache", str(cache), "--proxy-server=proxy"],
            "unlink", removals)
    assert not (location / "config.info").exists()

    r = install(fennik, clean_env, location, "--no-tracking", "--from-cache", str(cache))
    assert (r.returncode, r.stdout) == (0, OUTPUT_PREFIX + b"Unpacking package ... finished!\n")
    assert snapshot(location) == expected_tree()
    assert outside(parent, location) == before

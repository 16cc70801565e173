"""The cache command's syncs end to end: their order, seen in the system
calls of a real run, FENNIK_SYNC, and syncs that fail (made to by a
preloaded library of the tests)."""
import hashlib
import os
import shutil

import pytest

from support.binaries import OUTPUT_PREFIX, run
from support.trace import ERRORS, SYNC_CALLS, failing, on, one, parse_trace, system_text

FINISHED = b" finished!\n"
REFUSED = b"Fatal error: The value of FENNIK_SYNC is neither 0 nor 1\n"


def package_bytes(size=300_000):
    blocks = [hashlib.sha256(b"durable" + counter.to_bytes(8, "little")).digest()
              for counter in range(size // 32 + 1)]
    return b"".join(blocks)[:size]


@pytest.fixture
def package(service):
    return service.add_package(package_bytes())


def cache(fennik, env, location, prefix=()):
    return run([*prefix, fennik, "cache", str(location), "--no-tracking"], env=env)


def fatal(message):
    return b"Fatal error: " + message + b"\n"


def partial_of(location):
    return location.parent / f".{location.name}.fennik-partial"


# The order of the syncs, from the system calls ----------------------------

def traced_cache(fennik, env, location, directory):
    """Runs the cache command under strace; its result and calls."""
    if shutil.which("strace") is None:
        pytest.skip("strace is missing (scripts/setup installs it)")
    trace = directory / "trace"
    traced = ",".join((*SYNC_CALLS, "rename", "renameat", "renameat2", "write"))
    # LeakSanitizer cannot work under ptrace and would fail the run.
    asan = ":".join(filter(None, (env.get("ASAN_OPTIONS"), "detect_leaks=0")))
    r = cache(fennik, dict(env, ASAN_OPTIONS=asan), location,
              prefix=("strace", "-f", "-y", "-qq", "-s", "32", "-e", f"trace={traced}",
                      "-e", "signal=none", "-o", str(trace)))
    return r, parse_trace(trace.read_text(errors="replace"))


@pytest.mark.parametrize("made", [(), ("new", "deeper")], ids=["existing", "made"])
@pytest.mark.parametrize("setting", [None, "1", ""], ids=["unset", "1", "empty"])
def test_file_and_directories_are_synced_in_order_before_finished(fennik, service_env, package,
                                                                  tmp_path, made, setting):
    env = dict(service_env)
    if setting is not None:
        env["FENNIK_SYNC"] = setting
    directory = tmp_path.joinpath("cache", *made)
    (tmp_path / "cache").mkdir()
    location = directory / "velqor.cache"
    r, calls = traced_cache(fennik, env, location, tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (
        0, OUTPUT_PREFIX + b"Downloading package ..." + FINISHED, b"")
    assert location.read_bytes() == package

    partial = str(partial_of(location))
    data_synced = one(calls, lambda c: c.name == "fdatasync" and on(c, partial),
                      "the partial's sync")
    renamed = one(calls, lambda c: c.name.startswith("rename") and partial_of(location).name
                  in c.arguments and c.result == "0", "the rename")
    finished = one(calls, lambda c: c.name == "write" and c.arguments.startswith("1<")
                   and "finished!" in c.arguments, "the line")
    assert data_synced.result == "0"
    assert data_synced.returned < renamed.started

    # FILE's name, and the name of every directory made for it.
    names = [directory, *(directory.parents[i] for i in range(len(made)))]
    for path in names:
        synced = one(calls, lambda c, path=path: c.name == "fsync" and on(c, path)
                     and c.result == "0", f"sync of {path}")
        assert renamed.returned < synced.started and synced.returned < finished.started
    # Nothing else is synced, and nothing at all after the line.
    syncs = [c for c in calls if c.name in SYNC_CALLS and c.result == "0"]
    assert len(syncs) == 1 + len(names), syncs
    assert all(c.returned < finished.started for c in calls if c.name in SYNC_CALLS)


def test_fennik_sync_0_makes_no_sync_and_the_same_file(fennik, service_env, package, tmp_path):
    location = tmp_path / "new" / "velqor.cache"
    r, calls = traced_cache(fennik, dict(service_env, FENNIK_SYNC="0"), location, tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (
        0, OUTPUT_PREFIX + b"Downloading package ..." + FINISHED, b"")
    assert [c for c in calls if c.name in SYNC_CALLS] == []
    assert location.read_bytes() == package
    assert sorted(os.listdir(location.parent)) == ["velqor.cache"]


@pytest.mark.parametrize("value", ["2", "yes", "true", "00", " 1", "0 "])
def test_any_other_fennik_sync_is_refused_before_anything_is_made(fennik, service, service_env,
                                                                 package, tmp_path, value):
    location = tmp_path / "new" / "velqor.cache"
    r = cache(fennik, dict(service_env, FENNIK_SYNC=value), location)
    assert (r.returncode, r.stdout, r.stderr) == (1, OUTPUT_PREFIX, REFUSED)
    assert not location.parent.exists()
    assert service.requests() == []


# Syncs that fail ------------------------------------------------------------

OLD = b"the old cache file"


@pytest.mark.parametrize("error", ERRORS)
@pytest.mark.parametrize("place", ["partial", "directory"])
def test_a_failing_sync_leaves_the_old_file_or_the_whole_new_one_and_no_partial(
        fennik, service_env, package, tmp_path, place, error):
    directory = tmp_path / "cache"
    directory.mkdir()
    location = directory / "velqor.cache"
    location.write_bytes(OLD)
    partial = partial_of(location)
    log = tmp_path / "faults"
    if place == "partial":
        # Before the rename: the old file stays, and what may not be on the
        # storage is no start for the next run.
        call, failed, message, left = "fdatasync", partial, b"Failed to sync file ", OLD
        env = failing(service_env, log, call, error, SUFFIX=f"/{partial.name}")
    else:
        # After it: the new file is there whole, its name not yet durable.
        call, failed, message, left = "fsync", directory, b"Failed to sync directory ", package
        env = failing(service_env, log, call, error, KIND="directory")
    r = cache(fennik, env, location)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, OUTPUT_PREFIX + b"Downloading package ...",
        fatal(message + bytes(failed) + b": " + system_text(error)))
    assert log.read_text() == f"{call} {failed}\n"
    assert location.read_bytes() == left
    assert os.listdir(directory) == ["velqor.cache"]


def test_a_failing_sync_of_a_directory_made_for_the_file_names_that_directory(
        fennik, service_env, package, tmp_path):
    location = tmp_path / "new" / "velqor.cache"
    log = tmp_path / "faults"
    # The sync of FILE's directory succeeds, that of its parent fails.
    env = failing(service_env, log, "fsync", "EIO", KIND="directory", AFTER="1")
    r = cache(fennik, env, location)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, OUTPUT_PREFIX + b"Downloading package ...",
        fatal(b"Failed to sync directory " + bytes(tmp_path) + b": " + system_text("EIO")))
    assert log.read_text() == f"fsync {tmp_path}\n"
    assert location.read_bytes() == package

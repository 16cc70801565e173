"""The install's syncs end to end: from the system calls of a real run,
everything the run wrote is on storage (one syncfs) before the first
publishing rename, the directory the names moved into is synced after the
last, and " finished!" comes after all of it; FENNIK_SYNC=0 makes no sync
and the same tree; a sync that fails, before or after the renames, ends in
"Fatal error: ..." and leaves nothing of the run."""
import os
import shutil

import pytest

from support.binaries import OUTPUT_PREFIX, run
from support.installs import DOWNLOADED, UNPACKED, expected_tree, fatal, make_package, \
    with_umask_022
from support.packages import build_signs_with_development_key, make_tree, snapshot
from support.trace import ERRORS, SYNC_CALLS, failing, on, one, parse_trace, system_text

pytestmark = pytest.mark.skipif(not build_signs_with_development_key(),
                                reason="this build checks packages with another key")

TRACED = ("openat", "write", "pwrite64", "unlinkat", "renameat2", *SYNC_CALLS)


def install(fennik, env, location, *options, prefix=()):
    return run([*prefix, fennik, "install", str(location), "--no-tracking", *options], env=env,
               preexec_fn=with_umask_022)


def traced_install(fennik, env, location, trace, *options):
    if shutil.which("strace") is None:
        pytest.skip("strace is missing (scripts/setup installs it)")
    # LeakSanitizer cannot work under ptrace and would fail the run.
    asan = ":".join(filter(None, (env.get("ASAN_OPTIONS"), "detect_leaks=0")))
    r = install(fennik, dict(env, ASAN_OPTIONS=asan), location, *options,
                prefix=("strace", "-f", "-y", "-qq", "-s", "32", "-e",
                        "trace=" + ",".join(TRACED), "-e", "signal=none", "-o", str(trace)))
    return r, parse_trace(trace.read_text(errors="replace"))


def made_file(c, location_parent):
    """Whether `c` writes to a file below the run's location or its build."""
    return (c.name in ("write", "pwrite64") and not c.arguments.startswith(("1<", "2<"))
            and str(location_parent) in c.arguments.split(">", 1)[0])


@pytest.mark.parametrize("kind", ["new", "existing"])
@pytest.mark.parametrize("source", ["download", "cache"])
def test_everything_is_on_storage_before_the_first_rename_and_finished_comes_last(
        fennik, service_env, served, product, parent, tmp_path, kind, source):
    location = parent / "velqor"
    if kind == "existing":
        location.mkdir(mode=0o770)
    cache = tmp_path / "velqor.cache"
    cache.write_bytes(product[1])
    options = ["--from-cache", str(cache)] if source == "cache" else []
    r, calls = traced_install(fennik, service_env, location, tmp_path / "trace", *options)
    shown = (DOWNLOADED if source == "download" else b"") + UNPACKED
    assert (r.returncode, r.stdout, r.stderr) == (0, OUTPUT_PREFIX + shown, b"")
    assert snapshot(location) == expected_tree()

    synced = one(calls, lambda c: c.name == "syncfs", "the file system's sync")
    assert synced.result == "0"
    renames = [c for c in calls if c.name == "renameat2" and c.result == "0"]
    assert renames and synced.returned < renames[0].started
    # Every byte the run wrote below the parent was written before the sync.
    writes = [c for c in calls if made_file(c, parent)]
    assert writes and all(c.returned < synced.started for c in writes)
    if source == "download":
        removed = one(calls, lambda c: c.name == "unlinkat" and '"package"' in c.arguments,
                      "the package's removal")
        assert removed.result == "0" and removed.returned < synced.started
    # The directory the names moved into, after the last rename, before the line.
    target = location if kind == "existing" else parent
    directory = one(calls, lambda c: c.name == "fsync" and on(c, target), "the directory's sync")
    finished = one(calls, lambda c: c.name == "write" and c.arguments.startswith("1<")
                   and "finished!" in c.arguments and "Unpacking" not in c.arguments
                   and c.started > renames[-1].started, "the line")
    assert renames[-1].returned < directory.started and directory.returned < finished.started
    # Large files may have started their writeback early; nothing else syncs.
    assert [c.name for c in calls if c.name in SYNC_CALLS and c.name != "sync_file_range"] \
        == ["syncfs", "fsync"]
    assert all(c.returned < synced.started for c in calls if c.name == "sync_file_range")


def test_fennik_sync_0_makes_no_sync_and_the_same_tree(fennik, service_env, served, parent,
                                                       tmp_path):
    location = parent / "velqor"
    r, calls = traced_install(fennik, dict(service_env, FENNIK_SYNC="0"), location,
                              tmp_path / "trace")
    assert (r.returncode, r.stdout, r.stderr) == (0, OUTPUT_PREFIX + DOWNLOADED + UNPACKED, b"")
    assert [c for c in calls if c.name in SYNC_CALLS] == []
    assert snapshot(location) == expected_tree()


def test_any_other_fennik_sync_is_refused_before_anything_is_made(fennik, service, service_env,
                                                                 parent):
    before = snapshot(parent)
    r = install(fennik, dict(service_env, FENNIK_SYNC="yes"), parent / "velqor")
    assert (r.returncode, r.stdout, r.stderr) == (1, OUTPUT_PREFIX, fatal(
        b"The value of FENNIK_SYNC is neither 0 nor 1"))
    assert snapshot(parent) == before
    assert service.requests() == []


@pytest.mark.parametrize("error", ERRORS)
@pytest.mark.parametrize("kind", ["new", "existing"])
@pytest.mark.parametrize("place", ["before the renames", "after the renames"])
def test_a_failing_sync_fails_the_run_and_leaves_nothing_of_it(fennik, clean_env, product,
                                                               parent, tmp_path, place, kind,
                                                               error):
    location = parent / "velqor"
    if kind == "existing":
        location.mkdir(mode=0o770)
    cache = tmp_path / "velqor.cache"
    cache.write_bytes(product[1])
    before = snapshot(parent)
    log = tmp_path / "faults"
    if place == "before the renames":
        env = failing(clean_env, log, "syncfs", error)
        message = b"Failed to sync installation %s" % str(location).encode()
    else:
        env = failing(clean_env, log, "fsync", error, KIND="directory")
        target = location if kind == "existing" else parent
        message = b"Failed to sync directory %s" % str(target).encode()
    r = install(fennik, env, location, "--from-cache", str(cache))
    assert (r.returncode, r.stdout, r.stderr) == (
        1, OUTPUT_PREFIX + b"Unpacking package ...", fatal(message + b": " + system_text(error)))
    assert log.read_text().startswith(("syncfs", "fsync"))
    assert snapshot(parent) == before


@pytest.mark.parametrize("setting", ["1", "0"])
def test_a_large_file_starts_its_writeback_early_unless_nothing_is_synced(fennik, pack,
                                                                          clean_env, parent,
                                                                          tmp_path, setting):
    make_tree(tmp_path / "tree", {"lib/large": (os.urandom(3 << 20), 0o644)})
    cache = tmp_path / "large.cache"
    make_package(pack, tmp_path / "tree", cache)
    location = parent / "velqor"
    r, calls = traced_install(fennik, dict(clean_env, FENNIK_SYNC=setting), location,
                              tmp_path / "trace", "--from-cache", str(cache))
    assert (r.returncode, r.stderr) == (0, b"")
    started = [c for c in calls if c.name == "sync_file_range" and "/lib/large>" in c.arguments]
    if setting == "1":
        synced = one(calls, lambda c: c.name == "syncfs", "the file system's sync")
        assert started and all(c.returned < synced.started for c in started)
    else:
        assert started == []


# Large enough for the unpacking to sync the file system on its own while it
# writes (every 64 MiB): one early sync, or (at 160 MiB) a second one asked
# for once the first is done.
SYNCED_EARLY = {"once": 2, "twice": 4}


def zero_filled_package(pack, tmp_path, files):
    """A package of `files` files of 40 MiB of zeros: large on disk, small to pack."""
    make_tree(tmp_path / "tree", {f"lib/part{i}": (bytes(40 << 20), 0o644)
                                  for i in range(files)})
    cache = tmp_path / "large.cache"
    make_package(pack, tmp_path / "tree", cache)
    shutil.rmtree(tmp_path / "tree")
    return cache


@pytest.mark.parametrize("setting", ["1", "0"])
def test_syncs_while_unpacking_leave_the_last_sync_covering_every_write(fennik, pack, clean_env,
                                                                        parent, tmp_path,
                                                                        setting):
    cache = zero_filled_package(pack, tmp_path, SYNCED_EARLY["twice"])
    location = parent / "velqor"
    r, calls = traced_install(fennik, dict(clean_env, FENNIK_SYNC=setting), location,
                              tmp_path / "trace", "--from-cache", str(cache))
    assert (r.returncode, r.stderr) == (0, b"")
    syncs = [c for c in calls if c.name == "syncfs"]
    if setting == "0":
        assert [c for c in calls if c.name in SYNC_CALLS] == []
        return
    assert len(syncs) >= 2 and all(c.result == "0" for c in syncs)
    *early, last = syncs
    # The early ones sync through the build's own directory, the last one
    # through the location's, whose descriptor saw every write error since
    # before the first write.
    assert all(c.arguments.split("<", 1)[1] != last.arguments.split("<", 1)[1] for c in early)
    renames = [c for c in calls if c.name == "renameat2" and c.result == "0"]
    writes = [c for c in calls if made_file(c, parent)]
    assert renames and last.returned < renames[0].started
    assert writes and all(c.returned < last.started for c in writes)
    assert all(c.returned < last.started for c in early)


@pytest.mark.parametrize("when", SYNCED_EARLY)
@pytest.mark.parametrize("kind", ["new", "existing"])
def test_a_failing_sync_while_unpacking_fails_the_run_and_leaves_nothing_of_it(
        fennik, pack, clean_env, parent, tmp_path, kind, when):
    cache = zero_filled_package(pack, tmp_path, SYNCED_EARLY[when])
    location = parent / "velqor"
    if kind == "existing":
        location.mkdir(mode=0o770)
    before = snapshot(parent)
    log = tmp_path / "faults"
    # Only the first sync fails: the last one, before the renames, would
    # succeed and publish what the failed one may have lost.
    env = failing(clean_env, log, "syncfs", "EIO", TIMES="1")
    r = install(fennik, env, location, "--from-cache", str(cache))
    assert (r.returncode, r.stdout, r.stderr) == (
        1, OUTPUT_PREFIX + b"Unpacking package ...",
        fatal(b"Failed to sync installation %s: %s" % (str(location).encode(),
                                                      system_text("EIO"))))
    failed = log.read_text().splitlines()
    assert len(failed) == 1 and failed[0].startswith("syncfs ")
    assert not failed[0].endswith((f" {location}", f" {parent}"))
    assert snapshot(parent) == before

"""How an installation is moved into place: a move that fails (a full disk,
an I/O error) rolls back what was moved before it; a file system that cannot
move without replacing is refused before the download; an empty location
that is a mount point (tmpfs) and a new location several directories deep
install whole; a parent the user cannot write is refused, leaving nothing."""
import os
import shutil

import pytest

from support.binaries import OUTPUT_PREFIX, run
from support.installs import UNPACKED, expected_tree, fatal, tmpfs, with_umask_022
from support.other_user import AS_NOBODY, NOBODY, needs_root_and_setpriv
from support.packages import build_signs_with_development_key, snapshot

pytestmark = pytest.mark.skipif(not build_signs_with_development_key(),
                                reason="this build checks packages with another key")

UNPACKING = b"Unpacking package ..."


@pytest.fixture
def cache(product, tmp_path):
    path = tmp_path / "velqor.cache"
    path.write_bytes(product[1])
    return path


def install(fennik, env, location, cache, prefix=()):
    return run([*prefix, fennik, "install", str(location), "--from-cache", str(cache)], env=env,
               preexec_fn=with_umask_022)


def with_failing_rename(env, error, when):
    """strace's fault injection: the `when`-th renameat2 of the run fails
    with `error` (the first is the run's check that the file system moves
    without replacing, which is meant to fail with EEXIST)."""
    if shutil.which("strace") is None:
        pytest.skip("strace is missing (scripts/setup installs it)")
    # LeakSanitizer cannot work under ptrace.
    asan = ":".join(filter(None, (env.get("ASAN_OPTIONS"), "detect_leaks=0")))
    return (("strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
             f"inject=renameat2:error={error}:when={when}"), dict(env, ASAN_OPTIONS=asan))


@pytest.mark.parametrize("error, text", [("ENOSPC", b"No space left on device"),
                                         ("EIO", b"Input/output error")])
# The installation record moves into the work directory first (the second
# renameat2). An existing location's entries then move one by one: the
# fourth renameat2 fails after the record and one entry moved. A new
# location moves at once, its record inside it.
@pytest.mark.parametrize("kind, when", [("new", 2), ("new", 3), ("existing", 2), ("existing", 4)])
def test_a_failing_move_rolls_back_what_was_moved_before_it(fennik, clean_env, cache, parent,
                                                            kind, when, error, text):
    location = parent / "velqor"
    if kind == "existing":
        location.mkdir(mode=0o770)
    before = snapshot(parent)
    prefix, env = with_failing_rename(clean_env, error, when)
    r = install(fennik, env, location, cache, prefix)
    assert (r.returncode, r.stdout) == (1, OUTPUT_PREFIX + UNPACKING)
    assert r.stderr.startswith(b"Fatal error: Failed to publish %s" % str(location).encode())
    assert r.stderr.endswith(b": " + text + b"\n")
    assert snapshot(parent) == before


def test_a_file_system_that_cannot_move_without_replacing_is_refused_first(fennik, service,
                                                                           service_env, parent):
    location = parent / "velqor"
    before = snapshot(parent)
    prefix, env = with_failing_rename(service_env, "EINVAL", 1)
    r = run([*prefix, fennik, "install", str(location)], env=env, preexec_fn=with_umask_022)
    assert (r.returncode, r.stdout, r.stderr) == (1, OUTPUT_PREFIX, fatal(
        b"Installation path '%s' is on a file system that cannot move an entry without "
        b"replacing another (RENAME_NOREPLACE)." % str(location).encode()))
    assert snapshot(parent) == before
    assert service.requests() == []


def test_an_empty_location_that_is_a_mount_point_installs_whole(fennik, clean_env, cache,
                                                                 tmp_path):
    location = tmp_path / "mounted"
    location.mkdir()
    with tmpfs(location, "size=8m,mode=0770"):
        r = install(fennik, clean_env, location, cache)
        assert (r.returncode, r.stdout, r.stderr) == (0, OUTPUT_PREFIX + UNPACKED, b"")
        assert snapshot(location) == expected_tree()
        assert os.path.ismount(location)


def test_a_new_location_several_directories_deep_appears_at_once(fennik, clean_env, cache,
                                                                 parent):
    location = parent / "a" / "b" / "c"
    r = install(fennik, clean_env, location, cache)
    assert (r.returncode, r.stdout, r.stderr) == (0, OUTPUT_PREFIX + UNPACKED, b"")
    assert snapshot(location) == expected_tree()
    assert sorted(os.listdir(parent)) == ["a", "keep"]
    assert os.stat(parent / "a").st_mode & 0o7777 == 0o750


def test_a_parent_the_user_cannot_write_is_refused_and_left_alone(fennik, clean_env, product,
                                                                  shared_base):
    needs_root_and_setpriv()
    cache = shared_base / "velqor.cache"
    cache.write_bytes(product[1])
    cache.chmod(0o644)
    parent = shared_base / "roots"
    parent.mkdir(mode=0o755)
    before = snapshot(shared_base)
    r = run([*AS_NOBODY, fennik, "install", str(parent / "velqor"), "--from-cache", str(cache)],
            env=clean_env, preexec_fn=with_umask_022)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", fatal(
        b"Failed to create directory %s: Permission denied" % str(parent / "velqor").encode()))
    assert snapshot(shared_base) == before
    assert os.stat(parent).st_uid != NOBODY

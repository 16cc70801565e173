"""Installations that others try to disturb: another user racing links against
the location, two runs on one location, a run beside another installation,
paths longer than PATH_MAX, a cache file that shrinks while it is read, a
file-size limit, and special permission bits installed by a user other than
root. Every run ends in a clean success or in "Fatal error: ...", status 1
and a file system as it was; nothing outside the location ever changes."""
import os
import resource
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from support.binaries import OUTPUT_PREFIX, run
from support.installs import PRODUCT_FILES, UNPACKED, expected_tree, fatal, install, \
    make_package, unchanged, with_umask_022
from support.other_user import AS_NOBODY, NOBODY, needs_root_and_setpriv, shared_with_nobody, \
    victim_directory
from support.packages import build_signs_with_development_key, make_tree, snapshot
from support.waits import read_until, wait_for
from test_package_format import standard_tools_package

pytestmark = pytest.mark.skipif(not build_signs_with_development_key(),
                                reason="this build checks packages with another key")

UNPACKING = b"Unpacking package ..."
REFUSED = b"verification failed"


def failing_at_the_end(files, directory):
    """A signed package of `files` ({name: (bytes, mode)}) whose last entry, a
    link named like the first file, cannot be created: every file is written
    before the install fails and rolls back."""
    entries = [(name, content, mode, 0) for name, (content, mode) in files.items()]
    entries.append((next(iter(files)), b"elsewhere", 0o777, 1))
    return standard_tools_package(entries, os.environ["FENNIK_TEST_PACKAGE_KEY"], directory)


@pytest.fixture(scope="module")
def slow_package(pack, tmp_path_factory):
    """A package whose unpacking takes long: a large file of zeros, and after
    it content that does not compress, so that most of the package is still
    unread while the zeros are written."""
    root = tmp_path_factory.mktemp("slow")
    (root / "tree").mkdir()
    with open(root / "tree" / "a-zeros", "wb") as f:
        f.truncate(4 << 30)
    (root / "tree" / "b-random").write_bytes(os.urandom(2 << 20))
    return make_package(pack, root / "tree", root / "package", level="1")


def start_install(fennik, env, location, *options):
    return subprocess.Popen([fennik, "install", str(location), *options], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=with_umask_022)


def assert_clean_end(status, stderr):
    """Success, or a reported failure: never a death by signal."""
    assert status in (0, 1), (status, stderr)
    assert (stderr == b"") if status == 0 else stderr.startswith(b"Fatal error: "), stderr


# Another user races links against the install --------------------------------

# Run as the second user, who may write the (empty) location through its
# group (a location the user owned would be refused): for `seconds` it puts
# links to the victim directory in place of config.info and of the work
# directory, and trades the installation's directories for such links
# (renameat2 RENAME_EXCHANGE), in the middle of writing and of the rollback.
ATTACKER = r"""
import ctypes, os, sys, time
location, victim, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
renameat2 = ctypes.CDLL(None, use_errno=True).renameat2
AT_FDCWD, RENAME_EXCHANGE = -100, 2

def quietly(function, *arguments):
    try:
        function(*arguments)
    except OSError:
        pass

def exchange(a, b):
    renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), RENAME_EXCHANGE)

inside = lambda name: os.path.join(location, name)
end = time.monotonic() + seconds
attempt = 0
while time.monotonic() < end:
    attempt += 1
    link = inside(f".link{attempt}")
    quietly(os.symlink, victim if attempt % 3 else os.path.join(victim, "secret"), link)
    if attempt % 3 == 0:
        quietly(os.rename, link, inside("config.info"))
    elif attempt % 3 == 1:
        quietly(os.rename, inside(".velqor-work"), inside(f".aside{attempt}"))
        quietly(os.rename, link, inside(".velqor-work"))
    else:
        for name in ("bin", "lib", "share", ".velqor-work"):
            exchange(inside(name), link)
    quietly(os.unlink, link)
"""


def empty_location_of_nobody(base):
    """A fresh empty location at the one path the attacker works on, root's
    but writable by the attacker's group; the last one is moved aside whole,
    as the attacker may still be busy in it."""
    location = base / "location"
    if location.exists():
        location.rename(tempfile.mkdtemp(prefix="used-", dir=base) + "/location")
    location.mkdir(mode=0o755)
    shared_with_nobody(location)
    return location


@pytest.mark.parametrize("package", ["good", "failing"])
def test_links_raced_against_the_install_never_reach_outside(fennik, clean_env, product,
                                                             shared_base, tmp_path, package):
    needs_root_and_setpriv()
    victim = victim_directory(shared_base)
    cache = shared_base / "velqor.cache"
    cache.write_bytes(product[1] if package == "good"
                      else failing_at_the_end(PRODUCT_FILES, tmp_path))
    before = snapshot(victim)
    ends = set()
    for _ in range(3):
        location = empty_location_of_nobody(shared_base)
        attacker = subprocess.Popen([*AS_NOBODY, "/usr/bin/python3", "-c", ATTACKER,
                                     str(location), str(victim), "2"])
        try:
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                r = install(fennik, clean_env, location, "--from-cache", str(cache))
                assert_clean_end(r.returncode, r.stderr)
                ends.add(r.returncode)
                assert snapshot(victim) == before
                location = empty_location_of_nobody(shared_base)
        finally:
            attacker.wait(timeout=30)
        assert snapshot(victim) == before
    if package == "failing":
        assert ends == {1}


# Two runs on one location ---------------------------------------------------

def test_two_installs_into_one_new_location_never_both_proceed(fennik, clean_env, parent,
                                                               product, tmp_path):
    cache = tmp_path / "velqor.cache"
    cache.write_bytes(product[1])
    for attempt in range(8):
        location = parent / f"new{attempt}"
        runs = [start_install(fennik, clean_env, location, "--from-cache", str(cache))
                for _ in range(2)]
        ends = sorted((p.wait(timeout=120), p.stderr.read()) for p in runs)
        for p in runs:
            p.stdout.close()
            p.stderr.close()
        assert [status for status, _ in ends] == [0, 1], ends
        assert ends[1][1] in (
            fatal(b"Installation path '%s' already exists. Please install to a new "
                  b"location.\n" % str(location).encode()),
            fatal(b"Installation path '%s' is in use by another installation."
                  % str(location).encode())), ends
        assert snapshot(location) == expected_tree()


def test_a_run_on_a_location_in_use_fails_at_once_and_touches_nothing(fennik, clean_env,
                                                                      parent, slow_package,
                                                                      tmp_path):
    cache = tmp_path / "slow.cache"
    cache.write_bytes(slow_package)
    location = parent / "velqor"
    with unchanged(parent):
        first = start_install(fennik, clean_env, location, "--from-cache", str(cache))
        try:
            read_until(first, UNPACKING)
            # A new location is built in a container beside it, held by
            # the run, and appears only whole.
            during = set(os.listdir(parent))
            assert ".velqor.velqor-new" in during and "velqor" not in during
            r = install(fennik, clean_env, location, "--from-cache", str(cache))
            assert (r.returncode, r.stdout, r.stderr) == (1, OUTPUT_PREFIX, fatal(
                b"Installation path '%s' is in use by another installation."
                % str(location).encode()))
            assert set(os.listdir(parent)) >= during
        finally:
            first.send_signal(signal.SIGINT)
            _, stderr = first.communicate(timeout=60)
        # On a busy machine the first run may have finished meanwhile.
        assert (first.returncode, stderr) in ((1, fatal(b"interrupted by SIGINT")), (0, b""))
        if first.returncode == 0:
            shutil.rmtree(location)


def test_a_new_parent_that_another_run_is_making_is_refused_until_it_ends(
        fennik, clean_env, parent, product, slow_package, tmp_path):
    slow_cache = tmp_path / "slow.cache"
    slow_cache.write_bytes(slow_package)
    cache = tmp_path / "velqor.cache"
    cache.write_bytes(product[1])
    shared = parent / "opt-velqor"
    with unchanged(parent):
        first = start_install(fennik, clean_env, shared / "a" / "inst", "--from-cache",
                              str(slow_cache))
        try:
            read_until(first, UNPACKING)
            # Both would make opt-velqor: its container is the first run's.
            r = install(fennik, clean_env, shared / "b", "--from-cache", str(cache))
            assert (r.returncode, r.stderr) == (1, fatal(
                b"Installation path '%s' is in use by another installation."
                % str(shared / "b").encode()))
        finally:
            first.send_signal(signal.SIGINT)
            _, stderr = first.communicate(timeout=60)
        assert (first.returncode, stderr) == (1, fatal(b"interrupted by SIGINT"))
        r = install(fennik, clean_env, shared / "b", "--from-cache", str(cache))
        assert (r.returncode, r.stderr) == (0, b"")
        assert os.listdir(shared) == ["b"]
        assert snapshot(shared / "b") == expected_tree()
        shutil.rmtree(shared)


# Paths longer than PATH_MAX -----------------------------------------------------

def test_a_rollback_removes_entries_beyond_path_max(fennik, clean_env, parent, tmp_path):
    # The entry's own name fits a system call; below the location it does not.
    deep = "/".join(["d" * 50] * 76) + "/leaf"
    cache = tmp_path / "deep.cache"
    cache.write_bytes(failing_at_the_end({deep: (b"deep\n", 0o644)}, tmp_path))
    location = parent / ("l" * 250)
    assert len(str(location)) + len(deep) > 4096
    with unchanged(parent):
        r = install(fennik, clean_env, location, "--from-cache", str(cache))
    assert (r.returncode, r.stdout) == (1, OUTPUT_PREFIX + UNPACKING)
    assert r.stderr == fatal(b"Failed to create symlink from elsewhere to %s/%s: File exists"
                             % (str(location).encode(), deep.encode()))


# A cache file that shrinks while it is read ---------------------------------

def test_a_cache_file_cut_during_unpacking_fails_and_rolls_back(fennik, clean_env, parent,
                                                                slow_package, tmp_path):
    cache = tmp_path / "shrinking.cache"
    cache.write_bytes(slow_package)
    with unchanged(parent):
        process = start_install(fennik, clean_env, parent / "velqor", "--from-cache", str(cache))
        output = read_until(process, UNPACKING)
        # Once the signature is checked and the zeros are being written, as a
        # refreshed cache file or a copy being written over it would.
        zeros = parent / ".velqor.velqor-new" / "tree" / "velqor" / "a-zeros"
        wait_for(f"{zeros} to be written", zeros.exists, process=process)
        os.truncate(cache, 4096)
        rest, stderr = process.communicate(timeout=120)
    assert (process.returncode, output + rest) == (1, OUTPUT_PREFIX + UNPACKING)
    assert stderr in (fatal(b"bad read: iostream error"), fatal(REFUSED)), stderr


# A file-size limit ----------------------------------------------------------------

def limit_file_size():
    with_umask_022()
    resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))


def test_a_file_size_limit_is_a_write_failure_that_rolls_back(fennik, clean_env, parent,
                                                              product, tmp_path):
    cache = tmp_path / "velqor.cache"
    cache.write_bytes(product[1])
    with unchanged(parent):
        r = run([fennik, "install", str(parent / "velqor"), "--from-cache", str(cache)],
                env=clean_env, preexec_fn=limit_file_size)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, OUTPUT_PREFIX + UNPACKING, fatal(b"failed writing: File too large: iostream error"))


# Special permission bits installed by another user ----------------------------

def test_special_bits_without_read_permission_install_as_another_user(fennik, pack, clean_env,
                                                                      shared_base):
    needs_root_and_setpriv()
    files = {"bin/x-only": (b"x\n", 0o4111), "bin/wx-only": (b"wx\n", 0o2311),
             "share/sticky": (b"t\n", 0o1000), "share/plain": (b"p\n", 0o644)}
    make_tree(shared_base / "tree", files)
    cache = shared_base / "special.cache"
    make_package(pack, shared_base / "tree", cache)
    cache.chmod(0o644)
    home = shared_base / "home"
    home.mkdir()
    os.chown(home, NOBODY, NOBODY)
    r = run([*AS_NOBODY, fennik, "install", str(home / "velqor"), "--from-cache", str(cache)],
            env=clean_env, preexec_fn=with_umask_022)
    assert (r.returncode, r.stdout, r.stderr) == (0, UNPACKED, b"")
    for name, (_, mode) in files.items():
        status = os.lstat(home / "velqor" / name)
        assert (name, status.st_uid, status.st_mode & 0o7777) == (name, NOBODY, mode)

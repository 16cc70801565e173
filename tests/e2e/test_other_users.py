"""A second user against a root run: a location or cache directory that the
user owns or can change is refused before anything is made; entries the user
plants below a location that the group may write are never written to,
entered or waited for; a new location swapped while it is made is never
installed into; and the cache file's partial and parents cannot be
redirected. Every run ends in a clean success or in "Fatal error: ...",
status 1 and nothing left behind; nothing outside the location or FILE
changes."""
import hashlib
import os
import shutil
import signal
import stat
import subprocess
import time

import pytest

from support.binaries import OUTPUT_PREFIX, run
from support.installs import UNPACKED, expected_tree, fatal, install, make_package, \
    with_umask_022
from support.other_user import NOBODY, give_to_nobody, needs_root_and_setpriv, plant, \
    start_as_nobody, victim_directory
from support.packages import build_signs_with_development_key, make_tree, snapshot
from support.waits import read_until

pytestmark = pytest.mark.skipif(not build_signs_with_development_key(),
                                reason="this build checks packages with another key")

UNPACKING = b"Unpacking package ..."


def refused_location(location):
    return fatal(b"Installation path '%s' belongs to another user or can be moved by another "
                 b"user. Please install to a new location." % str(location).encode())


def refused_cache(location):
    return fatal(b"The cache location %s can be changed by another user" % str(location).encode())


def already_exists(location):
    return fatal(b"Installation path '%s' already exists. Please install to a new location.\n"
                 % str(location).encode())


def directory(path, mode, owner=0, group=0):
    path.mkdir()
    os.chown(path, owner, group)
    os.chmod(path, mode)
    return path


def listing(root):
    """{relative name: (kind, owner, size)} of everything below root, read
    with lstat alone (a FIFO is never opened)."""
    result = {}
    for current, dirs, files in os.walk(root):
        for name in dirs + files:
            status = os.lstat(os.path.join(current, name))
            result[os.path.relpath(os.path.join(current, name), root)] = (
                stat.S_IFMT(status.st_mode), status.st_uid, status.st_size)
    return result


def owned_by_root_inside_nobodys(root):
    """Everything of root's that lies in a directory of the second user."""
    found = []
    for current, dirs, files in os.walk(root):
        if os.lstat(current).st_uid != NOBODY:
            continue
        for name in dirs + files:
            if os.lstat(os.path.join(current, name)).st_uid == 0:
                found.append(os.path.join(current, name))
    return found


# Locations the second user owns or can move ---------------------------------

@pytest.mark.parametrize("setup, location", [
    ("theirs", "theirs"),
    ("open", "open"),
    ("open", "open/new"),
    ("open", "open/sub/new"),
    ("grand", "grand/parent/new"),
    ("their-link", "sticky/their-link"),
], ids=["owned-by-them", "writable-by-all", "new-in-a-parent-writable-by-all",
        "new-below-a-parent-writable-by-all", "new-below-a-grandparent-writable-by-all",
        "through-their-link"])
def test_a_location_another_user_owns_or_can_move_is_refused_at_once(fennik, product, clean_env,
                                                                    shared_base, setup,
                                                                    location):
    needs_root_and_setpriv()
    cache = shared_base / "velqor.cache"
    cache.write_bytes(product[1])
    directory(shared_base / "sticky", 0o1777)
    if setup == "theirs":
        directory(shared_base / "theirs", 0o755, NOBODY, NOBODY)
    elif setup == "open":
        directory(shared_base / "open", 0o777)
    elif setup == "grand":
        directory(directory(shared_base / "grand", 0o777) / "parent", 0o755)
    else:
        directory(shared_base / "target", 0o755)
        os.symlink(shared_base / "target", shared_base / "sticky" / "their-link")
        give_to_nobody(shared_base / "sticky" / "their-link", 0)
    before = snapshot(shared_base)
    r = install(fennik, clean_env, shared_base / location, "--from-cache", str(cache))
    assert (r.returncode, r.stdout, r.stderr) == (1, OUTPUT_PREFIX,
                                                  refused_location(shared_base / location))
    assert snapshot(shared_base) == before


def test_a_location_the_group_may_write_in_a_sticky_parent_is_accepted(fennik, product,
                                                                      clean_env, shared_base):
    needs_root_and_setpriv()
    cache = shared_base / "velqor.cache"
    cache.write_bytes(product[1])
    sticky = directory(shared_base / "sticky", 0o1777)
    location = directory(sticky / "velqor", 0o770, 0, NOBODY)
    r = install(fennik, clean_env, location, "--from-cache", str(cache))
    assert (r.returncode, r.stdout, r.stderr) == (0, OUTPUT_PREFIX + UNPACKED, b"")
    assert snapshot(location) == expected_tree()
    r = install(fennik, clean_env, sticky / "new", "--from-cache", str(cache))
    assert (r.returncode, r.stderr) == (0, b"")


# Entries planted below a location the group may write -------------------------

@pytest.fixture(scope="module")
def padded_package(pack, tmp_path_factory):
    """A package whose signature check takes a moment (48 MB that do not
    compress), with a file and a directory at the top to plant in front of."""
    root = tmp_path_factory.mktemp("padded")
    files = {"bin/velqor": (b"#!/bin/sh\necho velqor\n", 0o4755), "velqor": (b"top\n", 0o755),
             "zz-padding": (os.urandom(48 << 20), 0o644)}
    make_tree(root / "tree", files)
    make_package(pack, root / "tree", root / "package", level="1")
    return root / "package"


def stopped_before_unpacking(process, location):
    """Waits for the announcement of the unpacking and stops the process
    there; True when nothing of the package has been written yet."""
    read_until(process, UNPACKING)
    process.send_signal(signal.SIGSTOP)
    return sorted(os.listdir(location)) == [".velqor-work", "config.info"]


@pytest.mark.parametrize("kind, name, target, message", [
    ("file", "velqor", "", b"Failed to create file {location}/velqor: File exists"),
    ("fifo", "velqor", "", b"Failed to create file {location}/velqor: File exists"),
    ("link", "velqor", "{victim}/secret",
     b"Refusing archive entry outside the destination: velqor"),
    ("directory", "velqor", "", b"Failed to create file {location}/velqor: Is a directory"),
    ("directory", "bin", "", b"Failed to create directory {location}/bin: File exists"),
    ("link", "bin", "{victim}", b"Refusing archive entry outside the destination: bin/velqor"),
], ids=["file", "fifo", "link-to-a-file", "directory-for-a-file", "directory",
        "link-to-a-directory"])
def test_an_entry_another_user_planted_fails_the_install_and_is_never_used(
        fennik, clean_env, shared_base, padded_package, kind, name, target, message):
    needs_root_and_setpriv()
    victim = victim_directory(shared_base)
    victim_before = snapshot(victim)
    target = target.replace("{victim}", str(victim))
    for attempt in range(5):
        location = directory(shared_base / f"location{attempt}", 0o770, 0, NOBODY)
        process = subprocess.Popen([fennik, "install", str(location), "--from-cache",
                                    str(padded_package)], env=clean_env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=with_umask_022)
        try:
            in_time = stopped_before_unpacking(process, location)
            if in_time:
                plant(kind, location / name, target)
        finally:
            process.send_signal(signal.SIGCONT)
            _, stderr = process.communicate(timeout=120)
        if in_time:
            break
        # The machine was too slow to stop it in time: the run is over and
        # is tried again on a new location.
        assert process.returncode in (0, 1), stderr
    else:
        pytest.skip("the install could not be stopped before it unpacked")
    assert (process.returncode, stderr) == (
        1, fatal(message.replace(b"{location}", str(location).encode())))
    # Emptied again and kept, as it was empty before; nothing else changed.
    assert os.listdir(location) == []
    assert snapshot(victim) == victim_before


def test_a_fifo_planted_in_the_way_never_holds_an_interrupt(fennik, clean_env, shared_base,
                                                           padded_package):
    needs_root_and_setpriv()
    location = directory(shared_base / "location", 0o770, 0, NOBODY)
    process = subprocess.Popen([fennik, "install", str(location), "--from-cache",
                                str(padded_package)], env=clean_env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=with_umask_022)
    try:
        if stopped_before_unpacking(process, location):
            plant("fifo", location / "velqor")
            plant("fifo", location / "zz-padding")
    finally:
        process.send_signal(signal.SIGINT)
        process.send_signal(signal.SIGCONT)
        _, stderr = process.communicate(timeout=60)
    assert process.returncode == 1
    assert stderr.startswith(b"Fatal error: "), stderr
    assert os.listdir(location) == []


# A new location swapped while it is made --------------------------------------

# Run as the second user for `seconds`: every new directory of root's in the
# parent (a location, or the container it is built in) is moved aside and
# replaced by one of the user's own.
SWAPPER = r"""
import os, sys, time
parent, seconds = sys.argv[1], float(sys.argv[2])
end = time.monotonic() + seconds
while time.monotonic() < end:
    for name in os.listdir(parent):
        if not name.startswith(("new", ".new")) or name.endswith(".aside"):
            continue
        path = os.path.join(parent, name)
        try:
            if os.lstat(path).st_uid != 0:
                continue
            os.rename(path, path + ".aside")
            os.mkdir(path, 0o777)
            os.chmod(path, 0o777)
        except OSError:
            pass
    time.sleep(0.001)
"""


def with_slow_mkdir(args, env):
    """`args` run so that every mkdirat returns 0.3 s late (strace's fault
    injection): the time between making a directory and opening it, which
    another user races for, becomes long enough to be won every time."""
    if shutil.which("strace") is None:
        pytest.skip("strace is missing")
    env = dict(env)
    # LeakSanitizer cannot run under ptrace.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=mkdirat",
            "-e", "inject=mkdirat:delay_exit=300000", *args], env


@pytest.mark.parametrize("slowed", [True, False], ids=["won-every-time", "raced"])
def test_a_new_location_swapped_while_it_is_made_is_never_installed_into(
        fennik, product, clean_env, shared_base, slowed):
    needs_root_and_setpriv()
    cache = shared_base / "velqor.cache"
    cache.write_bytes(product[1])
    # The group may write the parent: its members can rename what is in it.
    parent = directory(shared_base / "parent", 0o770, 0, NOBODY)
    swapper = start_as_nobody(SWAPPER, parent, 4)
    ends = []
    try:
        deadline = time.monotonic() + 3
        attempt = 0
        while time.monotonic() < deadline:
            location = parent / f"new{attempt}"
            args, env = [fennik, "install", str(location), "--from-cache", str(cache)], clean_env
            if slowed:
                args, env = with_slow_mkdir(args, env)
            r = run(args, env=env, preexec_fn=with_umask_022)
            assert (r.returncode, r.stderr) in (
                (0, b""), (1, already_exists(location)),
                (1, refused_location(location))), r.stderr
            ends.append(r.returncode)
            attempt += 1
    finally:
        swapper.wait(timeout=30)
    # Root's files are only ever in root's directories; a directory of
    # root's is a whole installation, or the one made and moved aside; the
    # user's directories are kept and hold nothing of root's.
    assert owned_by_root_inside_nobodys(parent) == []
    for name in os.listdir(parent):
        path = parent / name
        if os.lstat(path).st_uid == 0:
            assert snapshot(path) in (expected_tree(), {}), name
        else:
            assert os.listdir(path) == [], name
    if slowed:
        assert ends and set(ends) == {1}


# The cache file's directory -----------------------------------------------------

@pytest.mark.parametrize("setup, location", [
    ("open", "open/velqor.cache"),
    ("open", "open/new/sub/velqor.cache"),
    ("their-link", "sticky/their-link/velqor.cache"),
    ("their-link", "sticky/their-link/new/velqor.cache"),
], ids=["directory-writable-by-all", "made-in-a-directory-writable-by-all", "through-their-link",
        "made-through-their-link"])
def test_a_cache_location_another_user_can_change_is_refused_before_asking(
        fennik, service, service_env, shared_base, setup, location):
    needs_root_and_setpriv()
    directory(shared_base / "open", 0o777)
    directory(shared_base / "sticky", 0o1777)
    victim = victim_directory(shared_base)
    os.chmod(victim, 0o700)
    os.symlink(victim, shared_base / "sticky" / "their-link")
    give_to_nobody(shared_base / "sticky" / "their-link", 0)
    before = snapshot(shared_base)
    r = subprocess.run([fennik, "cache", str(shared_base / location), "--no-tracking"],
                       env=service_env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (1, OUTPUT_PREFIX,
                                                  refused_cache(shared_base / location))
    assert service.requests() == []
    assert snapshot(shared_base) == before


# Run as the second user for `seconds`: puts a link to `target` wherever the
# cache's missing directory `path` is not yet there.
LINK_PLANTER = r"""
import os, sys, time
path, target, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
end = time.monotonic() + seconds
while time.monotonic() < end:
    try:
        os.symlink(target, path)
    except OSError:
        pass
"""


def test_a_link_planted_for_a_missing_cache_directory_is_never_followed(fennik, served,
                                                                        service_env, product,
                                                                        shared_base):
    needs_root_and_setpriv()
    victim = victim_directory(shared_base)
    os.chmod(victim, 0o700)
    victim_before = snapshot(victim)
    sticky = directory(shared_base / "sticky", 0o1777)
    planter = start_as_nobody(LINK_PLANTER, sticky / "sub", victim, 3)
    ends = set()
    try:
        deadline = time.monotonic() + 2.5
        while time.monotonic() < deadline:
            target = sticky / "sub" / "package"
            r = subprocess.run([fennik, "cache", str(target), "--no-tracking"], env=service_env,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            ends.add(r.returncode)
            if r.returncode == 0:
                assert not os.path.islink(sticky / "sub")
                assert target.read_bytes() == product[1]
                os.remove(target)
                os.rmdir(sticky / "sub")
            else:
                assert r.stderr == refused_cache(target), r.stderr
            assert snapshot(victim) == victim_before
    finally:
        planter.wait(timeout=30)
    assert snapshot(victim) == victim_before
    # The link was there before most runs began.
    assert 1 in ends


def foreign_partial(target):
    return fatal(b"%s was not left by a download of this user; remove it or choose another "
                 b"cache location" % str(target.parent / f".{target.name}.fennik-partial").encode())


@pytest.mark.parametrize("kind", ["theirs", "second-link", "link", "fifo", "directory"])
def test_a_partial_this_user_did_not_leave_is_never_used(fennik, service, service_env,
                                                         shared_base, kind):
    needs_root_and_setpriv()
    package = service.add_package(os.urandom(100_000))
    sticky = directory(shared_base / "sticky", 0o1777)
    victim = victim_directory(shared_base)
    target = sticky / "velqor.cache"
    partial = sticky / ".velqor.cache.fennik-partial"
    sidecar = sticky / ".velqor.cache.fennik-partial.sha256"
    # A start of the very package, with a sidecar naming its release: only
    # the partial's owner and kind tell it from one this user left.
    if kind == "theirs":
        partial.write_bytes(package[:1000])
        give_to_nobody(partial, 0o666)
    elif kind == "second-link":
        (victim / "package").write_bytes(package[:1000])
        os.link(victim / "package", partial)
    elif kind == "link":
        os.symlink(victim / "package", partial)
    elif kind == "fifo":
        os.mkfifo(partial)
    else:
        partial.mkdir()
    sidecar.write_text(hashlib.sha256(package).hexdigest() + "\n")
    before = listing(shared_base), snapshot(victim)
    r = subprocess.run([fennik, "cache", str(target), "--no-tracking"], env=service_env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert (r.returncode, r.stderr) == (1, foreign_partial(target))
    assert (listing(shared_base), snapshot(victim)) == before


@pytest.mark.parametrize("with_partial", [True, False], ids=["beside-a-partial", "alone"])
def test_a_sidecar_of_another_user_is_neither_trusted_nor_removed(fennik, service, service_env,
                                                                 shared_base, with_partial):
    needs_root_and_setpriv()
    package = service.add_package(os.urandom(100_000))
    sticky = directory(shared_base / "sticky", 0o1777)
    target = sticky / "velqor.cache"
    if with_partial:
        (sticky / ".velqor.cache.fennik-partial").write_bytes(package[:1000])
    sidecar = sticky / ".velqor.cache.fennik-partial.sha256"
    sidecar.write_text(hashlib.sha256(package).hexdigest() + "\n")
    give_to_nobody(sidecar, 0o644)
    before = snapshot(shared_base)
    r = subprocess.run([fennik, "cache", str(target), "--no-tracking"], env=service_env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    # Neither trusted to resume the partial nor removed.
    assert (r.returncode, r.stderr) == (1, fatal(
        b"%s was not left by a download of this user; remove it or choose another cache "
        b"location" % str(sidecar).encode()))
    assert snapshot(shared_base) == before
    assert [request["path"] for request in service.requests()] == [
        "/api/qup/cli/update/v1/version/linux"]


# Run as the second user for `seconds`: tries to move the partial aside and
# to put a file of its own in its place.
PARTIAL_SWAPPER = r"""
import os, sys, time
partial, seconds = sys.argv[1], float(sys.argv[2])
end = time.monotonic() + seconds
attempt = 0
while time.monotonic() < end:
    attempt += 1
    try:
        os.rename(partial, partial + f".aside{attempt}")
    except OSError:
        pass
    try:
        with open(partial, "x") as f:
            f.write("the user's own bytes")
    except OSError:
        pass
"""


def test_the_partial_cannot_be_swapped_in_a_sticky_directory(fennik, service, service_env,
                                                             shared_base):
    needs_root_and_setpriv()
    package = service.add_package(os.urandom(6 << 20))
    sticky = directory(shared_base / "sticky", 0o1777)
    target = sticky / "velqor.cache"
    partial = sticky / ".velqor.cache.fennik-partial"
    swapper = start_as_nobody(PARTIAL_SWAPPER, partial, 3)
    ends = set()
    try:
        deadline = time.monotonic() + 2.5
        while time.monotonic() < deadline:
            r = subprocess.run([fennik, "cache", str(target), "--no-tracking"], env=service_env,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            ends.add(r.returncode)
            if r.returncode == 0:
                assert target.read_bytes() == package
            else:
                # The user's file took the name first: it is not root's to
                # use. Or their files came and went under the name faster
                # than the partial could be opened, every attempt: then it is
                # left to them as to a run that holds it.
                assert r.stderr in (
                    fatal(b"%s was not left by a download of this user; remove it or choose "
                          b"another cache location" % str(partial).encode()),
                    fatal(b"Another fennik cache run is writing %s" % str(target).encode())), \
                    r.stderr
                try:
                    os.remove(partial)
                except FileNotFoundError:
                    pass
            assert not target.exists() or target.read_bytes() == package
    finally:
        swapper.wait(timeout=30)
    assert ends
    # Whatever the user moved aside was their own.
    for name in os.listdir(sticky):
        if ".aside" in name:
            assert os.lstat(sticky / name).st_uid == NOBODY

"""`fennik status` against what real runs leave: an installation with its
record (from a download or a cache file), one made without a record, a run
killed while it unpacked, a run held while it unpacks, and locations that
hold no installation. Each answer has its own exit status, its own line and
its own JSON object, on standard output alone (the superuser warning goes
to standard error); a location that cannot be read is a failure."""
import hashlib
import json
import os
import re
import subprocess

import pytest

from support.binaries import ROOT_WARNING, run
from support.installs import RECORD, install, with_umask_022
from support.other_user import AS_NOBODY, needs_root_and_setpriv
from support.packages import build_signs_with_development_key, make_tree
from test_kill_points import held_env, kill_at, wait_until_stopped

pytestmark = pytest.mark.skipif(not build_signs_with_development_key(),
                                reason="this build checks packages with another key")

WARNING = ROOT_WARNING if os.geteuid() == 0 else b""
# The version this build was configured with.
FENNIK_VERSION = os.environ.get("FENNIK_VERSION", "")


def status(fennik, location, *options, env=None, prefix=()):
    return run([*prefix, fennik, "status", str(location), *options], env=env)


@pytest.fixture
def cache(tmp_path, product):
    path = tmp_path / "velqor.cache"
    path.write_bytes(product[1])
    return path


def installed_from_cache(fennik, env, location, cache):
    r = install(fennik, env, location, "--no-tracking", "--from-cache", str(cache))
    assert r.returncode == 0, r.stderr
    return location


def without_record(location):
    """What an earlier fennik left: the installation, but no record."""
    os.remove(location / RECORD)
    return location


def installed_at(location):
    """When the install says it ran: the record's own, in its one format."""
    with open(location / RECORD, "rb") as record:
        when = json.loads(record.readline())["installed_at"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", when)
    return when


def assert_installed(fennik, location, package, version=None, stream=None):
    """`status` answers what the install of `package` (bytes) wrote, in its
    line and in its JSON object."""
    sha256 = hashlib.sha256(package).hexdigest()
    # A base-layout package: 8 bytes of header before the payload, 64 of
    # signature after it.
    sha512 = hashlib.sha512(package[8:-64]).hexdigest()
    when = installed_at(location)
    if version is None:
        start = f"velqor is installed at {location} from a cache file"
    elif stream is None:
        start = f"velqor {version} is installed at {location}"
    else:
        start = f"velqor {version} (stream {stream}) is installed at {location}"
    line = f"{start} (package SHA-256 {sha256}, installed {when} by fennik {FENNIK_VERSION}).\n"

    r = status(fennik, location)
    assert (r.returncode, r.stdout, r.stderr) == (0, line.encode(), WARNING)

    r = status(fennik, location, "--json")
    assert (r.returncode, r.stderr) == (0, WARNING)
    assert r.stdout.endswith(b"}\n") and r.stdout.count(b"\n") == 1
    assert list(json.loads(r.stdout).items()) == [
        ("location", str(location)), ("status", "installed"), ("version", version),
        ("stream", stream), ("package_size", len(package)), ("package_sha256", sha256),
        ("payload_sha512", sha512), ("installed_at", when), ("fennik", FENNIK_VERSION)]


@pytest.mark.parametrize("source", ["downloaded", "downloaded from a stream",
                                    "from a cache file"])
def test_an_installation_with_its_record(fennik, service_env, served, product, cache, tmp_path,
                                         source):
    location = tmp_path / "opt" / "velqor"
    version = stream = None
    if source == "from a cache file":
        installed_from_cache(fennik, service_env, location, cache)
    else:
        # The version is the one the service announces.
        version = "2.5.1"
        served.control(version=version)
        options = []
        if source == "downloaded from a stream":
            stream = "beta"
            served.add_package(product[1], stream=stream)
            options = ["--stream", stream]
        r = install(fennik, service_env, location, "--no-tracking", *options)
        assert r.returncode == 0, r.stderr
    assert_installed(fennik, location, product[1], version, stream)


def test_the_location_is_spelled_as_the_install_spells_it(fennik, clean_env, cache, tmp_path):
    location = without_record(installed_from_cache(fennik, clean_env, tmp_path / "velqor", cache))
    r = run([fennik, "status", " velqor/../velqor\t", "--json"], env=clean_env, cwd=tmp_path)
    assert (r.returncode, json.loads(r.stdout)) == (
        3, {"location": f"{tmp_path}/velqor/../velqor", "status": "no_record"})
    assert location.exists()


def answers(location, state):
    return {"no_record": f"velqor is installed at {location} by an earlier fennik, without an "
                         f"installation record.",
            "unfinished": f"An installation at {location} was interrupted; the next install "
                          f"there removes what it left.",
            "in_use": f"{location} is in use by a running installation.",
            "not_installed": f"velqor is not installed at {location}."}[state]


EXIT = {"not_installed": 2, "no_record": 3, "unfinished": 4, "in_use": 5}


def assert_answer(fennik, location, state):
    r = status(fennik, location)
    assert (r.returncode, r.stdout, r.stderr) == (
        EXIT[state], answers(location, state).encode() + b"\n", WARNING)
    r = status(fennik, location, "--json")
    assert (r.returncode, r.stderr) == (EXIT[state], WARNING)
    assert r.stdout == json.dumps({"location": str(location), "status": state},
                                  separators=(",", ":")).encode() + b"\n"


def test_an_installation_made_by_an_earlier_fennik(fennik, clean_env, cache, tmp_path):
    location = without_record(installed_from_cache(fennik, clean_env, tmp_path / "velqor", cache))
    assert_answer(fennik, location, "no_record")


@pytest.mark.parametrize("kind", ["new", "existing"])
def test_a_run_killed_while_it_unpacked(fennik, clean_env, product, cache, parent, kind):
    location = parent / "velqor"
    if kind == "existing":
        location.mkdir(mode=0o770)
    kill_at(fennik, clean_env, location, ["--from-cache", str(cache)], "create", 4)
    assert_answer(fennik, location, "unfinished")
    # The next install finishes the job and the answer follows.
    installed_from_cache(fennik, clean_env, location, cache)
    assert_installed(fennik, location, product[1])


@pytest.mark.parametrize("kind", ["new", "existing"])
def test_a_run_held_while_it_unpacks(fennik, clean_env, product, cache, parent, kind):
    location = parent / "velqor"
    if kind == "existing":
        location.mkdir(mode=0o770)
    process = subprocess.Popen(
        [fennik, "install", str(location), "--no-tracking", "--from-cache", str(cache)],
        env=held_env(clean_env, "create", 4), stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, preexec_fn=with_umask_022)
    try:
        wait_until_stopped(process)
        # Asked without waiting for the held run, and without disturbing it.
        assert_answer(fennik, location, "in_use")
        process.send_signal(18)  # SIGCONT
        assert process.wait(timeout=120) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert_installed(fennik, location, product[1])


@pytest.mark.parametrize("kind", ["empty directory", "foreign tree", "missing path",
                                  "below a file", "a file", "empty work directory"])
def test_locations_that_hold_no_installation(fennik, parent, kind):
    location = parent / "velqor"
    if kind == "empty directory":
        location.mkdir()
    elif kind == "foreign tree":
        make_tree(location, {"config": (b"x", 0o644), "bin/tool": (b"#!/bin/sh\n", 0o755)})
    elif kind == "missing path":
        location = parent / "no" / "such" / "velqor"
    elif kind == "below a file":
        location = parent / "keep" / "file" / "velqor"
    elif kind == "a file":
        location.write_bytes(b"config.info")
    else:
        (location / ".velqor-work").mkdir(parents=True)
    assert_answer(fennik, location, "not_installed")


def test_a_location_that_cannot_be_read_is_a_failure(fennik, clean_env, cache, shared_base):
    needs_root_and_setpriv()
    location = installed_from_cache(fennik, clean_env, shared_base / "velqor", cache)
    new = shared_base / "private" / "velqor"
    (shared_base / "private").mkdir(mode=0o700)
    for path in (location, new, location / "share"):
        r = status(fennik, path, "--json", prefix=AS_NOBODY)
        assert (r.returncode, r.stdout) == (1, b"")
        assert r.stderr == b"Fatal error: Failed to read %s: Permission denied\n" % (
            str(path).encode())
    # A killed first install's container, private to its user.
    killed = shared_base / "killed"
    kill_at(fennik, clean_env, killed, ["--from-cache", str(cache)], "create", 4)
    r = status(fennik, killed, prefix=AS_NOBODY)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == (b"Fatal error: Failed to read %s (the container .killed.velqor-new): "
                        b"Permission denied\n" % str(killed).encode())


@pytest.mark.parametrize("change", ["hard link", "symbolic link", "other owner"])
def test_a_record_that_is_not_the_installations_own_is_a_failure(fennik, clean_env, cache,
                                                                 tmp_path, change):
    location = installed_from_cache(fennik, clean_env, tmp_path / "velqor", cache)
    record = str(location / RECORD)
    if change == "hard link":
        os.link(record, tmp_path / "second-name")
    elif change == "symbolic link":
        os.rename(record, tmp_path / "elsewhere")
        os.symlink(tmp_path / "elsewhere", record)
    else:
        if os.geteuid() != 0:
            pytest.skip("needs root to give the record away")
        os.chown(record, 65534, 65534)
    r = status(fennik, location)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == WARNING + (
        b"Fatal error: Installation record %s is not a regular file with one link of the "
        b"installation's owner\n" % record.encode())

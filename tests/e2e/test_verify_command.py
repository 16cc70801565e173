"""`fennik verify` against an installation and its record: an untouched one
matches; each kind of change is reported once, with its exit status, in
lines and in JSON Lines; nothing is followed through a link or waited for;
an entry the caller may not read is reported as such, not as a difference."""
import json
import os
import shutil
import subprocess

import pytest

from support.binaries import ROOT_WARNING, binary, run
from support.installs import RECORD, install
from support.other_user import AS_NOBODY, NOBODY, needs_root_and_setpriv
from support.packages import build_signs_with_development_key

pytestmark = pytest.mark.skipif(not build_signs_with_development_key(),
                                reason="this build checks packages with another key")

WARNING = ROOT_WARNING if os.geteuid() == 0 else b""
# The product's entries: bin, bin/velqor, lib, lib/libvelqor.so,
# lib/libvelqor.so.1, share, share/doc, share/doc/README, share/empty,
# share/usr-doc.
ENTRIES = 10


@pytest.fixture
def installation(fennik, clean_env, product, tmp_path):
    cache = tmp_path / "velqor.cache"
    cache.write_bytes(product[1])
    location = tmp_path / "velqor"
    r = install(fennik, clean_env, location, "--no-tracking", "--from-cache", str(cache))
    assert r.returncode == 0, r.stderr
    return location


def verify(fennik, location, *options, prefix=(), env=None):
    return run([*prefix, fennik, "verify", str(location), *options], env=env)


def summary(location, differences=0, unreadable=0, entries=ENTRIES):
    return (f"{location}: {entries} entries recorded, {differences} differences, {unreadable} "
            f"cannot be read.\n").encode()


def test_an_untouched_installation_matches(fennik, installation):
    r = verify(fennik, installation)
    assert (r.returncode, r.stdout, r.stderr) == (0, summary(installation), WARNING)
    r = verify(fennik, installation, "--json")
    assert (r.returncode, r.stderr) == (0, WARNING)
    assert [json.loads(line) for line in r.stdout.splitlines()] == [
        {"location": str(installation), "result": "ok", "entries": ENTRIES, "differences": 0,
         "unreadable": 0}]


def flip_one_byte(location):
    path = location / "lib/libvelqor.so.1"
    data = bytearray(path.read_bytes())
    data[1000] ^= 1
    path.write_bytes(bytes(data))


def truncate(location):
    path = location / "bin/velqor"
    os.truncate(path, path.stat().st_size - 1)


def give_away(location):
    os.chown(location / "share/doc/README", NOBODY, -1)


def replace_by_link(location):
    # A link to a copy: the same bytes, reached through a link.
    shutil.copy(location / "bin/velqor", location.parent / "copy")
    os.remove(location / "bin/velqor")
    os.symlink(location.parent / "copy", location / "bin/velqor")


def replace_directory_by_link(location):
    # The same tree, reached through a link: never followed.
    shutil.copytree(location / "share/doc", location.parent / "doc-copy")
    shutil.rmtree(location / "share/doc")
    os.symlink(location.parent / "doc-copy", location / "share/doc")


def replace_by_directory(location):
    os.remove(location / "share/empty")
    (location / "share/empty").mkdir()
    (location / "share/empty/inside").write_bytes(b"")


def replace_by_fifo(location):
    os.remove(location / "bin/velqor")
    os.mkfifo(location / "bin/velqor")


def retarget(location):
    os.remove(location / "lib/libvelqor.so")
    os.symlink("/etc/passwd", location / "lib/libvelqor.so")


def digest(location, name):
    import xxhash
    return xxhash.xxh3_128_hexdigest((location / name).read_bytes())


# (name, change, line, JSON finding) with {r} and {f} filled from before and after.
CHANGES = [
    ("one byte", flip_one_byte,
     "lib/libvelqor.so.1: content differs (XXH3-128 {r} recorded, {f} found)",
     {"path": "lib/libvelqor.so.1", "problem": "content", "recorded": "{r}", "found": "{f}"}),
    ("truncation", truncate, "bin/velqor: size {r} recorded, {f} found",
     {"path": "bin/velqor", "problem": "size", "recorded": "{r}", "found": "{f}"}),
    ("chmod", lambda l: os.chmod(l / "share/doc/README", 0o644),
     "share/doc/README: mode 0600 recorded, 0644 found",
     {"path": "share/doc/README", "problem": "mode", "recorded": "0600", "found": "0644"}),
    ("chown with identical content", give_away, "share/doc/README: owner 0 recorded, 65534 found",
     {"path": "share/doc/README", "problem": "owner", "recorded": 0, "found": 65534}),
    ("a file replaced by a link", replace_by_link, "bin/velqor: type file recorded, symlink found",
     {"path": "bin/velqor", "problem": "type", "recorded": "file", "found": "symlink"}),
    ("a file replaced by a FIFO", replace_by_fifo, "bin/velqor: type file recorded, fifo found",
     {"path": "bin/velqor", "problem": "type", "recorded": "file", "found": "fifo"}),
    ("a file replaced by a directory", replace_by_directory,
     "share/empty: type file recorded, directory found",
     {"path": "share/empty", "problem": "type", "recorded": "file", "found": "directory"}),
    ("a directory replaced by a link", replace_directory_by_link,
     "share/doc: type directory recorded, symlink found\nshare/doc/README: missing",
     {"path": "share/doc", "problem": "type", "recorded": "directory", "found": "symlink"}),
    ("a removed file", lambda l: os.remove(l / "share/empty"), "share/empty: missing",
     {"path": "share/empty", "problem": "missing"}),
    ("a removed directory", lambda l: shutil.rmtree(l / "share/doc"), "share/doc: missing\n"
     "share/doc/README: missing", {"path": "share/doc", "problem": "missing"}),
    ("an added file", lambda l: (l / "share/added").write_bytes(b"new"), "share/added: unrecorded",
     {"path": "share/added", "problem": "unrecorded"}),
    ("an added directory", lambda l: (l / "extra/deeper").mkdir(parents=True), "extra: unrecorded",
     {"path": "extra", "problem": "unrecorded"}),
    ("a changed link target", retarget,
     "lib/libvelqor.so: target libvelqor.so.1 recorded, /etc/passwd found",
     {"path": "lib/libvelqor.so", "problem": "target", "recorded": "libvelqor.so.1",
      "found": "/etc/passwd"}),
]


@pytest.mark.parametrize("name, change, line, finding", CHANGES, ids=[c[0] for c in CHANGES])
def test_each_change_is_reported_once(fennik, installation, name, change, line, finding):
    if name == "chown with identical content" and os.geteuid() != 0:
        pytest.skip("needs root to give a file away")
    size = (installation / "bin/velqor").stat().st_size
    before = digest(installation, "lib/libvelqor.so.1")
    change(installation)
    values = {"r": before, "f": digest(installation, "lib/libvelqor.so.1")}
    if name == "truncation":
        values = {"r": size, "f": size - 1}
    lines = line.format(**values).encode() + b"\n"
    count = lines.count(b"\n")

    r = verify(fennik, installation)
    assert (r.returncode, r.stdout, r.stderr) == (
        2, lines + summary(installation, differences=count), WARNING)

    r = verify(fennik, installation, "--json")
    assert (r.returncode, r.stderr) == (2, WARNING)
    found = [json.loads(text) for text in r.stdout.splitlines()]
    expected = {k: (v.format(**values) if isinstance(v, str) else v) for k, v in finding.items()}
    if name == "truncation":
        expected.update(recorded=size, found=size - 1)
    assert found[0] == expected
    assert found[-1] == {"location": str(installation), "result": "differs", "entries": ENTRIES,
                         "differences": count, "unreadable": 0}
    assert len(found) == count + 1


def test_a_file_that_grows_while_it_is_read_is_read_no_further(fennik, clean_env, installation,
                                                              tmp_path):
    # A mebibyte is appended to the file once its size was checked, at the
    # first read: what was recorded and one byte more tell that it grew.
    log = tmp_path / "bytes-read"
    env = dict(clean_env, LD_PRELOAD=binary("grow-on-read shim", "FENNIK_GROW_ON_READ_SHIM"),
               FENNIK_TEST_GROW_SUFFIX="/share/doc/README", FENNIK_TEST_GROW_LOG=str(log))
    r = verify(fennik, installation, env=env)
    recorded = len(b"velqor\n")
    assert (r.returncode, r.stdout) == (
        2, b"share/doc/README: size %d recorded, %d found\n" % (recorded, recorded + (1 << 20)) +
        summary(installation, differences=1))
    assert log.read_text() == f"{recorded + 1}\n"


def test_names_that_are_not_text_are_shown_escaped(fennik, installation):
    os.mkdir(os.path.join(os.fsencode(installation), b"odd\xff\nname\\"))
    r = verify(fennik, installation)
    assert (r.returncode, r.stdout) == (
        2, b"odd\\xff\\x0aname\\\\: unrecorded\n" + summary(installation, differences=1))
    r = verify(fennik, installation, "--json")
    assert json.loads(r.stdout.splitlines()[0]) == {"path_hex": "6f6464ff0a6e616d655c",
                                                    "problem": "unrecorded"}


def test_run_as_another_user(fennik, clean_env, product, shared_base):
    needs_root_and_setpriv()
    cache = shared_base / "velqor.cache"
    cache.write_bytes(product[1])
    location = shared_base / "velqor"
    assert install(fennik, clean_env, location, "--no-tracking", "--from-cache",
                   str(cache)).returncode == 0

    r = verify(fennik, location, prefix=AS_NOBODY)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == b"Fatal error: Failed to read %s: Permission denied\n" % (
        str(location).encode())

    # A member of the installation's group may read all but the file that
    # only its owner may read.
    member = [*AS_NOBODY[:-1], "--groups=0"]
    r = verify(fennik, location, prefix=member)
    assert (r.returncode, r.stdout, r.stderr) == (
        3, b"share/doc/README: cannot be read (Permission denied)\n" +
        summary(location, unreadable=1), b"")
    r = verify(fennik, location, "--json", prefix=member)
    assert [json.loads(line) for line in r.stdout.splitlines()] == [
        {"path": "share/doc/README", "problem": "unreadable", "error": "Permission denied"},
        {"location": str(location), "result": "unreadable", "entries": ENTRIES, "differences": 0,
         "unreadable": 1}]


@pytest.mark.parametrize("state, why", [
    ("no record", "was installed by an earlier fennik and has no installation record"),
    ("not installed", "is not a velqor installation"),
])
def test_only_an_installation_with_a_record_is_verified(fennik, installation, tmp_path, state,
                                                        why):
    location = installation
    if state == "no record":
        os.remove(installation / RECORD)
    else:
        location = tmp_path / "nothing"
    r = verify(fennik, location)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == WARNING + b"Fatal error: Installation path '%s' %s.\n" % (
        str(location).encode(), why.encode())


@pytest.mark.parametrize("command", ["status", "verify"])
def test_an_answer_that_finds_no_reader_is_a_failure(fennik, installation, command):
    shutil.rmtree(installation / "share")
    reader, writer = os.pipe()
    os.close(reader)
    try:
        done = subprocess.run([fennik, command, str(installation)], stdout=writer,
                              stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(writer)
    assert (done.returncode, done.stderr) == (1, WARNING + b"Fatal error: interrupted by SIGPIPE\n")

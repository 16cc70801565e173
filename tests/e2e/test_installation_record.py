"""The installation record (.velqor-work/record.jsonl) equals the disk: for a
package with links, a set-user-ID file, empty files, an entry that a later
one rewrites and names that are not UTF-8, downloaded or from a cache file,
every entry made is there once, parents first, with the mode, owner, size,
link target and XXH3-128 (computed here with python3-xxhash) that lstat and
the content show; the header tells the package as the test knows it. Where
the kernel gives files a group the user is not in (a set-group-ID parent)
and drops a set-group-ID bit, the record has the mode the file ended with."""
import hashlib
import json
import os
import re
import stat
import subprocess
from datetime import datetime, timedelta, timezone

import pytest
import xxhash

from support.binaries import OUTPUT_PREFIX, run
from support.installs import DOWNLOADED, RECORD, UNPACKED, install, make_package, with_umask_022
from support.other_user import AS_NOBODY, NOBODY, needs_root_and_setpriv
from support.packages import build_signs_with_development_key

pytestmark = pytest.mark.skipif(not build_signs_with_development_key(),
                                reason="this build checks packages with another key")

NOT_UTF8 = b"caf\xe9"


def write(path, content, mode):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, mode)


@pytest.fixture(scope="module")
def package(tmp_path_factory, pack):
    """A package of every kind of entry; fennik-pack takes names as bytes."""
    root = tmp_path_factory.mktemp("record")
    tree = os.fsencode(root / "tree")
    write(tree + b"/bin/velqor", b"#!/bin/sh\n" + os.urandom(200_000), 0o755)
    write(tree + b"/bin/helper", b"setuid helper", 0o4755)
    write(tree + b"/share/empty", b"", 0o644)
    write(tree + b"/share/" + NOT_UTF8 + b"/also-empty", b"", 0o600)
    write(tree + b"/share/" + NOT_UTF8 + b"/data", os.urandom(70_000), 0o640)
    write(tree + b"/share/world", b"umask applies", 0o666)
    # "lib.update/x" is unpacked to "lib/x": whichever of the two entries
    # comes second rewrites the file the first made.
    write(tree + b"/lib/x", b"the first content, the longer one", 0o644)
    write(tree + b"/lib.update/x", b"second", 0o644)
    os.symlink(b"velqor", tree + b"/bin/link")
    os.symlink(b"/usr/share/doc", tree + b"/share/doc")
    os.symlink(b"../" + NOT_UTF8, tree + b"/share/" + NOT_UTF8 + b"/up")
    return make_package(pack, root / "tree", root / "package")


def on_disk(location):
    """{path bytes: lstat} of everything below `location` but the work
    directory and config.info."""
    top = os.fsencode(location)
    found = {}
    for directory, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, top)
            if relative == b"config.info" or relative.split(b"/")[0] == b".velqor-work":
                continue
            found[relative] = os.lstat(path)
    return found


def raw(entry, key):
    return entry[key].encode() if key in entry else bytes.fromhex(entry[key + "_hex"])


def check_record_equals_disk(location, lines):
    disk = on_disk(location)
    seen = []
    for entry in lines:
        path = raw(entry, "path")
        # Text where the name is UTF-8, hex where it is not.
        assert ("path" in entry) == (NOT_UTF8 not in path), entry
        assert path not in seen, path
        assert os.path.dirname(path) in seen + [b""], path
        seen.append(path)
        info = disk[path]
        full = os.path.join(os.fsencode(location), path)
        assert entry["mode"] == "%04o" % stat.S_IMODE(info.st_mode), path
        assert (entry["uid"], entry["gid"]) == (info.st_uid, info.st_gid), path
        if stat.S_ISDIR(info.st_mode):
            assert (entry["type"], entry["size"]) == ("directory", 0)
        elif stat.S_ISLNK(info.st_mode):
            target = os.readlink(full)
            assert (entry["type"], raw(entry, "target"), entry["size"]) == \
                ("symlink", target, len(target)), path
        else:
            with open(full, "rb") as f:
                content = f.read()
            assert (entry["type"], entry["size"], entry["xxh3_128"]) == \
                ("file", len(content), xxhash.xxh3_128_hexdigest(content)), path
    assert sorted(seen) == sorted(disk)


def check_header(header, data, fennik, version, stream, started):
    assert (header["record"], header["format"]) == ("fennik installation record", 1)
    assert (header["version"], header["stream"]) == (version, stream)
    assert header["package_size"] == len(data)
    assert header["package_sha256"] == hashlib.sha256(data).hexdigest()
    # A base-layout package: 8 bytes of header, 64 of signature.
    assert header["payload_sha512"] == hashlib.sha512(data[8:-64]).hexdigest()
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", header["installed_at"])
    installed_at = datetime.strptime(header["installed_at"], "%Y-%m-%dT%H:%M:%SZ")
    installed_at = installed_at.replace(tzinfo=timezone.utc)
    assert started - timedelta(seconds=1) <= installed_at <= datetime.now(timezone.utc)
    assert run([fennik, "--version"]).stdout.split()[-1].decode() == header["fennik"]


def read_record(location):
    text = (location / RECORD).read_bytes()
    assert text.endswith(b"\n")
    lines = [json.loads(line) for line in text.split(b"\n")[:-1]]
    return lines[0], lines[1:]


@pytest.mark.parametrize("source", ["download", "cache"])
def test_the_record_equals_the_disk(fennik, service, service_env, package, tmp_path, source):
    started = datetime.now(timezone.utc)
    location = tmp_path / "velqor"
    if source == "download":
        service.add_package(package, stream="beta")
        r = install(fennik, service_env, location, "--no-tracking", "--stream=beta")
        output = DOWNLOADED + UNPACKED
        version, stream = "1.0.0", "beta"
    else:
        cache = tmp_path / "velqor.cache"
        cache.write_bytes(package)
        r = install(fennik, service_env, location, "--no-tracking", "--from-cache", str(cache))
        output = UNPACKED
        version, stream = None, None
    assert (r.returncode, r.stdout, r.stderr) == (0, OUTPUT_PREFIX + output, b"")

    header, lines = read_record(location)
    check_header(header, package, fennik, version, stream, started)
    check_record_equals_disk(location, lines)
    # The kinds of entry the package was made to have are all there.
    by_path = {raw(entry, "path"): entry for entry in lines}
    assert by_path[b"bin/helper"]["mode"] == "4755"
    assert by_path[b"share/world"]["mode"] == "0644"
    assert by_path[b"share/empty"]["size"] == 0
    assert by_path[b"share/" + NOT_UTF8 + b"/up"]["target_hex"] == (b"../" + NOT_UTF8).hex()
    assert by_path[b"lib/x"]["size"] in (len(b"second"), len(b"the first content, the longer one"))
    assert b"lib.update" not in by_path


def test_xxhsum_agrees_with_the_record(fennik, service_env, package, tmp_path):
    cache = tmp_path / "velqor.cache"
    cache.write_bytes(package)
    location = tmp_path / "velqor"
    r = install(fennik, service_env, location, "--no-tracking", "--from-cache", str(cache))
    assert r.returncode == 0, r.stderr
    _, lines = read_record(location)
    files = [entry for entry in lines if entry["type"] == "file"]
    printed = subprocess.run(["xxhsum", "-H2", *(os.path.join(os.fsencode(location), raw(e, "path"))
                                                  for e in files)],
                             check=True, stdout=subprocess.PIPE).stdout.split(b"\n")
    assert [line.split(b"  ")[0].decode() for line in printed if line] == \
        [entry["xxh3_128"] for entry in files]


def test_a_set_group_id_bit_the_kernel_drops_is_recorded_as_dropped(fennik, clean_env, pack,
                                                                   shared_base):
    needs_root_and_setpriv()
    tree = shared_base / "tree"
    write(os.fsencode(tree / "bin" / "sg"), b"set-group-ID", 0o2755)
    write(os.fsencode(tree / "bin" / "su"), b"set-user-ID", 0o4755)
    cache = shared_base / "velqor.cache"
    make_package(pack, tree, cache)
    cache.chmod(0o644)
    # The second user's directory, of a group that user is not in: what is
    # made in it gets that group, directories the set-group-ID bit too.
    parent = shared_base / "parent"
    parent.mkdir()
    os.chown(parent, NOBODY, 4321)
    parent.chmod(0o2750)
    location = parent / "velqor"

    r = run([*AS_NOBODY, fennik, "install", str(location), "--from-cache", str(cache)],
            env=clean_env, preexec_fn=with_umask_022)

    assert (r.returncode, r.stderr) == (0, b""), r.stderr
    assert stat.S_IMODE(os.lstat(location / "bin" / "sg").st_mode) == 0o755
    assert stat.S_IMODE(os.lstat(location / "bin" / "su").st_mode) == 0o4755
    _, lines = read_record(location)
    check_record_equals_disk(location, lines)
    assert [(e["path"], e["mode"], e["gid"]) for e in lines] == [
        ("bin", "2750", 4321), ("bin/sg", "0755", 4321), ("bin/su", "4755", 4321)]

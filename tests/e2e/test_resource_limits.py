"""Runs with no descriptors or memory to spare: whatever limit a run hits,
it ends as a clean success or as "Fatal error: ...", status 1, with nothing
left behind (no work directory, no config.info), since what the rollback
needs is set aside before anything is made. A package of many set-user-ID
files installs with few descriptors."""
import os
import resource

import pytest

from support.binaries import OUTPUT_PREFIX, run
from support.installs import UNPACKED, expected_tree, make_package, with_umask_022
from support.packages import build_signs_with_development_key, make_tree, snapshot
from support.service import without_retries

pytestmark = pytest.mark.skipif(not build_signs_with_development_key(),
                                reason="this build checks packages with another key")

SMALL_FILES = {"bin/velqor": (b"#!/bin/sh\necho velqor\n", 0o755),
               "lib/deep/libvelqor.so.1": (b"\x7fELF" + bytes(5000), 0o644),
               "share/doc/README": (b"velqor\n", 0o644)}
SMALL_LINKS = {"lib/deep/libvelqor.so": "libvelqor.so.1"}

# A sanitizer's runtime reserves far more address space than any limit
# here, and needs descriptors of its own for its checks (it reports a
# failure of its own when it finds none).
SANITIZED = os.environ.get("FENNIK_SANITIZE_MODE", "") != ""
unsanitized = pytest.mark.skipif(SANITIZED, reason="a sanitizer's runtime needs resources of "
                                                   "its own")


@pytest.fixture(scope="module")
def small_package(pack, tmp_path_factory):
    root = tmp_path_factory.mktemp("small")
    make_tree(root / "tree", SMALL_FILES, SMALL_LINKS)
    make_package(pack, root / "tree", root / "package")
    return root / "package"


def limited(kind, value):
    def apply():
        with_umask_022()
        resource.setrlimit(kind, (value, value))
    return apply


def assert_clean_end(r, parent, before, location, tree):
    """A whole installation, or a reported failure that left the parent as
    it was (an existing location empty again)."""
    if r.returncode == 0:
        assert r.stderr == b""
        assert snapshot(location) == tree
        return
    assert r.returncode == 1, r.stderr
    assert r.stderr.startswith(b"Fatal error: ") and r.stderr.count(b"\n") in (1, 2), r.stderr
    assert snapshot(parent) == before


def sweep(fennik, env, tmp_path, limits, options, existing=False, tree=None):
    """Installs once per limit (kind, value) into a parent of its own; returns
    the statuses."""
    tree = expected_tree(files=SMALL_FILES, links=SMALL_LINKS) if tree is None else tree
    statuses = []
    for kind, value in limits:
        parent = tmp_path / f"parent-{kind}-{value}"
        make_tree(parent, {"keep/file": (b"keep", 0o644)})
        location = parent / "velqor"
        if existing:
            location.mkdir(mode=0o755)
        before = snapshot(parent)
        r = run([fennik, "install", str(location), *options], env=env,
                preexec_fn=limited(kind, value), timeout=60)
        assert_clean_end(r, parent, before, location, tree)
        statuses.append(r.returncode)
    return statuses


@pytest.fixture(params=["cache-file", "download"])
def source(request, small_package, clean_env, tmp_path):
    """(environment, options) of an install from the small package: from a
    cache file, or downloaded from the update service."""
    if request.param == "cache-file":
        return clean_env, ["--from-cache", str(small_package)]
    service = request.getfixturevalue("service")
    service.add_package(small_package.read_bytes())
    # A connection that a limit keeps from opening is no network fault to
    # wait out: each limit is tried once.
    return without_retries(service.environment(clean_env)), ["--no-tracking"]


@unsanitized
@pytest.mark.parametrize("existing", [False, True], ids=["new", "existing-empty"])
def test_every_descriptor_limit_from_5_to_16_ends_cleanly(fennik, source, tmp_path, existing):
    env, options = source
    limits = [(resource.RLIMIT_NOFILE, value) for value in range(5, 17)]
    statuses = sweep(fennik, env, tmp_path, limits, options, existing)
    assert statuses[0] == 1
    r = run([fennik, "install", str(tmp_path / "unlimited"), *options], env=env,
            preexec_fn=with_umask_022)
    assert (r.returncode, r.stderr) == (0, b"")


def least_address_space_to_start(fennik, env):
    """The least address-space limit, in steps of 128 KiB, under which fennik
    prints its version and nothing else: below it even the libraries fennik
    is linked with fail to start (and say so on standard error)."""
    step = 128 << 10

    def starts(limit):
        r = run([fennik, "--version"], env=env, preexec_fn=limited(resource.RLIMIT_AS, limit))
        return (r.returncode, r.stderr) == (0, b"")

    low, high = step, 64 * step
    while not starts(high):
        low, high = high, high * 2
        assert high < (4 << 30), "fennik does not start under 4 GiB"
    # starts(high) and, as far as known, not starts(low).
    while high - low > step:
        middle = (low + high) // 2 // step * step
        if starts(middle):
            high = middle
        else:
            low = middle
    return high


@unsanitized
def test_every_address_space_limit_above_the_start_ends_cleanly(fennik, source, tmp_path):
    env, options = source
    least = least_address_space_to_start(fennik, env)
    limits = [(resource.RLIMIT_AS, least + step * (128 << 10)) for step in range(0, 65)]
    sweep(fennik, env, tmp_path, limits, options)


def test_three_hundred_set_user_id_files_install_with_64_descriptors(fennik, pack, clean_env,
                                                                     tmp_path):
    files = {f"bin/tool-{i:03}": (b"tool %d\n" % i, 0o4755 if i % 2 else 0o2755)
             for i in range(300)}
    make_tree(tmp_path / "tree", files)
    package = tmp_path / "package"
    make_package(pack, tmp_path / "tree", package)
    location = tmp_path / "velqor"
    r = run([fennik, "install", str(location), "--from-cache", str(package)], env=clean_env,
            preexec_fn=limited(resource.RLIMIT_NOFILE, 64))
    assert (r.returncode, r.stdout, r.stderr) == (0, OUTPUT_PREFIX + UNPACKED, b"")
    for name, (content, mode) in files.items():
        status = os.lstat(location / name)
        assert (name, status.st_mode & 0o7777) == (name, mode & ~0o022)

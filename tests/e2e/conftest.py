"""Fixtures shared by the end-to-end tests."""
import os
import shutil
import signal
import tempfile
from pathlib import Path

import pytest

from support.binaries import binary
from support.installs import PRODUCT_FILES, PRODUCT_LINKS, make_package
from support.packages import make_tree
from support.proxy import proxy
from support.service import update_service


def pytest_configure(config):
    # A run ended by SIGTERM (a cancelled job, a person) unwinds as one ended
    # by Ctrl-C does: the fixtures stop their peers and remove their files.
    signal.signal(signal.SIGTERM, _terminated)


def _terminated(signum, frame):
    raise KeyboardInterrupt("SIGTERM")


@pytest.fixture(scope="session")
def fennik():
    """Path of the fennik executable under test."""
    return binary("fennik", "FENNIK_BIN")


@pytest.fixture
def clean_env(tmp_path):
    """An environment without fennik's settings or proxy variables."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("FENNIK_SERVICE") and not k.startswith("FENNIK_DOWNLOAD")
           and k not in ("FENNIK_CA_BUNDLE", "FENNIK_PROXY_PASSWORD")
           and k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    env["HOME"] = str(tmp_path)
    return env


@pytest.fixture(scope="module")
def _module_services(tmp_path_factory):
    """The update service that the tests of one module share (starting one
    costs fresh certificates and a Python start), stopped after the module."""
    running = []
    yield running
    for service in running:
        service.stop()


@pytest.fixture
def service(_module_services, tmp_path_factory):
    """The test update service, as if new: no packages, no control settings,
    an empty request log. A test that stopped or killed it gets a new one."""
    if _module_services and _module_services[-1].process.poll() is None:
        _module_services[-1].reset()
    else:
        _module_services.append(update_service(tmp_path_factory.mktemp("service")))
    return _module_services[-1]


@pytest.fixture
def service_env(service, clean_env):
    """An environment pointing fennik at `service` with its account."""
    return service.environment(clean_env)


@pytest.fixture
def tiny_proxy(tmp_path):
    """tinyproxy requiring the credentials agent:hunter2."""
    running = proxy(tmp_path / "proxy")
    yield running
    running.stop()


@pytest.fixture(scope="session")
def pack():
    """Path of the packaging tool."""
    return binary("fennik-pack", "FENNIK_PACK_BIN")


@pytest.fixture(scope="session")
def product(tmp_path_factory, pack):
    """The demo product: a tree and its package signed with the development key."""
    root = tmp_path_factory.mktemp("product")
    make_tree(root / "tree", PRODUCT_FILES, PRODUCT_LINKS)
    data = make_package(pack, root / "tree", root / "package")
    return root / "tree", data


@pytest.fixture
def served(service, product):
    """The update service offering the product's package."""
    service.add_package(product[1])
    return service


@pytest.fixture
def parent(tmp_path):
    """A parent directory for installations, with something already in it."""
    root = tmp_path / "parent"
    make_tree(root, {"keep/file": (b"keep", 0o644)}, {"keep/link": "file"})
    return root


@pytest.fixture
def shared_base():
    """A directory that a second user can reach (pytest's own is private)."""
    base = Path(tempfile.mkdtemp(prefix="fennik-e2e-", dir="/tmp"))
    base.chmod(0o755)
    yield base
    shutil.rmtree(base, ignore_errors=True)


@pytest.fixture(params=["disk", "tmpfs"])
def cache_directory(request, tmp_path):
    """Where a cache file goes: the test's own directory, or a directory of
    the test's on tmpfs (/dev/shm), whose handling of direct writes differs
    from a disk's; removed with its contents afterwards."""
    if request.param == "disk":
        yield tmp_path
        return
    if not os.path.isdir("/dev/shm"):
        pytest.skip("no tmpfs at /dev/shm")
    directory = Path(tempfile.mkdtemp(prefix="fennik-test-", dir="/dev/shm"))
    try:
        yield directory
    finally:
        shutil.rmtree(directory)

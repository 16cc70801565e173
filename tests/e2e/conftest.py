"""Fixtures shared by the end-to-end tests."""
import os

import pytest

from support.binaries import binary
from support.proxy import proxy
from support.service import update_service


@pytest.fixture(scope="session")
def fennik():
    """Path of the fennik executable under test."""
    return binary("fennik", "FENNIK_BIN")


@pytest.fixture
def clean_env(tmp_path):
    """An environment without fennik's settings or proxy variables."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("FENNIK_SERVICE") and not k.startswith("FENNIK_DOWNLOAD")
           and k != "FENNIK_CA_BUNDLE"
           and k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    env["HOME"] = str(tmp_path)
    return env


@pytest.fixture
def service(tmp_path):
    """The test update service, with its own directory under the test's."""
    running = update_service(tmp_path / "service")
    yield running
    running.stop()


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

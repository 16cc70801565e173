"""Fixtures shared by the end-to-end tests."""
import os

import pytest

from support.binaries import binary


@pytest.fixture(scope="session")
def fennik():
    """Path of the fennik executable under test."""
    return binary("fennik", "FENNIK_BIN")


@pytest.fixture
def clean_env(tmp_path):
    """An environment without fennik's settings or proxy variables."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("FENNIK_SERVICE") and not k.startswith("FENNIK_DOWNLOAD")
           and k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    env["HOME"] = str(tmp_path)
    return env

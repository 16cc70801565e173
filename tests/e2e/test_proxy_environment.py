"""The proxy environment variables, as fennik(1) and the README describe
them: without --proxy-server, https_proxy, HTTPS_PROXY, ALL_PROXY and
no_proxy work as in curl (libcurl reads them); config.info never records
them. Two tinyproxy instances tell which proxy a run went through."""
import os

import pytest

from support.binaries import run
from support.installs import DEFAULT_CONFIG, install
from support.proxy import proxy
from support.service import without_retries


@pytest.fixture(scope="module")
def proxies(tmp_path_factory):
    """Two proxies, a and b, both requiring agent:hunter2."""
    running = {}
    try:
        for name in ("a", "b"):
            running[name] = proxy(tmp_path_factory.mktemp("proxy-" + name))
        yield running
    finally:
        for p in running.values():
            p.stop()


def address(p):
    return f"http://agent:hunter2@127.0.0.1:{p.port}"


def tunnels(p, service):
    """How many tunnels to the update service `p` has opened so far."""
    return p.log().count(f"CONNECT 127.0.0.1:{service.port} ")


def used(proxies, service, run_it):
    """Runs `run_it` and returns the names of the proxies it went through."""
    before = {name: tunnels(p, service) for name, p in proxies.items()}
    result = run_it()
    assert result.returncode == 0, result.stderr
    return sorted(name for name, p in proxies.items() if tunnels(p, service) > before[name])


# Each case: variables (a and b stand for the two proxies' addresses),
# options, and the proxy the run must go through (None: straight to the
# service).
CASES = [
    ("https_proxy", {"https_proxy": "a"}, [], "a"),
    ("HTTPS_PROXY", {"HTTPS_PROXY": "a"}, [], "a"),
    ("ALL_PROXY", {"ALL_PROXY": "a"}, [], "a"),
    ("all_proxy", {"all_proxy": "a"}, [], "a"),
    ("lowercase first", {"https_proxy": "a", "HTTPS_PROXY": "b", "ALL_PROXY": "b"}, [], "a"),
    ("scheme before all", {"HTTPS_PROXY": "a", "all_proxy": "b"}, [], "a"),
    ("empty counts as unset", {"https_proxy": "", "HTTPS_PROXY": "a"}, [], "a"),
    ("http_proxy is for http only", {"http_proxy": "b", "HTTP_PROXY": "b"}, [], None),
    ("http_proxy beside ALL_PROXY", {"http_proxy": "b", "ALL_PROXY": "a"}, [], "a"),
    ("no_proxy address", {"https_proxy": "a", "no_proxy": "example.net, 127.0.0.1"}, [], None),
    ("NO_PROXY range", {"https_proxy": "a", "NO_PROXY": "127.0.0.0/8"}, [], None),
    ("no_proxy star", {"https_proxy": "a", "no_proxy": "*"}, [], None),
    ("no_proxy names are not resolved", {"https_proxy": "a", "no_proxy": "localhost"}, [], "a"),
    ("no_proxy takes no port", {"https_proxy": "a", "no_proxy": "127.0.0.1:{port}"}, [], "a"),
    ("--proxy-server wins", {"https_proxy": "b", "ALL_PROXY": "b"}, ["--proxy-server"], "a"),
    ("no_proxy applies to --proxy-server", {"no_proxy": "127.0.0.1"}, ["--proxy-server"], None),
]


@pytest.mark.parametrize("variables, options, expected",
                         [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_the_proxy_variables_choose_the_route_as_in_curl(fennik, proxies, served, product,
                                                         service_env, tmp_path, variables,
                                                         options, expected):
    env = dict(service_env)
    for name, value in variables.items():
        env[name] = address(proxies[value]) if value in proxies else value.format(
            port=served.port)
    arguments = []
    if options:
        arguments = ["--proxy-server", "127.0.0.1", "--proxy-port", str(proxies["a"].port),
                     "--proxy-user", "agent", "--proxy-password", "hunter2"]
    cache = tmp_path / "velqor.pkg"
    route = used(proxies, served,
                 lambda: run([fennik, "cache", str(cache), "--no-tracking", *arguments], env=env))
    assert route == ([] if expected is None else [expected])
    assert cache.read_bytes() == product[1]


def test_config_info_does_not_record_the_proxy_variables(fennik, proxies, served, service_env,
                                                         tmp_path):
    env = dict(service_env, https_proxy=address(proxies["a"]), no_proxy="example.net")
    location = tmp_path / "velqor"
    route = used(proxies, served, lambda: install(fennik, env, location, "--no-tracking"))
    assert route == ["a"]
    assert (location / "config.info").read_bytes() == DEFAULT_CONFIG
    assert os.listdir(location / ".velqor-work") == []


def test_a_lowercase_variable_naming_a_dead_proxy_fails_the_install_and_rolls_back(
        fennik, proxies, served, service_env, tmp_path):
    env = dict(without_retries(service_env), https_proxy="http://127.0.0.1:1",
               HTTPS_PROXY=address(proxies["a"]))
    before = tunnels(proxies["a"], served)
    r = install(fennik, env, tmp_path / "velqor", "--no-tracking")
    assert r.returncode == 1
    assert r.stderr.startswith(b"Fatal error: failed to connect to cloud (")
    assert tunnels(proxies["a"], served) == before
    assert os.listdir(tmp_path) == []

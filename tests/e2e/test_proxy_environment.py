"""The proxy environment variables, as fennik(1) and the README describe
them: without --proxy-server, https_proxy, HTTPS_PROXY, ALL_PROXY and
no_proxy work as in curl (libcurl reads them); config.info never records
them. FENNIK_PROXY_PASSWORD stands in for --proxy-password, off the command
line. Two tinyproxy instances tell which proxy a run went through."""
import os
import signal
import stat
import subprocess
import time

import pytest

from support.binaries import run
from support.installs import DEFAULT_CONFIG, fatal, install, with_umask_022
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
    assert os.listdir(location / ".velqor-work") == ["record.jsonl"]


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


# FENNIK_PROXY_PASSWORD --------------------------------------------------------------

def proxy_options(p):
    """The --proxy-* options that lead to `p`, all but the password."""
    return ["--proxy-server", "127.0.0.1", "--proxy-port", str(p.port), "--proxy-user", p.user]


def wait_until(condition, awaited, process, timeout=30):
    """Waits until `condition()` holds while `process` runs; fails saying what
    was awaited and what happened instead."""
    deadline = time.monotonic() + timeout
    while not condition():
        if process.poll() is not None:
            pytest.fail(f"fennik ended with status {process.returncode} before {awaited}")
        if time.monotonic() > deadline:
            pytest.fail(f"no {awaited} within {timeout} s; fennik still runs")
        time.sleep(0.02)


@pytest.mark.parametrize("command", ["install", "cache"])
def test_fennik_proxy_password_stands_in_for_the_option(fennik, proxies, served, product,
                                                        service_env, tmp_path, command):
    p = proxies["a"]
    target = tmp_path / ("velqor" if command == "install" else "velqor.pkg")
    arguments = [fennik, command, str(target), *proxy_options(p), "--no-tracking"]
    # The password the proxy gets is the variable's: a wrong one is refused...
    wrong = run(arguments, env=dict(service_env, FENNIK_PROXY_PASSWORD="not-the-password"))
    assert (wrong.returncode, wrong.stderr) == (
        1, fatal(b"failed to connect to cloud (6): CONNECT tunnel failed, response 401"))
    assert b"not-the-password" not in wrong.stdout + wrong.stderr
    assert os.listdir(tmp_path) == []
    # ...the right one opens the tunnel.
    env = dict(service_env, FENNIK_PROXY_PASSWORD=p.password)
    route = used(proxies, served,
                 lambda: run(arguments, env=env, preexec_fn=with_umask_022))
    assert route == ["a"]
    if command == "cache":
        assert target.read_bytes() == product[1]
        return
    # Kept in config.info as --proxy-password would be.
    config = target / "config.info"
    assert config.read_bytes() == (b"configuration\n{\n    proxy\n    {\n        enabled true\n"
                                   b"        server 127.0.0.1\n        port %d\n"
                                   b"        username agent\n        password hunter2\n"
                                   b"    }\n}\n" % p.port)
    assert stat.S_IMODE(config.stat().st_mode) == 0o640


def test_fennik_proxy_password_is_not_on_the_command_line(fennik, proxies, served,
                                                          service_env, tmp_path):
    p = proxies["a"]
    before = tunnels(p, served)
    # The service stalls the download half-way: the run is held in it.
    sent_file = tmp_path / "sent"
    served.control(download_mode="stall", sent_file=str(sent_file))
    arguments = [fennik, "install", str(tmp_path / "velqor"), *proxy_options(p),
                 "--no-tracking"]
    process = subprocess.Popen(arguments, env=dict(service_env, FENNIK_PROXY_PASSWORD=p.password),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=with_umask_022)
    try:
        wait_until(sent_file.exists, "stalled download", process)
        # What every local user reads of the run.
        with open(f"/proc/{process.pid}/cmdline", "rb") as f:
            command_line = f.read()
        held = process.poll() is None
    finally:
        # The run ends as an interrupted one, rolled back.
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=30)
    assert held
    assert command_line.split(b"\0") == [os.fsencode(a) for a in arguments] + [b""]
    assert p.password.encode() not in command_line
    # The download stalled behind the proxy: the password opened its tunnel.
    assert tunnels(p, served) > before
    assert (process.returncode, stderr) == (1, fatal(b"interrupted by SIGINT"))
    assert os.listdir(tmp_path) == ["sent"]

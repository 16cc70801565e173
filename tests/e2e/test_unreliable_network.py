"""Install and cache over an unreliable network: the real binary reaches the
test update service through the tests' relay (support/relay.py), which cuts,
stalls, refuses and answers with error statuses on demand. Retries, resuming
within the run, the time limit and where credentials go are checked on the
output, the relay's log and the file system."""
import base64
import os
import re
import signal
import subprocess
import time

import pytest

from support.binaries import OUTPUT_PREFIX, run
from support.installs import DOWNLOADED, PRODUCT_FILES, PRODUCT_LINKS, UNPACKED, expected_tree, \
    fatal, install, make_package, unchanged, with_umask_022
from support.packages import build_signs_with_development_key, make_tree, snapshot
from support.relay import relay

pytestmark = pytest.mark.skipif(not build_signs_with_development_key(),
                                reason="this build checks packages with another key")

DOWNLOADING = b"Downloading package ..."
HIDE_CURSOR = b"\x1b[?25l"
SHOW_CURSOR = b"\x1b[?25h"
# What fennik's timers may end early by our clock: they count whole
# milliseconds on clocks of their own.
EARLY = 0.01


@pytest.fixture
def unreliable(served, tmp_path):
    """The relay in front of the service that offers the product."""
    running = relay(tmp_path / "relay", served)
    yield running
    running.stop()


@pytest.fixture
def relayed_env(unreliable, service_env):
    """fennik pointed at the relay, which the service's CA certifies too."""
    return dict(service_env, FENNIK_SERVICE_URL=unreliable.url)


def cache(fennik, env, location, *options):
    return run([fennik, "cache", str(location), *options], env=env, preexec_fn=with_umask_022)


def retry_line(retry, of, reason, seconds=rb"\d+\.\d", resuming=None):
    """A retry line as a pattern; `seconds` is a pattern too. `resuming`:
    the byte the download goes on from, when it kept any."""
    at = b"" if resuming is None else b", resuming at %d MB" % (resuming // 1_000_000)
    return (rb"Retrying in " + seconds + rb" s \(retry %d of %d" % (retry, of) + at + rb"\): " +
            re.escape(reason) + rb"\n")


def cut_reason(package, cut):
    return b"transfer closed with %d bytes remaining to read" % (len(package) - cut)


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


# Resuming within the run ---------------------------------------------------------

@pytest.mark.parametrize("command, cache_directory", [
    ("install", "disk"), ("cache", "disk"), ("cache", "tmpfs"),
], indirect=["cache_directory"])
def test_a_cut_download_is_resumed_in_the_same_run(fennik, unreliable, relayed_env, product,
                                                   parent, cache_directory, command):
    package = product[1]
    cut = len(package) * 2 // 3
    unreliable.rules({"kind": "download", "nth": [1], "cut_after": cut})
    target = parent / "velqor" if command == "install" else \
        cache_directory / "cache" / "velqor.pkg"
    r = run([fennik, command, str(target), "--no-tracking"], env=relayed_env,
            preexec_fn=with_umask_022)
    # The download's line is ended before the retry line and begun again
    # after the wait.
    finished = DOWNLOADED + (UNPACKED if command == "install" else b"")
    assert (r.returncode, r.stdout) == (0, OUTPUT_PREFIX + DOWNLOADING + b"\n" + finished)
    assert re.fullmatch(retry_line(1, 3, cut_reason(package, cut), resuming=cut), r.stderr), \
        r.stderr
    assert [d["range"] for d in unreliable.requests("download")] == [None, f"bytes={cut}-"]
    if command == "install":
        assert snapshot(target) == expected_tree()
    else:
        # The file is the package, and nothing else is left beside it.
        assert target.read_bytes() == package
        assert os.listdir(target.parent) == ["velqor.pkg"]


def test_the_bar_ends_its_line_before_the_wait_and_goes_on_from_where_it_stopped(
        fennik, unreliable, relayed_env, product, tmp_path):
    package = product[1]
    cut = len(package) * 3 // 5
    # The second answer pauses at its start, so that the bar draws it.
    unreliable.rules({"kind": "download", "nth": [1], "cut_after": cut},
                     {"kind": "download", "nth": [2], "stall_after": 1000,
                      "stall_seconds": 1.5})
    r = cache(fennik, relayed_env, tmp_path / "velqor.pkg")
    assert r.returncode == 0, r.stderr
    first, second = r.stdout[len(OUTPUT_PREFIX):].split(SHOW_CURSOR + HIDE_CURSOR)
    # The first attempt's bar line is ended and the cursor shown for the
    # wait; the second draws from 60 % on.
    assert first.startswith(HIDE_CURSOR) and first.endswith(b" \n"), first
    drawn = [int(p) for p in re.findall(rb"\] (\d+)% \[", second)]
    assert drawn[0] >= 60 and drawn[-1] == 100, second
    assert re.search(rb"\] 100% \[00m:\d\ds\] \n" + re.escape(SHOW_CURSOR) + b"$", second), second


# Retries ----------------------------------------------------------------------

@pytest.mark.parametrize("rule, seconds, least", [
    ({"status": 503}, rb"1\.[0-5]", 1.0),
    ({"status": 429, "retry_after": "2"}, rb"2\.0", 2.0),
    ({"close": True}, rb"1\.[0-5]", 1.0),
], ids=["503", "429-retry-after", "closed"])
def test_a_failed_release_query_is_tried_again(fennik, unreliable, relayed_env, parent, rule,
                                               seconds, least):
    unreliable.rules(dict(rule, kind="query", nth=[1]))
    r = install(fennik, relayed_env, parent / "velqor", "--no-tracking")
    reason = (b"the service answered with status %d" % rule["status"] if "status" in rule
              else b"Empty reply from server")
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(retry_line(1, 3, reason, seconds), r.stderr), r.stderr
    first, second = unreliable.requests("query")
    assert second["time"] - first["time"] >= least - EARLY


def test_retries_used_up_end_with_the_failures_own_message(fennik, unreliable, relayed_env,
                                                           parent):
    unreliable.rules({"kind": "download", "status": 503})
    env = dict(relayed_env, FENNIK_RETRIES="2")
    started = time.monotonic()
    with unchanged(parent):
        r = install(fennik, env, parent / "a" / "velqor", "--no-tracking")
    took = time.monotonic() - started
    reason = b"the service answered with status 503"
    assert (r.returncode, r.stdout) == (1, OUTPUT_PREFIX + DOWNLOADING + b"\n" + DOWNLOADING
                                        + b"\n" + DOWNLOADING)
    assert re.fullmatch(retry_line(1, 2, reason, rb"1\.[0-5]") +
                        retry_line(2, 2, reason, rb"(2\.[0-9]|3\.0)") +
                        re.escape(fatal(b"GET failed... status code: 503, message: ")),
                        r.stderr), r.stderr
    assert len(unreliable.requests("download")) == 3
    # 1 to 1.5 s, then 2 to 3 s.
    assert 3.0 - EARLY <= took < 30


def test_without_retries_a_failure_ends_the_run_as_before(fennik, unreliable, relayed_env,
                                                          product, parent):
    cut = 1000
    unreliable.rules({"kind": "download", "cut_after": cut})
    env = dict(relayed_env, FENNIK_RETRIES="0")
    with unchanged(parent):
        r = install(fennik, env, parent / "velqor")
    assert r.returncode == 1
    # The bar's last line, then the failure: no retry line, no second request.
    assert r.stdout.startswith(OUTPUT_PREFIX + HIDE_CURSOR + b"\rDownloading [")
    assert r.stdout.endswith(b"] \n" + SHOW_CURSOR)
    assert r.stdout.count(HIDE_CURSOR) == 1
    assert r.stderr == fatal(b"failed to connect to cloud (6): " + cut_reason(product[1], cut))
    assert len(unreliable.requests("download")) == 1


# Retries that count progress ----------------------------------------------------

@pytest.fixture(scope="module")
def large_product(tmp_path_factory, pack):
    """The product with 5.5 MB more that do not compress: a package that takes
    five attempts of a little more than 1 MiB each."""
    root = tmp_path_factory.mktemp("large-product")
    files = dict(PRODUCT_FILES, **{"lib/velqor.dat": (os.urandom(5_500_000), 0o644)})
    make_tree(root / "tree", files, PRODUCT_LINKS)
    return files, make_package(pack, root / "tree", root / "package")


@pytest.fixture
def large_relay(service, large_product, tmp_path):
    """The relay in front of the service that offers the large product."""
    service.add_package(large_product[1])
    running = relay(tmp_path / "relay", service)
    yield running
    running.stop()


@pytest.mark.parametrize("command", ["install", "cache"])
def test_attempts_that_each_move_forward_finish_whatever_the_retries(
        fennik, large_product, large_relay, service_env, parent, tmp_path, command):
    files, package = large_product
    # Every answer is cut after `cut` bytes: four attempts of `cut`, the
    # fifth the rest, with a single retry allowed.
    cut = len(package) // 5 + 1000
    assert cut > 1024 * 1024
    large_relay.rules({"kind": "download", "cut_after": cut})
    env = dict(service_env, FENNIK_SERVICE_URL=large_relay.url, FENNIK_RETRIES="1")
    target = parent / "velqor" if command == "install" else tmp_path / "velqor.pkg"
    r = run([fennik, command, str(target), "--no-tracking"], env=env, preexec_fn=with_umask_022)
    finished = DOWNLOADED + (UNPACKED if command == "install" else b"")
    assert (r.returncode, r.stdout) == (0, OUTPUT_PREFIX + (DOWNLOADING + b"\n") * 4 + finished)
    # Each wait is the first one's again.
    assert re.fullmatch(b"".join(retry_line(1, 1, cut_reason(package, k * cut), rb"1\.[0-5]",
                                            resuming=k * cut) for k in range(1, 5)),
                        r.stderr), r.stderr
    assert [d["range"] for d in large_relay.requests("download")] == \
        [None] + [f"bytes={k * cut}-" for k in range(1, 5)]
    if command == "install":
        assert snapshot(target) == expected_tree(files=files)
    else:
        assert target.read_bytes() == package


def test_attempts_cut_at_the_same_byte_fail_after_the_set_retries(
        fennik, large_product, large_relay, service_env, parent):
    package = large_product[1]
    # The first answer moves 1.2 MB forward, every later one is cut where it
    # begins.
    cut = 1_200_000
    large_relay.rules({"kind": "download", "nth": [1], "cut_after": cut},
                      {"kind": "download", "cut_after": 0})
    env = dict(service_env, FENNIK_SERVICE_URL=large_relay.url, FENNIK_RETRIES="2")
    with unchanged(parent):
        r = install(fennik, env, parent / "velqor", "--no-tracking")
    reason = cut_reason(package, cut)
    assert (r.returncode, r.stdout) == (1, OUTPUT_PREFIX + (DOWNLOADING + b"\n") * 2 +
                                        DOWNLOADING)
    assert re.fullmatch(retry_line(1, 2, reason, rb"1\.[0-5]", resuming=cut) +
                        retry_line(2, 2, reason, rb"(2\.[0-9]|3\.0)", resuming=cut) +
                        re.escape(fatal(b"failed to connect to cloud (6): " + reason)),
                        r.stderr), r.stderr
    assert [d["range"] for d in large_relay.requests("download")] == \
        [None, f"bytes={cut}-", f"bytes={cut}-"]


# The time limit -----------------------------------------------------------------

@pytest.mark.parametrize("command", ["install", "cache"])
def test_the_time_limit_ends_a_stalled_download(fennik, unreliable, relayed_env, product,
                                                parent, tmp_path, command):
    unreliable.rules({"kind": "download", "stall_after": 100_000, "stall_seconds": 60})
    env = dict(relayed_env, FENNIK_MAX_TIME="3")
    target = parent / "velqor" if command == "install" else tmp_path / "velqor.pkg"
    started = time.monotonic()
    with unchanged(parent):
        r = run([fennik, command, str(target), "--no-tracking"], env=env,
                preexec_fn=with_umask_022)
    took = time.monotonic() - started
    assert (r.returncode, r.stdout, r.stderr) == (
        1, OUTPUT_PREFIX + DOWNLOADING, fatal(b"the download did not finish within 3 seconds"))
    assert 3.0 - EARLY <= took < 20
    if command == "cache":
        # What arrived stays beside the file, for a later run to resume.
        partial = tmp_path / ".velqor.pkg.fennik-partial"
        assert partial.read_bytes() == product[1][:100_000]
        assert not target.exists()


def test_a_wait_that_would_pass_the_time_limit_ends_at_it(fennik, unreliable, relayed_env,
                                                          parent):
    unreliable.rules({"kind": "query", "status": 503, "retry_after": "30"})
    env = dict(relayed_env, FENNIK_MAX_TIME="2")
    started = time.monotonic()
    with unchanged(parent):
        r = install(fennik, env, parent / "velqor", "--no-tracking")
    took = time.monotonic() - started
    assert r.stderr == (b"Retrying in 30.0 s (retry 1 of 3): the service answered with "
                        b"status 503\n" + fatal(b"the download did not finish within 2 seconds"))
    assert 2.0 - EARLY <= took < 15


# Interruption during a wait -------------------------------------------------------

@pytest.mark.parametrize("command", ["install", "cache"])
def test_sigint_during_a_wait_ends_the_run_at_once(fennik, unreliable, relayed_env, parent,
                                                   tmp_path, command):
    unreliable.rules({"kind": "download", "status": 503, "retry_after": "60"})
    target = parent / "velqor" if command == "install" else tmp_path / "velqor.pkg"
    with unchanged(parent):
        process = subprocess.Popen([fennik, command, str(target)], env=relayed_env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=with_umask_022)
        try:
            line = process.stderr.readline()
            assert line == (b"Retrying in 60.0 s (retry 1 of 3): the service answered with "
                            b"status 503\n")
            interrupted = time.monotonic()
            process.send_signal(signal.SIGINT)
            stdout, stderr = process.communicate(timeout=30)
            took = time.monotonic() - interrupted
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    assert (process.returncode, stderr) == (1, fatal(b"interrupted by SIGINT"))
    # The cursor was shown for the wait and nothing was drawn after it.
    assert stdout.endswith(SHOW_CURSOR)
    assert took < 5
    assert len(unreliable.requests("download")) == 1
    if command == "cache":
        assert sorted(os.listdir(tmp_path)) == ["parent", "relay"]


# Settings ---------------------------------------------------------------------------

@pytest.mark.parametrize("variable, value, message", [
    ("FENNIK_RETRIES", "many", b"The value of FENNIK_RETRIES is not a whole number from 0 to 100"),
    ("FENNIK_RETRIES", "101", b"The value of FENNIK_RETRIES is not a whole number from 0 to 100"),
    ("FENNIK_MAX_TIME", "1m", b"The value of FENNIK_MAX_TIME is not a whole number of seconds "
                              b"from 0 to 31536000"),
    ("FENNIK_PROXY_PASSWORD", "hunter\n2",
     b"The value of FENNIK_PROXY_PASSWORD holds a control character"),
    ("FENNIK_PROXY_PASSWORD", b"hunter2\xe9",
     b"The value of FENNIK_PROXY_PASSWORD is not valid UTF-8"),
])
@pytest.mark.parametrize("command", ["install", "cache"])
def test_a_bad_setting_is_refused_before_anything_is_made(fennik, served, service_env, parent,
                                                          command, variable, value, message):
    with unchanged(parent):
        r = run([fennik, command, str(parent / "new" / "velqor"), "--no-tracking"],
                env=dict(service_env, **{variable: value}))
    assert (r.returncode, r.stdout, r.stderr) == (1, OUTPUT_PREFIX, fatal(message))
    assert os.fsencode(value) not in r.stdout + r.stderr
    assert served.requests() == []


# Where credentials go ----------------------------------------------------------------

@pytest.mark.parametrize("through_proxy", [False, True], ids=["direct", "through-a-proxy"])
def test_a_download_address_of_another_origin_gets_no_credentials(
        fennik, served, service_env, unreliable, parent, tmp_path, request, through_proxy):
    account = basic(served.user, served.password)
    # A mirror on another port: it needs no account (the relay presents the
    # service's upstream), so what fennik sends it shows.
    mirror = relay(tmp_path / "mirror", served, authorization=account)
    try:
        env = dict(service_env, FENNIK_SERVICE_URL=unreliable.url, FENNIK_DOWNLOAD_URL=mirror.url)
        options = []
        if through_proxy:
            tiny_proxy = request.getfixturevalue("tiny_proxy")
            options = ["--proxy-server", "127.0.0.1", "--proxy-port", str(tiny_proxy.port),
                       "--proxy-user", tiny_proxy.user, "--proxy-password",
                       tiny_proxy.password]
        r = install(fennik, env, parent / "velqor", *options, "--no-tracking")
        assert r.returncode == 0, r.stderr
        (query,) = unreliable.requests()
        (download,) = mirror.requests()
    finally:
        mirror.stop()
    assert (query["kind"], download["kind"]) == ("query", "download")
    assert query["authorization"] == account
    assert download["authorization"] is None
    # The proxy's credentials end at the proxy: neither peer sees them.
    assert query["proxy_authorization"] is None and download["proxy_authorization"] is None
    if through_proxy:
        assert f"CONNECT 127.0.0.1:{mirror.port} HTTP/1.1" in tiny_proxy.log()

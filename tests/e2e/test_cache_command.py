"""The cache command end to end: the real binary against the test update
service and a real proxy, checking the output and the file system."""
import base64
import hashlib
import os
import signal
import subprocess
import time

import pytest

from support.binaries import OUTPUT_PREFIX, run
from support.service import update_service

HIDE_CURSOR = b"\x1b[?25l"
SHOW_CURSOR = b"\x1b[?25h"
DONE = b"Downloading package ... finished!\n"
DEPRECATED = (b"This version of the software has been deprecated. Upgrade if possible or "
              b"contact support@corvane.example to get the newest version of the software.")


def package_bytes(size=700_000, seed=b"velqor"):
    """Reproducible bytes that do not compress to nothing."""
    blocks = [hashlib.sha256(seed + counter.to_bytes(8, "little")).digest()
              for counter in range(size // 32 + 1)]
    return b"".join(blocks)[:size]


@pytest.fixture
def package(service):
    return service.add_package(package_bytes())


def cache(fennik, env, location, *options, cwd=None):
    return run([fennik, "cache", str(location), *options], env=env, cwd=cwd)


def fatal(message):
    return b"Fatal error: " + message + b"\n"


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def test_writes_the_package_and_reports_on_one_line(fennik, service, service_env, package,
                                                     tmp_path):
    target = tmp_path / "cache.pkg"
    r = cache(fennik, service_env, target, "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (0, OUTPUT_PREFIX + DONE, b"")
    assert target.read_bytes() == package

    query, download = service.requests()
    assert query["path"] == "/api/qup/cli/update/v1/version/linux"
    assert [key for key, _ in query["params"]][:2] == ["product", "version"]
    assert query["params"][:2] == [["product", "fennik"], ["version", "2.6.4.0"]]
    assert (download["path"], download["query"]) == ("/api/qup/cli/update/v1/download/linux", "")
    for request in (query, download):
        assert request["headers"]["User-Agent"] == "fennik 2.6.4.0"
        assert request["headers"]["Content-Type"] == "application/json"
        assert request["headers"]["Authorization"] == basic("operator", "s3cret")


def test_shows_a_progress_bar_between_cursor_codes(fennik, service_env, package, tmp_path):
    r = cache(fennik, service_env, tmp_path / "cache.pkg")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(OUTPUT_PREFIX + HIDE_CURSOR + b"\rDownloading [")
    assert r.stdout.endswith(b"] 100% [00m:00s] \n" + SHOW_CURSOR)
    assert (tmp_path / "cache.pkg").read_bytes() == package


def test_asks_for_the_chosen_stream(fennik, service, service_env, package, tmp_path):
    beta = service.add_package(package_bytes(1000, b"beta"), stream="beta")
    target = tmp_path / "beta.pkg"
    r = cache(fennik, service_env, target, "--stream", "beta", "--no-tracking")
    assert r.returncode == 0, r.stderr
    assert target.read_bytes() == beta
    query, download = service.requests()
    assert query["query"].startswith("stream=beta&product=fennik&version=2.6.4.0")
    assert download["query"] == "stream=beta"


def test_creates_parents_keeps_blanks_and_replaces_an_existing_file(fennik, service_env,
                                                                    package, tmp_path):
    location = " new dir/sub/cache file.pkg "
    target = tmp_path / location
    r = cache(fennik, service_env, location, "--no-tracking", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert target.read_bytes() == package
    assert sorted(os.listdir(tmp_path / " new dir" / "sub")) == ["cache file.pkg "]

    target.write_bytes(b"x" * (2 * len(package)))
    r = cache(fennik, service_env, location, "--no-tracking", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert target.read_bytes() == package


def test_downloads_from_the_download_address_when_one_is_set(fennik, service, service_env,
                                                             package, tmp_path):
    env = dict(service_env, FENNIK_DOWNLOAD_URL=f"127.0.0.1:{service.port}")
    env["FENNIK_SERVICE_URL"] = "https://query.invalid/"
    r = cache(fennik, env, tmp_path / "cache.pkg", "--no-tracking")
    # The release query does not use the download address.
    assert r.returncode == 1
    assert r.stderr.startswith(b"Fatal error: failed to connect to cloud (3): ")

    env["FENNIK_SERVICE_URL"] = service.url
    r = cache(fennik, env, tmp_path / "cache.pkg", "--no-tracking")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "cache.pkg").read_bytes() == package


@pytest.mark.parametrize("control, message", [
    ({"query_status": 410}, DEPRECATED),
    ({"query_status": 429}, b"GET failed... status code: 429, message: "),
    ({"query_status": 503}, b"GET failed... status code: 503, message: "),
    ({"query_body": "{\"version\": \"1.0\""},
     b"[json.exception.parse_error.101] parse error at line 1, column 18: syntax error while "
     b"parsing object - unexpected end of input; expected '}'"),
    ({"query_body": "[]"}, b"update response is missing version/artifact data"),
])
def test_a_failed_release_query_leaves_nothing_behind(fennik, service, service_env, package,
                                                      tmp_path, control, message):
    service.control(**control)
    target = tmp_path / "dir" / "cache.pkg"
    r = cache(fennik, service_env, target, "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, OUTPUT_PREFIX + b"Downloading package ...", fatal(message))
    assert os.listdir(tmp_path) == []
    assert [request["path"] for request in service.requests()] == [
        "/api/qup/cli/update/v1/version/linux"]


@pytest.mark.parametrize("control, message, kept", [
    ({"download_status": 404, "download_body": "no such package\n"},
     b"GET failed... status code: 404, message: ", b"no such package\n"),
    ({"download_status": 410, "download_body": ""}, DEPRECATED, b""),
    ({"hash": "wrong"}, b"downloaded file hash mismatch", None),
    ({"hash": "upper"}, b"downloaded file hash mismatch", None),
    ({"hash": "missing"}, b"downloaded file hash mismatch", None),
])
def test_a_failed_download_keeps_what_arrived(fennik, service, service_env, package, tmp_path,
                                              control, message, kept):
    service.control(**control)
    target = tmp_path / "cache.pkg"
    r = cache(fennik, service_env, target, "--no-tracking")
    assert (r.returncode, r.stderr) == (1, fatal(message))
    assert target.read_bytes() == (package if kept is None else kept)


def test_a_cut_body_fails_and_the_part_stays(fennik, service, service_env, package, tmp_path):
    service.control(download_mode="cut")
    target = tmp_path / "cache.pkg"
    r = cache(fennik, service_env, target, "--no-tracking")
    remaining = len(package) - len(package) // 2
    assert (r.returncode, r.stderr) == (1, fatal(
        b"failed to connect to cloud (6): transfer closed with %d bytes remaining to read"
        % remaining))
    assert target.read_bytes() == package[:len(package) // 2]


def test_a_body_without_length_is_complete_when_the_connection_ends(fennik, service,
                                                                    service_env, package,
                                                                    tmp_path):
    service.control(download_mode="no_length")
    r = cache(fennik, service_env, tmp_path / "cache.pkg")
    assert r.returncode == 0, r.stderr
    assert b"] 100% [" in r.stdout
    assert (tmp_path / "cache.pkg").read_bytes() == package


def test_a_file_that_cannot_be_written_is_named(fennik, service_env, package):
    r = cache(fennik, service_env, "/dev/full", "--no-tracking")
    assert (r.returncode, r.stderr) == (
        1, fatal(b"downloader failed to write to local file /dev/full"))


def test_a_proxy_server_without_port_fails_before_any_request(fennik, service, service_env,
                                                              tmp_path):
    r = cache(fennik, service_env, tmp_path / "dir" / "cache.pkg", "--proxy-server",
              "127.0.0.1", "--proxy-user", "agent", "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, OUTPUT_PREFIX, fatal(b"Proxy port number not specified."))
    assert os.listdir(tmp_path) == []
    assert service.requests() == []


def test_goes_through_the_proxy_with_its_credentials(fennik, service, service_env, package,
                                                     tiny_proxy, tmp_path):
    target = tmp_path / "cache.pkg"
    r = cache(fennik, service_env, target, "--proxy-server", "127.0.0.1", "--proxy-port",
              str(tiny_proxy.port), "--proxy-user", tiny_proxy.user, "--proxy-password",
              tiny_proxy.password, "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (0, OUTPUT_PREFIX + DONE, b"")
    assert target.read_bytes() == package
    assert f"CONNECT 127.0.0.1:{service.port} HTTP/1.1" in tiny_proxy.log()
    # The account is sent to the service inside the tunnel, not to the proxy.
    assert service.requests()[1]["headers"]["Authorization"] == basic("operator", "s3cret")


def test_wrong_proxy_credentials_fail_to_connect_and_stay_secret(fennik, service, service_env,
                                                                 package, tiny_proxy,
                                                                 tmp_path):
    r = cache(fennik, service_env, tmp_path / "cache.pkg", "--proxy-server", "127.0.0.1",
              "--proxy-port", str(tiny_proxy.port), "--proxy-user", "agent",
              "--proxy-password", "not-the-password", "--no-tracking")
    assert (r.returncode, r.stderr) == (
        1, fatal(b"failed to connect to cloud (6): CONNECT tunnel failed, response 401"))
    assert b"not-the-password" not in r.stdout + r.stderr
    assert service.requests() == []
    assert not (tmp_path / "cache.pkg").exists()


def test_an_unknown_certificate_authority_is_refused(fennik, service, service_env, package,
                                                     tmp_path):
    env = dict(service_env)
    del env["FENNIK_CA_BUNDLE"]
    r = cache(fennik, env, tmp_path / "cache.pkg", "--no-tracking")
    assert (r.returncode, r.stderr) == (1, fatal(
        b"failed to connect to cloud (12): SSL certificate problem: unable to get local "
        b"issuer certificate"))
    # Neither the account nor anything else reached the unverified peer.
    assert service.requests() == []
    assert not (tmp_path / "cache.pkg").exists()


def test_an_account_left_unset_is_sent_empty(fennik, clean_env, tmp_path):
    service = update_service(tmp_path / "open-service", user="", password="")
    try:
        package = service.add_package(package_bytes(5000))
        env = service.environment(clean_env)
        del env["FENNIK_SERVICE_USER"], env["FENNIK_SERVICE_PASSWORD"]
        r = cache(fennik, env, tmp_path / "cache.pkg", "--no-tracking")
        assert r.returncode == 0, r.stderr
        assert (tmp_path / "cache.pkg").read_bytes() == package
        assert service.requests()[0]["headers"]["Authorization"] == basic("", "")
    finally:
        service.stop()


def test_sigint_stops_a_stalled_download_and_shows_the_cursor(fennik, service, service_env,
                                                              package, tmp_path):
    service.control(download_mode="stall")
    target = tmp_path / "cache.pkg"
    process = subprocess.Popen([fennik, "cache", str(target)], env=service_env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        # The download has begun once the service has logged it.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and len(service.requests()) < 2:
            time.sleep(0.05)
        time.sleep(0.5)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=15)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert (process.returncode, stderr) == (1, fatal(b"interrupted by SIGINT"))
    assert stdout.endswith(b" \n" + SHOW_CURSOR)
    # The cache command removes nothing: what arrived stays.
    assert target.read_bytes() == package[:len(package) // 2]

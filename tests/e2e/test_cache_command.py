"""The cache command end to end: the real binary against the test update
service and a real proxy, checking the output and the file system."""
import base64
import fcntl
import hashlib
import json
import os
import pty
import re
import signal
import struct
import subprocess
import termios

import pytest

from support.binaries import OUTPUT_PREFIX, run
from support.installs import tmpfs
from support.proxy import broken_proxy
from support.service import update_service, without_retries
from support.waits import read_until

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
    # One TLS connection serves both requests.
    assert query["connection"] == download["connection"]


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
    env = dict(without_retries(service_env), FENNIK_DOWNLOAD_URL=f"127.0.0.1:{service.port}")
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
    r = cache(fennik, without_retries(service_env), target, "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, OUTPUT_PREFIX + b"Downloading package ...", fatal(message))
    assert os.listdir(tmp_path) == []
    assert [request["path"] for request in service.requests()] == [
        "/api/qup/cli/update/v1/version/linux"]


def partial_of(target):
    """The partial file that a download into `target` writes first."""
    return target.parent / f".{target.name}.fennik-partial"


def sidecar_of(target):
    """The file beside the partial that names its release's SHA-256."""
    return target.parent / f".{target.name}.fennik-partial.sha256"


GOOD_FILE = b"a good cache file from an earlier run\n"


@pytest.mark.parametrize("control, message, partial", [
    ({"download_status": 500, "download_body": "error body"},
     b"GET failed... status code: 500, message: ", False),
    ({"download_status": 404, "download_body": "no such package\n"},
     b"GET failed... status code: 404, message: ", False),
    ({"download_status": 410, "download_body": ""}, DEPRECATED, False),
    ({"hash": "wrong"}, b"downloaded file hash mismatch", False),
    ({"hash": "upper"}, b"downloaded file hash mismatch", False),
    ({"hash": "missing"}, b"downloaded file hash mismatch", False),
    # A cut keeps what arrived, for the next run to resume.
    ({"download_mode": "cut"}, None, True),
], ids=["500", "404", "410", "wrong-hash", "upper-hash", "no-hash", "cut"])
def test_a_failed_download_leaves_a_good_file_as_it_was(fennik, service, service_env, package,
                                                        tmp_path, control, message, partial):
    service.control(**control)
    target = tmp_path / "cache.pkg"
    target.write_bytes(GOOD_FILE)
    r = cache(fennik, without_retries(service_env), target, "--no-tracking")
    if message is None:
        message = (b"failed to connect to cloud (6): transfer closed with %d bytes remaining to "
                   b"read" % (len(package) - len(package) // 2))
    assert (r.returncode, r.stderr) == (1, fatal(message))
    assert target.read_bytes() == GOOD_FILE
    if partial:
        assert partial_of(target).read_bytes() == package[:len(package) // 2]
        assert sidecar_of(target).read_text() == hashlib.sha256(package).hexdigest() + "\n"
    else:
        assert sorted(os.listdir(tmp_path)) == ["cache.pkg"]


def test_a_cut_transfer_is_resumed_with_a_range_request(fennik, service, service_env,
                                                        package, cache_directory):
    target = cache_directory / "cache.pkg"
    service.control(download_mode="cut")
    assert cache(fennik, without_retries(service_env), target, "--no-tracking").returncode == 1
    half = len(package) // 2
    assert partial_of(target).read_bytes() == package[:half]

    service.control()
    r = cache(fennik, service_env, target, "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (0, OUTPUT_PREFIX + DONE, b"")
    assert target.read_bytes() == package
    assert service.requests()[-1]["headers"]["Range"] == f"bytes={half}-"
    assert sorted(os.listdir(cache_directory)) == ["cache.pkg"]


def test_a_resumed_download_starts_over_when_the_service_sends_it_whole(fennik, service,
                                                                       service_env, package,
                                                                       tmp_path):
    target = tmp_path / "cache.pkg"
    service.control(download_mode="cut")
    cache(fennik, without_retries(service_env), target, "--no-tracking")
    service.control(ranges=False)
    r = cache(fennik, service_env, target, "--no-tracking")
    assert r.returncode == 0, r.stderr
    assert target.read_bytes() == package
    assert "Range" in service.requests()[-1]["headers"]
    assert sorted(os.listdir(tmp_path)) == ["cache.pkg"]


def test_the_bar_of_a_resumed_download_counts_what_was_there(fennik, service, service_env,
                                                             package, tmp_path):
    target = tmp_path / "cache.pkg"
    service.control(download_mode="cut")
    cache(fennik, without_retries(service_env), target, "--no-tracking")
    # The rest stalls after half of it: three quarters of the package.
    service.control(download_mode="stall")
    process = subprocess.Popen([fennik, "cache", str(target)], env=service_env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        # The bar shows 75 % once all that was sent has arrived (it rounds
        # down).
        seen = read_until(process, b"] 75% [")
        process.send_signal(signal.SIGINT)
        stdout, _ = process.communicate(timeout=15)
        stdout = seen + stdout
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    drawn = re.findall(rb"\] (\d+)% \[", stdout)
    assert drawn and all(int(percent) >= 50 for percent in drawn), stdout
    assert int(drawn[-1]) == 75


@pytest.mark.parametrize("sidecar", ["other-release", None], ids=["other-release", "no-sidecar"])
def test_a_partial_of_another_release_is_discarded(fennik, service, service_env, package,
                                                   tmp_path, sidecar):
    target = tmp_path / "cache.pkg"
    partial_of(target).write_bytes(b"x" * 1000)
    if sidecar is not None:
        sidecar_of(target).write_text(hashlib.sha256(b"another release").hexdigest() + "\n")
    r = cache(fennik, service_env, target, "--no-tracking")
    assert r.returncode == 0, r.stderr
    assert "Range" not in service.requests()[-1]["headers"]
    assert target.read_bytes() == package
    assert sorted(os.listdir(tmp_path)) == ["cache.pkg"]


def test_a_partial_that_fails_the_digest_is_discarded(fennik, service, service_env, package,
                                                      tmp_path):
    target = tmp_path / "cache.pkg"
    partial_of(target).write_bytes(b"x" * 1000)
    sidecar_of(target).write_text(hashlib.sha256(package).hexdigest() + "\n")
    r = cache(fennik, service_env, target, "--no-tracking")
    assert (r.returncode, r.stderr) == (1, fatal(b"downloaded file hash mismatch"))
    assert service.requests()[-1]["headers"]["Range"] == "bytes=1000-"
    assert sorted(os.listdir(tmp_path)) == []

    r = cache(fennik, service_env, target, "--no-tracking")
    assert r.returncode == 0, r.stderr
    assert "Range" not in service.requests()[-1]["headers"]
    assert target.read_bytes() == package


def test_a_link_at_the_file_is_replaced_and_its_target_left_alone(fennik, service_env, package,
                                                                  tmp_path):
    secret = tmp_path / "root-only"
    secret.write_bytes(b"root's own data\n")
    secret.chmod(0o600)
    target = tmp_path / "cache.pkg"
    target.symlink_to(secret)
    r = cache(fennik, service_env, target, "--no-tracking")
    assert r.returncode == 0, r.stderr
    assert not target.is_symlink()
    assert target.read_bytes() == package
    assert secret.read_bytes() == b"root's own data\n"
    assert secret.stat().st_mode & 0o777 == 0o600


def wait_for_half(process):
    """Waits until the bar of `process` shows that the half of the package
    that the stalling service sends has arrived (it rounds down); returns the
    output read."""
    return read_until(process, b"] 50% [")


def test_a_second_run_on_the_same_file_is_refused_while_the_first_writes(fennik, service,
                                                                         service_env, package,
                                                                         tmp_path):
    service.control(download_mode="stall")
    target = tmp_path / "cache.pkg"
    target.write_bytes(GOOD_FILE)
    # With the bar, which tells when the half has arrived.
    first = subprocess.Popen([fennik, "cache", str(target)], env=service_env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        wait_for_half(first)
        second = cache(fennik, service_env, target, "--no-tracking")
        assert (second.returncode, second.stderr) == (
            1, fatal(b"Another fennik cache run is writing %s" % str(target).encode()))
        first.send_signal(signal.SIGINT)
        _, stderr = first.communicate(timeout=15)
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
    assert (first.returncode, stderr) == (1, fatal(b"interrupted by SIGINT"))
    assert target.read_bytes() == GOOD_FILE
    assert partial_of(target).read_bytes() == package[:len(package) // 2]

    service.control()
    assert cache(fennik, service_env, target, "--no-tracking").returncode == 0
    assert target.read_bytes() == package


@pytest.mark.parametrize("location, message", [
    ("", b"The cache location is empty"),
    ("{dir}", b"The cache location {dir} is a directory"),
    ("{dir}/", b"The cache location {dir}/ is a directory"),
    ("{dir}/.", b"The cache location {dir}/. is a directory"),
    ("{fifo}", b"The cache location {fifo} is neither a regular file nor a symbolic link"),
    ("/dev/full", b"The cache location /dev/full is neither a regular file nor a symbolic link"),
], ids=["empty", "directory", "directory-slash", "dot", "fifo", "device"])
def test_a_location_that_is_no_file_is_refused_before_the_service_is_asked(
        fennik, service, service_env, package, tmp_path, location, message):
    directory = tmp_path / "dir"
    directory.mkdir()
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    location = location.replace("{dir}", str(directory)).replace("{fifo}", str(fifo))
    message = message.replace(b"{dir}", str(directory).encode()).replace(
        b"{fifo}", str(fifo).encode())
    r = run([fennik, "cache", location, "--no-tracking"], env=service_env, timeout=30)
    assert (r.returncode, r.stdout, r.stderr) == (1, OUTPUT_PREFIX, fatal(message))
    assert service.requests() == []
    assert sorted(os.listdir(tmp_path)) == ["dir", "fifo"]
    assert os.listdir(directory) == []


def test_a_body_without_length_is_complete_when_the_connection_ends(fennik, service,
                                                                    service_env, package,
                                                                    tmp_path):
    service.control(download_mode="no_length")
    r = cache(fennik, service_env, tmp_path / "cache.pkg")
    assert r.returncode == 0, r.stderr
    assert b"] 100% [" in r.stdout
    assert (tmp_path / "cache.pkg").read_bytes() == package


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
    target.write_bytes(GOOD_FILE)
    process = subprocess.Popen([fennik, "cache", str(target)], env=service_env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        seen = wait_for_half(process)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=15)
        stdout = seen + stdout
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert (process.returncode, stderr) == (1, fatal(b"interrupted by SIGINT"))
    assert stdout.endswith(b" \n" + SHOW_CURSOR)
    # The file is not touched; what arrived stays beside it for a later run.
    assert target.read_bytes() == GOOD_FILE
    assert partial_of(target).read_bytes() == package[:len(package) // 2]


# TLS only ---------------------------------------------------------------------

REFUSED_HTTP = (b"An http:// address for the update service is refused: credentials are sent "
                b"only over TLS (https://)")


def test_a_host_name_beginning_with_http_is_reached_over_tls(fennik, service_env, tmp_path):
    # A plain listener standing in as the proxy sees what would go out.
    listener = broken_proxy(None)
    try:
        env = dict(without_retries(service_env), FENNIK_SERVICE_URL="httpupdates.example.com")
        r = cache(fennik, env, tmp_path / "cache.pkg", "--proxy-server", "127.0.0.1",
                  "--proxy-port", str(listener.port), "--no-tracking")
    finally:
        listener.stop()
    assert (r.returncode, r.stderr) == (
        1, fatal(b"failed to connect to cloud (6): Proxy CONNECT aborted"))
    assert len(listener.requests) == 1
    assert listener.requests[0].startswith(b"CONNECT httpupdates.example.com:443 HTTP/1.1\r\n")
    assert b"Authorization:" not in listener.requests[0]


@pytest.mark.parametrize("variable", ["FENNIK_SERVICE_URL", "FENNIK_DOWNLOAD_URL"])
def test_a_plain_http_address_is_refused_and_nothing_is_sent(fennik, service, service_env,
                                                             package, tmp_path, variable):
    listener = broken_proxy(None)
    try:
        env = dict(service_env)
        env[variable] = f"http://127.0.0.1:{listener.port}/"
        r = cache(fennik, env, tmp_path / "cache.pkg", "--no-tracking")
    finally:
        listener.stop()
    assert (r.returncode, r.stderr) == (1, fatal(REFUSED_HTTP))
    assert listener.requests == []
    assert service.requests() == []
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("credentials, status, stderr", [
    (True, 0, b""),
    # Without credentials tinyproxy refuses the tunnel: the address was taken.
    (False, 1, fatal(b"failed to connect to cloud (6): CONNECT tunnel failed, response 407")),
], ids=["with-credentials", "without-credentials"])
def test_a_proxy_given_with_an_http_scheme_is_used(fennik, service_env, package, tiny_proxy,
                                                   tmp_path, credentials, status, stderr):
    options = ["--proxy-server", "http://127.0.0.1", "--proxy-port", str(tiny_proxy.port)]
    if credentials:
        options += ["--proxy-user", tiny_proxy.user, "--proxy-password", tiny_proxy.password]
    r = cache(fennik, service_env, tmp_path / "cache.pkg", *options, "--no-tracking")
    assert (r.returncode, r.stderr) == (status, stderr)
    assert tiny_proxy.password.encode() not in r.stdout + r.stderr


# Bounds ---------------------------------------------------------------------

def test_a_release_answer_larger_than_1_mib_is_refused(fennik, service, service_env, package,
                                                       tmp_path):
    service.control(query_body=json.dumps({"version": "1.0.0", "padding": "x" * (2 << 20)}))
    r = cache(fennik, service_env, tmp_path / "cache.pkg", "--no-tracking")
    assert (r.returncode, r.stderr) == (1, fatal(b"update response is larger than 1 MiB"))
    assert os.listdir(tmp_path) == []


def test_an_endless_download_stops_past_the_announced_size(fennik, service, service_env,
                                                           package, tmp_path):
    service.control(download_mode="endless")
    target = tmp_path / "cache.pkg"
    target.write_bytes(GOOD_FILE)
    r = cache(fennik, service_env, target, "--no-tracking")
    assert (r.returncode, r.stderr) == (
        1, fatal(b"download exceeds the announced size of %d bytes" % len(package)))
    assert target.read_bytes() == GOOD_FILE
    assert sorted(os.listdir(tmp_path)) == ["cache.pkg"]


@pytest.mark.parametrize("resumed, control", [
    (False, {"announced_length": "{size} + 300 MiB"}),
    (False, {"announced_length": "18446744073709551616"}),
    (True, {"announced_length": "{rest} + 1"}),
    (True, {"announced_total": "{size} + 1"}),
], ids=["length-300-mib-more", "length-2^64", "resumed-rest-too-long", "resumed-total-too-large"])
def test_an_answer_announcing_more_than_the_release_is_refused(fennik, service, service_env,
                                                               package, tmp_path, resumed,
                                                               control):
    target = tmp_path / "cache.pkg"
    target.write_bytes(GOOD_FILE)
    if resumed:
        service.control(download_mode="cut")
        assert cache(fennik, without_retries(service_env), target,
                     "--no-tracking").returncode == 1
        assert partial_of(target).exists()
    sizes = {"{size} + 300 MiB": len(package) + (300 << 20), "{size} + 1": len(package) + 1,
             "{rest} + 1": len(package) - len(package) // 2 + 1}
    service.control(**{key: sizes.get(value, value) for key, value in control.items()})
    r = cache(fennik, service_env, target, "--no-tracking")
    assert (r.returncode, r.stderr) == (
        1, fatal(b"download exceeds the announced size of %d bytes" % len(package)))
    assert target.read_bytes() == GOOD_FILE
    assert sorted(os.listdir(tmp_path)) == ["cache.pkg"]


def test_an_endless_download_of_unknown_size_ends_at_a_full_disk(fennik, service, service_env,
                                                                 package, tmp_path):
    service.control(download_mode="endless", update_size="missing")
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    target = mount_point / "cache.pkg"
    with tmpfs(mount_point, "size=2m"):
        target.write_bytes(GOOD_FILE)
        r = cache(fennik, service_env, target, "--no-tracking")
        left = sorted(os.listdir(mount_point))
        kept = target.read_bytes()
    assert (r.returncode, r.stderr) == (
        1, fatal(b"downloader failed to write to local file %s" % str(target).encode()))
    assert (left, kept) == (["cache.pkg"], GOOD_FILE)


# Progress ---------------------------------------------------------------------

def test_an_error_answer_is_not_drawn_as_progress(fennik, service, service_env, package,
                                                  tmp_path):
    service.control(download_status=500, download_body="error body")
    r = cache(fennik, without_retries(service_env), tmp_path / "cache.pkg")
    assert (r.returncode, r.stderr) == (1, fatal(b"GET failed... status code: 500, message: "))
    assert r.stdout == (OUTPUT_PREFIX + HIDE_CURSOR + b"\rDownloading [>" + b" " * 49 +
                        b"] 0% [00:00s] \n" + SHOW_CURSOR)


def run_on_a_terminal(args, env, columns):
    """Runs args with standard output on a pseudo-terminal `columns` wide;
    returns (status, output bytes as written, stderr)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    attributes = termios.tcgetattr(slave)
    attributes[1] &= ~termios.OPOST  # the bytes as the program wrote them
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    process = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=slave,
                               stderr=subprocess.PIPE)
    os.close(slave)
    output = b""
    try:
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the program has closed the terminal
                break
            if not chunk:
                break
            output += chunk
        stderr = process.communicate(timeout=60)[1]
    finally:
        os.close(master)
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode, output, stderr


@pytest.mark.parametrize("columns, last_line", [
    (40, rb"Downloading \[={10}\] 100% \[00m:\d\ds\] "),
    (20, rb"Downloading 100%    "),
])
def test_the_progress_line_fits_a_narrow_terminal(fennik, service_env, package, tmp_path,
                                                  columns, last_line):
    status, output, stderr = run_on_a_terminal(
        [fennik, "cache", str(tmp_path / "cache.pkg")], service_env, columns)
    assert (status, stderr) == (0, b"")
    assert output.startswith(OUTPUT_PREFIX)
    text = re.sub(rb"\x1b\[[0-9;?]*[a-zA-Z]", b"", output[len(OUTPUT_PREFIX):])
    lines = re.split(rb"[\r\n]", text)
    assert all(len(line) <= columns for line in lines), lines
    assert any(re.fullmatch(last_line, line) for line in lines), lines

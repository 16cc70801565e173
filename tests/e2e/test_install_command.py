"""The install command end to end: the real binary against the test update
service, a real proxy and real file systems. Every failure must leave the
parent of the installation exactly as it was before."""
import fcntl
import hashlib
import json
import os
import select
import signal
import socket
import struct
import subprocess
import termios
import tty

import pytest

from support.binaries import OUTPUT_PREFIX, run
from support.installs import DEFAULT_CONFIG, DOWNLOADED, RECORD, UNPACKED, expected_tree, fatal, install, make_package, modes, tmpfs, unchanged, \
    with_umask_022
from support.packages import build_signs_with_development_key, make_tree, snapshot
from support.service import without_retries
from support.waits import read_until

pytestmark = pytest.mark.skipif(not build_signs_with_development_key(),
                                reason="this build checks packages with another key")

HIDE_CURSOR = b"\x1b[?25l"
SHOW_CURSOR = b"\x1b[?25h"
DEPRECATED = (b"This version of the software has been deprecated. Upgrade if possible or "
              b"contact support@corvane.example to get the newest version of the software.")


def test_downloaded_and_cached_installs_are_identical(fennik, service, served, service_env,
                                                      product, tmp_path):
    downloaded = tmp_path / "opt" / "velqor"
    r = install(fennik, service_env, downloaded, "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (0, OUTPUT_PREFIX + DOWNLOADED + UNPACKED, b"")
    assert snapshot(downloaded) == expected_tree()
    assert set(modes(tmp_path / "opt").values()) == {0o750}

    cache_file = tmp_path / "velqor.cache"
    r = run([fennik, "cache", str(cache_file), "--no-tracking"], env=service_env)
    assert r.returncode == 0, r.stderr
    service.stop()

    cached = tmp_path / "velqor-offline"
    r = install(fennik, service_env, cached, "--from-cache", str(cache_file), "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (0, OUTPUT_PREFIX + UNPACKED, b"")
    cached_tree, downloaded_tree = snapshot(cached), snapshot(downloaded)
    cached_header, cached_entries = cached_tree.pop(RECORD)[1].split(b"\n", 1)
    downloaded_header, downloaded_entries = downloaded_tree.pop(RECORD)[1].split(b"\n", 1)
    assert cached_tree == downloaded_tree
    assert cached_entries == downloaded_entries
    # The same package, whether the service vouched for its SHA-256 or the
    # signature pass took it; only the service knows the version.
    headers = [json.loads(cached_header), json.loads(downloaded_header)]
    for header in headers:
        del header["installed_at"]
        assert header["package_sha256"] == hashlib.sha256(product[1]).hexdigest()
    assert (headers[0]["version"], headers[1]["version"]) == (None, "1.0.0")
    headers[1]["version"] = None
    assert headers[0] == headers[1]
    assert cache_file.read_bytes() == product[1]


def test_a_cache_install_contacts_nobody_and_keeps_the_cache_file(fennik, product, clean_env,
                                                                  tmp_path):
    # Anything fennik would contact lands on this listener.
    listener = socket.create_server(("127.0.0.1", 0))
    listener.setblocking(False)
    port = listener.getsockname()[1]
    env = dict(clean_env, FENNIK_SERVICE_URL=f"https://127.0.0.1:{port}/",
               FENNIK_DOWNLOAD_URL=f"https://127.0.0.1:{port}/")
    cache_file = tmp_path / "velqor.cache"
    cache_file.write_bytes(product[1])
    target = tmp_path / "velqor"
    r = install(fennik, env, target, "--from-cache", str(cache_file), "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (0, OUTPUT_PREFIX + UNPACKED, b"")
    with pytest.raises(BlockingIOError):
        listener.accept()
    listener.close()
    assert cache_file.read_bytes() == product[1]
    assert snapshot(target) == expected_tree()


def test_a_cache_path_that_names_no_file_downloads(fennik, served, service_env, tmp_path):
    target = tmp_path / "velqor"
    r = install(fennik, service_env, target, "--from-cache", str(tmp_path / "missing"),
                "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (0, OUTPUT_PREFIX + DOWNLOADED + UNPACKED, b"")
    assert snapshot(target) == expected_tree()
    assert len(served.requests()) == 2


def test_options_reach_config_info_and_the_release_query(fennik, served, service_env,
                                                         tmp_path, product):
    served.add_package(product[1], stream="beta")
    target = tmp_path / "velqor"
    r = install(fennik, service_env, target, "--stream=beta", "--offline-server", "srv01",
                "--no-tracking")
    assert r.returncode == 0, r.stderr
    assert (target / "config.info").read_bytes() == (
        b"configuration\n{\n    updates\n    {\n        stream beta\n    }\n"
        + DEFAULT_CONFIG[len(b"configuration\n{\n"):-2]
        + b"    offline\n    {\n        server srv01\n    }\n}\n")
    query, download = served.requests()
    assert query["query"].startswith("stream=beta&product=fennik&version=2.6.4.0")
    assert download["query"] == "stream=beta"


def test_installs_through_the_proxy_with_its_credentials(fennik, served, service_env,
                                                         tiny_proxy, tmp_path):
    target = tmp_path / "velqor"
    r = install(fennik, service_env, target, "--proxy-server", "127.0.0.1", "--proxy-port",
                str(tiny_proxy.port), "--proxy-user", tiny_proxy.user, "--proxy-password",
                tiny_proxy.password, "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (0, OUTPUT_PREFIX + DOWNLOADED + UNPACKED, b"")
    config = (b"configuration\n{\n    proxy\n    {\n        enabled true\n"
              b"        server 127.0.0.1\n        port %d\n        username agent\n"
              b"        password hunter2\n    }\n}\n" % tiny_proxy.port)
    assert snapshot(target) == expected_tree(config)
    # Both requests went through the proxy's tunnel (libcurl may reuse it).
    assert f"CONNECT 127.0.0.1:{served.port} HTTP/1.1" in tiny_proxy.log()
    assert len(served.requests()) == 2


def run_on_terminal(args, env, columns=80):
    """Runs args with standard output on a pseudo-terminal; returns (status, output)."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    tty.setraw(slave)
    process = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=slave,
                               stderr=subprocess.PIPE, preexec_fn=with_umask_022)
    os.close(slave)
    output = b""
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        if not ready:
            process.kill()
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal is gone once the program ended
            break
        if not chunk:
            break
        output += chunk
    os.close(master)
    stderr = process.stderr.read()
    process.wait()
    return process.returncode, output, stderr


def test_progress_bar_on_a_terminal(fennik, served, service_env, tmp_path):
    status, output, stderr = run_on_terminal([fennik, "install", str(tmp_path / "velqor")],
                                             service_env)
    assert (status, stderr) == (0, b"")
    assert output.startswith(OUTPUT_PREFIX + HIDE_CURSOR + b"\x1b[1m\rDownloading [")
    # The last drawing: 50 cells done, then the reset code ends the line.
    assert b"[" + b"=" * 50 + b"] 100% [00m:00s] " in output
    assert output.endswith(b"\x1b[00m\n" + SHOW_CURSOR + UNPACKED)


def test_without_a_terminal_the_bar_has_no_styles(fennik, served, service_env, tmp_path):
    r = install(fennik, service_env, tmp_path / "velqor")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (OUTPUT_PREFIX + HIDE_CURSOR + b"\rDownloading [" + b"=" * 50
                        + b"] 100% [00m:00s] \n" + SHOW_CURSOR + UNPACKED)


# Failures -----------------------------------------------------------------

@pytest.mark.parametrize("options, message", [
    (["--proxy-server", "127.0.0.1"], b"Proxy port number not specified."),
    (["--stream", ""], b"updates configuration: missing stream"),
    (["--proxy-server", "", "--proxy-port=3128"],
     b"configuration.proxy.server is required but missing"),
])
def test_bad_options_remove_the_created_directory(fennik, served, service_env, parent,
                                                  options, message):
    with unchanged(parent):
        r = install(fennik, service_env, parent / "a" / "b" / "velqor", *options,
                    "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (1, OUTPUT_PREFIX, fatal(message))
    assert served.requests() == []


@pytest.mark.parametrize("control, message", [
    ({"query_status": 410}, DEPRECATED),
    ({"query_status": 503}, b"GET failed... status code: 503, message: "),
    ({"download_status": 404, "download_body": "gone\n"},
     b"GET failed... status code: 404, message: "),
    ({"download_status": 410}, DEPRECATED),
    ({"hash": "wrong"}, b"downloaded file hash mismatch"),
    ({"hash": "missing"}, b"downloaded file hash mismatch"),
    ({"query_body": "{}"}, b"update response is missing version/artifact data"),
])
def test_service_failures_roll_back(fennik, served, service_env, parent, control, message):
    served.control(**control)
    with unchanged(parent):
        r = install(fennik, without_retries(service_env), parent / "a" / "velqor",
                    "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, OUTPUT_PREFIX + b"Downloading package ...", fatal(message))


def test_a_cut_body_rolls_back(fennik, served, service_env, parent, product):
    served.control(download_mode="cut")
    with unchanged(parent):
        r = install(fennik, without_retries(service_env), parent / "velqor", "--no-tracking")
    remaining = len(product[1]) - len(product[1]) // 2
    assert (r.returncode, r.stderr) == (1, fatal(
        b"failed to connect to cloud (6): transfer closed with %d bytes remaining to read"
        % remaining))


def test_a_package_signed_with_another_key_is_refused(fennik, pack, service, service_env,
                                                      parent, product, tmp_path):
    other_key = tmp_path / "other.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(other_key)],
                   check=True)
    service.add_package(make_package(pack, product[0], tmp_path / "forged", other_key))
    with unchanged(parent):
        r = install(fennik, service_env, parent / "velqor", "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, OUTPUT_PREFIX + DOWNLOADED + b"Unpacking package ...", fatal(b"verification failed"))


def test_an_empty_directory_is_emptied_again_but_kept(fennik, clean_env, parent, product,
                                                      tmp_path):
    target = parent / "empty"
    target.mkdir(mode=0o700)
    cache_file = tmp_path / "damaged.cache"
    cache_file.write_bytes(product[1][:-1] + bytes([product[1][-1] ^ 1]))
    with unchanged(parent):
        r = install(fennik, clean_env, target, "--from-cache", str(cache_file))
    assert r.stderr == fatal(b"verification failed")


def test_refusals_touch_nothing(fennik, clean_env, parent):
    with unchanged(parent):
        r = install(fennik, clean_env, parent / "keep", "--no-tracking")
        assert (r.returncode, r.stdout, r.stderr) == (1, OUTPUT_PREFIX, fatal(
            b"Installation path '%s' already exists. Please install to a new location.\n"
            % str(parent / "keep").encode()))
        r = install(fennik, clean_env, "  \t ", "--no-tracking")
        assert r.stderr == fatal(b"Installation path should not be empty string.\n")
        r = install(fennik, clean_env, parent / "keep" / "file" / "velqor", "--no-tracking")
        assert r.stderr == fatal(b"Failed to create directory %s: Not a directory"
                                 % str(parent / "keep" / "file" / "velqor").encode())


@pytest.fixture
def small_filesystem(tmp_path):
    """A 2 MiB tmpfs that the test mounts (needs the right to mount)."""
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    with tmpfs(mount_point, "size=2m"):
        yield mount_point


@pytest.fixture(scope="module")
def large_product(tmp_path_factory, pack):
    """A package of 3 MiB of random bytes: more than the small file system holds."""
    root = tmp_path_factory.mktemp("large")
    make_tree(root / "tree", {"lib/big": (os.urandom(3 << 20), 0o644)})
    return make_package(pack, root / "tree", root / "package")


def test_a_full_file_system_during_download_rolls_back(fennik, service, service_env,
                                                       large_product, small_filesystem):
    service.add_package(large_product)
    with unchanged(small_filesystem):
        r = install(fennik, service_env, small_filesystem / "velqor", "--no-tracking")
    package = small_filesystem / "velqor" / ".velqor-work" / "package"
    assert (r.returncode, r.stderr) == (1, fatal(
        b"downloader failed to write to local file %s" % str(package).encode()))


def test_a_full_file_system_during_unpacking_rolls_back(fennik, clean_env, large_product,
                                                        small_filesystem, tmp_path):
    cache_file = tmp_path / "large.cache"
    cache_file.write_bytes(large_product)
    with unchanged(small_filesystem):
        r = install(fennik, clean_env, small_filesystem / "velqor", "--from-cache",
                    str(cache_file))
    assert (r.returncode, r.stderr) == (
        1, fatal(b"failed writing: No space left on device: iostream error"))


# Interruption -------------------------------------------------------------

@pytest.fixture(scope="module")
def slow_product(tmp_path_factory, pack):
    """A package that takes a while to unpack: a sparse 1 GiB file of zeros."""
    root = tmp_path_factory.mktemp("slow")
    (root / "tree").mkdir()
    with open(root / "tree" / "zeros", "wb") as f:
        f.truncate(1 << 30)
    make_package(pack, root / "tree", root / "package", level="1")
    return root / "package"


def interrupt_when(process, marker, signal_number, timeout=60):
    """Sends the signal once `marker` appeared on the process's standard
    output; returns (status, stdout, stderr)."""
    output = read_until(process, marker, timeout)
    process.send_signal(signal_number)
    rest, stderr = process.communicate(timeout=60)
    return process.returncode, output + rest, stderr


@pytest.mark.parametrize("signal_number, name", [(signal.SIGINT, b"SIGINT"),
                                                 (signal.SIGTERM, b"SIGTERM")])
def test_interrupted_download_rolls_back(fennik, served, service_env, parent, signal_number,
                                         name):
    served.control(download_mode="stall")
    with unchanged(parent):
        process = subprocess.Popen([fennik, "install", str(parent / "velqor")],
                                   env=service_env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The bar has been drawn once the transfer runs.
        status, stdout, stderr = interrupt_when(process, b"\rDownloading [", signal_number)
    assert (status, stderr) == (1, fatal(b"interrupted by " + name))
    assert stdout.endswith(SHOW_CURSOR)


@pytest.mark.parametrize("signal_number, name", [(signal.SIGINT, b"SIGINT"),
                                                 (signal.SIGTERM, b"SIGTERM"),
                                                 (signal.SIGHUP, b"SIGHUP")])
def test_interrupted_unpacking_rolls_back(fennik, clean_env, parent, slow_product,
                                          signal_number, name):
    with unchanged(parent):
        process = subprocess.Popen([fennik, "install", str(parent / "velqor"), "--from-cache",
                                    str(slow_product)], env=clean_env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        status, stdout, stderr = interrupt_when(process, b"Unpacking package ...",
                                                signal_number)
    assert (status, stdout, stderr) == (1, OUTPUT_PREFIX + b"Unpacking package ...",
                                        fatal(b"interrupted by " + name))

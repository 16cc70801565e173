"""Faults injected end to end: a service that dies mid-transfer, broken
proxies, read-only and exhausted file systems, a package changed after its
download was checked, and damaged cache files. The real binary runs against
real peers; after every failure the parent of the installation is exactly
as it was before."""
import base64
import errno
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest

from support.binaries import OUTPUT_PREFIX, binary, run
from support.installs import DOWNLOADED, UNPACKED, expected_tree, fatal, install, \
    make_package, mounted, read_only, tmpfs, unchanged, with_umask_022
from support.packages import build_signs_with_development_key, make_tree, snapshot
from support.ports import free_port
from support.proxy import broken_proxy
from support.service import without_retries
from support.waits import read_until, wait_for

pytestmark = pytest.mark.skipif(not build_signs_with_development_key(),
                                reason="this build checks packages with another key")

DOWNLOADING = b"Downloading package ..."
UNPACKING = b"Unpacking package ..."


def other_signing_key(directory):
    key = directory / "other-signing-key.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(key)],
                   check=True)
    return key


# The service dies mid-transfer ------------------------------------------------

def run_into_the_stall(args, env, sent_file, act):
    """Runs fennik while the service stalls (as its control says, writing
    `sent_file` once it has handed part of the package to the system); then
    calls act(process). Returns (status, stdout, stderr)."""
    process = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=with_umask_022)
    try:
        wait_for("the service to reach its stall", sent_file.exists, process=process)
        act(process)
        stdout, stderr = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode, stdout, stderr


def run_until_the_service_dies(service, args, env, sent_file):
    """Runs fennik; once the service has handed part of the package to the
    system and stalls, kills the service with SIGKILL. Returns (status,
    stdout, stderr, bytes the service sent)."""
    def kill_the_service(_):
        service.process.kill()
        service.process.wait()

    status, stdout, stderr = run_into_the_stall(args, env, sent_file, kill_the_service)
    return status, stdout, stderr, int(sent_file.read_text())


def died_message(mode, package_size, sent):
    # With a length, libcurl knows the body is short. Without one the end of
    # the connection looks like the end of the body, and only the digest
    # tells the part from the package.
    if mode == "stall":
        return (b"failed to connect to cloud (6): transfer closed with %d bytes remaining to "
                b"read" % (package_size - sent))
    return b"downloaded file hash mismatch"


@pytest.mark.parametrize("mode", ["stall", "stall_no_length"])
def test_an_install_rolls_back_when_the_service_dies(fennik, served, service_env, parent,
                                                     product, tmp_path, mode):
    sent_file = tmp_path / "sent"
    served.control(download_mode=mode, sent_file=str(sent_file))
    with unchanged(parent):
        status, stdout, stderr, sent = run_until_the_service_dies(
            served, [fennik, "install", str(parent / "a" / "velqor"), "--no-tracking"],
            without_retries(service_env), sent_file)
    assert 0 < sent < len(product[1])
    assert (status, stdout, stderr) == (1, OUTPUT_PREFIX + DOWNLOADING,
                                        fatal(died_message(mode, len(product[1]), sent)))


@pytest.mark.parametrize("mode", ["stall", "stall_no_length"])
def test_a_cache_download_keeps_its_part_when_the_service_dies(fennik, served, service_env,
                                                               product, tmp_path, mode):
    sent_file = tmp_path / "sent"
    served.control(download_mode=mode, sent_file=str(sent_file))
    target = tmp_path / "cache" / "velqor.cache"
    status, stdout, stderr, sent = run_until_the_service_dies(
        served, [fennik, "cache", str(target), "--no-tracking"], without_retries(service_env),
        sent_file)
    assert (status, stdout, stderr) == (1, OUTPUT_PREFIX + DOWNLOADING,
                                        fatal(died_message(mode, len(product[1]), sent)))
    partial = target.parent / ".velqor.cache.fennik-partial"
    if mode == "stall":
        # A cut that is known as such stays beside the file, for a later run
        # to resume.
        assert partial.read_bytes() == product[1][:sent]
    else:
        # Without a length the part looked whole and failed the digest.
        assert os.listdir(target.parent) == []
    assert not target.exists()


# Broken proxies ------------------------------------------------------------------

PROXY_USER = "agent"
PROXY_PASSWORD = "hunter2-proxy"


@pytest.mark.parametrize("reply, message", [
    # Nothing listens: the time libcurl took is the one part that varies.
    ("refused", rb"failed to connect to cloud \(1\): Failed to connect to 127\.0\.0\.1 port "
                rb"(?P<port>\d+) after \d+ ms: Couldn't connect to server"),
    (None, re.escape(b"failed to connect to cloud (6): Proxy CONNECT aborted")),
    (b"\x00\x01garbage\r\n\r\n",
     re.escape(b"failed to connect to cloud (6): CONNECT tunnel failed, response 0")),
    (b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n",
     re.escape(b"failed to connect to cloud (6): CONNECT tunnel failed, response 502")),
], ids=["refused", "dropped", "garbage", "bad-gateway"])
def test_a_broken_proxy_rolls_back_and_keeps_its_credentials_secret(fennik, served,
                                                                    service_env, parent,
                                                                    reply, message):
    proxy = None if reply == "refused" else broken_proxy(reply)
    port = free_port() if proxy is None else proxy.port
    try:
        with unchanged(parent):
            r = install(fennik, without_retries(service_env), parent / "velqor",
                        "--proxy-server", "127.0.0.1",
                        "--proxy-port", str(port), "--proxy-user", PROXY_USER,
                        "--proxy-password", PROXY_PASSWORD, "--no-tracking")
    finally:
        if proxy:
            proxy.stop()
    assert (r.returncode, r.stdout) == (1, OUTPUT_PREFIX + DOWNLOADING)
    matched = re.fullmatch(b"Fatal error: " + message + b"\n", r.stderr)
    assert matched, r.stderr
    if proxy is None:
        assert int(matched["port"]) == port
    else:
        # The proxy was asked for the tunnel, and only it got its credentials.
        credentials = base64.b64encode(f"{PROXY_USER}:{PROXY_PASSWORD}".encode())
        assert proxy.requests[0].startswith(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n" % served.port)
        assert b"\r\nProxy-Authorization: Basic %s\r\n" % credentials in proxy.requests[0]
        # The service's account is not the proxy's business.
        assert b"\r\nAuthorization:" not in proxy.requests[0]
    for secret in (PROXY_PASSWORD, "s3cret"):
        assert secret.encode() not in r.stdout + r.stderr
    assert served.requests() == []


# Read-only and exhausted file systems --------------------------------------

@pytest.mark.parametrize("command, target, message", [
    ("install", "a/velqor", b"Failed to create directory {parent}/a/velqor: "
                            b"Read-only file system"),
    ("cache", "a/velqor.cache", b"Failed to create directory {parent}/a: Read-only file system"),
    ("cache", "velqor.cache", b"{parent}/.velqor.cache.fennik-partial: Read-only file system"),
], ids=["install", "cache-in-a-new-directory", "cache"])
def test_a_read_only_parent_changes_nothing(fennik, served, service_env, parent, command,
                                            target, message):
    with read_only(parent), unchanged(parent):
        r = run([fennik, command, str(parent / target), "--no-tracking"], env=service_env,
                preexec_fn=with_umask_022)
    # The install fails before it asks the service; the cache command after.
    stdout = OUTPUT_PREFIX + (DOWNLOADING if command == "cache" else b"")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, stdout, fatal(message.replace(b"{parent}", str(parent).encode())))


def test_a_read_only_empty_destination_fails_and_stays(fennik, served, service_env, parent):
    destination = parent / "empty"
    destination.mkdir()
    # Not writable by others: a tmpfs root is 1777 unless told otherwise.
    with mounted(destination, "-t", "tmpfs", "-o", "ro,size=64k,mode=0755", "tmpfs"):
        with unchanged(parent):
            r = install(fennik, service_env, destination, "--no-tracking")
        assert os.path.ismount(destination)
    assert (r.returncode, r.stdout, r.stderr) == (1, OUTPUT_PREFIX, fatal(
        b"Failed to create directory %s/.velqor-work: Read-only file system"
        % str(destination).encode()))
    assert served.requests() == []


@pytest.mark.parametrize("inodes, location, message", [
    # The container is made, its journal is not: the container goes too.
    (2, "a/b/velqor", b"Failed to create directory {mount}/a/b/velqor: No space left on device"),
    # The container, its journal and tree, and the location in it.
    (5, "velqor", b"Failed to create directory {mount}/velqor/.velqor-work: No space left on "
                  b"device"),
    (6, "velqor", b"{mount}/velqor/config.info: No space left on device"),
], ids=["location", "work-directory", "config-info"])
def test_running_out_of_inodes_leaves_nothing(fennik, served, service_env, tmp_path, inodes,
                                              location, message):
    mount_point = tmp_path / "few-inodes"
    mount_point.mkdir()
    # The root takes one of the inodes.
    with tmpfs(mount_point, f"size=1m,nr_inodes={inodes}"), unchanged(mount_point):
        r = install(fennik, service_env, mount_point / location, "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, OUTPUT_PREFIX, fatal(message.replace(b"{mount}", str(mount_point).encode())))
    assert served.requests() == []


def fill(directory):
    """Writes a file into `directory` until its file system is full."""
    with open(directory / "filler", "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\xff" * 4096)
        except OSError as e:
            assert e.errno == errno.ENOSPC


def test_a_full_file_system_fails_before_the_download_and_rolls_back(fennik, served,
                                                                      service_env, tmp_path):
    mount_point = tmp_path / "full"
    mount_point.mkdir()
    with tmpfs(mount_point, "size=64k"):
        fill(mount_point)
        with unchanged(mount_point):
            r = install(fennik, service_env, mount_point / "velqor", "--no-tracking")
    # Where the journal that starts the private build cannot be written.
    assert (r.returncode, r.stdout, r.stderr) == (1, OUTPUT_PREFIX, fatal(
        b"Failed to create directory %s/velqor: No space left on device"
        % str(mount_point).encode()))
    assert served.requests() == []


@pytest.mark.parametrize("update_size, message", [
    # The release announced the size: the body stops one block past it.
    ("correct", b"download exceeds the announced size of {size} bytes"),
    # No size at all: the full file system ends it.
    ("missing", b"downloader failed to write to local file {mount}/velqor/.velqor-work/package"),
], ids=["announced-size", "unknown-size"])
def test_an_endless_download_rolls_the_install_back(fennik, served, service_env, product,
                                                    tmp_path, update_size, message):
    served.control(download_mode="endless", update_size=update_size)
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    with tmpfs(mount_point, "size=4m"), unchanged(mount_point):
        r = install(fennik, service_env, mount_point / "velqor", "--no-tracking")
    message = message.replace(b"{size}", b"%d" % len(product[1])).replace(
        b"{mount}", str(mount_point).encode())
    assert (r.returncode, r.stdout, r.stderr) == (1, OUTPUT_PREFIX + DOWNLOADING, fatal(message))


@pytest.mark.parametrize("announced", [
    "{size} + 300 MiB", "9223372036854775807", "9223372036854775808", "18446744073709551616",
], ids=["300-mib-more", "2^63-1", "2^63", "2^64"])
def test_a_download_announced_larger_than_the_release_rolls_back(fennik, served, service_env,
                                                                 parent, product, announced):
    size = len(product[1])
    served.control(announced_length=announced.replace("{size} + 300 MiB", str(size + (300 << 20))))
    with unchanged(parent):
        r = install(fennik, service_env, parent / "velqor", "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, OUTPUT_PREFIX + DOWNLOADING,
        fatal(b"download exceeds the announced size of %d bytes" % size))


# A worker thread that cannot start -------------------------------------------

NOBODY = 65534


def as_nobody_without_threads():
    """Runs as another user that may have no further process or thread, so
    that every thread fennik starts fails (the superuser is exempt)."""
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)
    resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))
    os.umask(0o022)


@pytest.fixture
def nobody_home(tmp_path):
    """A directory of that user's own, where it can reach it (pytest's own
    directories are private)."""
    if os.geteuid() != 0:
        pytest.skip("needs root to act as a second user")
    base = Path(tempfile.mkdtemp(prefix="fennik-e2e-", dir="/tmp"))
    base.chmod(0o755)
    home = base / "home"
    home.mkdir()
    os.chown(home, NOBODY, NOBODY)
    yield home
    shutil.rmtree(base, ignore_errors=True)


@pytest.mark.parametrize("command, output, message", [
    (["install", "{home}/velqor", "--from-cache", "{base}/package"], UNPACKING,
     b"Failed to start a worker thread"),
    (["install", "{home}/velqor"], DOWNLOADING, b"Failed to start the download worker"),
    (["cache", "{home}/velqor.pkg"], DOWNLOADING, b"Failed to start the download worker"),
], ids=["unpacking", "install-download", "cache-download"])
def test_a_worker_thread_that_cannot_start_fails_cleanly(fennik, served, service_env, product,
                                                         nobody_home, command, output, message):
    base = nobody_home.parent
    (base / "package").write_bytes(product[1])
    (base / "package").chmod(0o644)
    env = dict(service_env)
    env["FENNIK_CA_BUNDLE"] = str(shutil.copy(service_env["FENNIK_CA_BUNDLE"], base / "ca.pem"))
    # The leak check at the exit of a sanitized build needs a thread too.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    args = [a.replace("{home}", str(nobody_home)).replace("{base}", str(base)) for a in command]
    r = run([fennik, *args, "--no-tracking"], env=env, preexec_fn=as_nobody_without_threads)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, output, fatal(message + b": Resource temporarily unavailable"))
    assert os.listdir(nobody_home) == []


# Standard output whose reader has gone --------------------------------------

def run_into_a_closed_pipe(args, env):
    """Runs args with standard output on a pipe whose reader has gone (as
    in `fennik ... | head -c 0`); returns (status, stderr)."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=write_end,
                              stderr=subprocess.PIPE, timeout=120, preexec_fn=with_umask_022)
    finally:
        os.close(write_end)
    return done.returncode, done.stderr


@pytest.mark.parametrize("options", [["--no-tracking"], [], ["--from-cache", "{cache}"]],
                         ids=["download", "download-with-bar", "cache-file"])
def test_an_install_whose_output_reader_has_gone_rolls_back(fennik, served, service_env,
                                                            parent, product, tmp_path,
                                                            options):
    cache_file = tmp_path / "velqor.cache"
    cache_file.write_bytes(product[1])
    options = [option.replace("{cache}", str(cache_file)) for option in options]
    with unchanged(parent):
        status, stderr = run_into_a_closed_pipe(
            [fennik, "install", str(parent / "velqor"), *options], service_env)
    assert (status, stderr) == (1, fatal(b"interrupted by SIGPIPE"))


def test_a_cache_download_whose_output_reader_has_gone_is_interrupted(fennik, served,
                                                                      service_env, product,
                                                                      tmp_path):
    # What the cache command prints comes while its transfer blocks SIGPIPE;
    # the SIGPIPE that the write raises still ends the run, and FILE is not
    # made. Whatever arrived stays in the partial for a later run.
    target = tmp_path / "velqor.cache"
    status, stderr = run_into_a_closed_pipe([fennik, "cache", str(target)], service_env)
    assert (status, stderr) == (1, fatal(b"interrupted by SIGPIPE"))
    assert not target.exists()
    partial = tmp_path / ".velqor.cache.fennik-partial"
    assert not partial.exists() or product[1].startswith(partial.read_bytes())


def stalled_run(service, args, env, sent_file, act, **control):
    """As run_into_the_stall, with the service told to stall half way (or
    as `control` says)."""
    service.control(download_mode="stall", sent_file=str(sent_file), **control)
    return run_into_the_stall(args, env, sent_file, act)


@pytest.mark.parametrize("options", [["--no-tracking"], []], ids=["quiet", "with-bar"])
def test_a_sigpipe_from_another_process_ends_a_download_and_rolls_back(fennik, served,
                                                                       service_env, parent,
                                                                       tmp_path, options):
    with unchanged(parent):
        status, _, stderr = stalled_run(
            served, [fennik, "install", str(parent / "velqor"), *options], service_env,
            tmp_path / "sent", lambda process: process.send_signal(signal.SIGPIPE))
    assert (status, stderr) == (1, fatal(b"interrupted by SIGPIPE"))


def test_a_sigpipe_from_another_process_ends_a_cache_download_and_keeps_its_part(
        fennik, served, service_env, product, tmp_path):
    target = tmp_path / "velqor.cache"
    target.write_bytes(b"an earlier cache file\n")

    # The least count of bytes that the bar, rounding down, draws as 50 %.
    half = (len(product[1]) + 1) // 2

    def once_the_half_has_arrived(process):
        read_until(process, b"] 50% [")
        process.send_signal(signal.SIGPIPE)

    status, _, stderr = stalled_run(served, [fennik, "cache", str(target)], service_env,
                                    tmp_path / "sent", once_the_half_has_arrived, cut_at=half)
    assert (status, stderr) == (1, fatal(b"interrupted by SIGPIPE"))
    assert target.read_bytes() == b"an earlier cache file\n"
    assert (tmp_path / ".velqor.cache.fennik-partial").read_bytes() == product[1][:half]


def test_a_cache_download_into_a_pipe_whose_reader_leaves_is_interrupted(fennik, served,
                                                                         service_env, product,
                                                                         tmp_path):
    # As `fennik cache FILE | head -c 1`: the reader takes the first byte and
    # goes; the next redraw of the bar hits the closed pipe.
    served.control(download_mode="stall", sent_file=str(tmp_path / "sent"))
    target = tmp_path / "velqor.cache"
    fennik_process = subprocess.Popen([fennik, "cache", str(target)], env=service_env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, preexec_fn=with_umask_022)
    head = subprocess.Popen(["head", "-c", "1"], stdin=fennik_process.stdout,
                            stdout=subprocess.DEVNULL)
    fennik_process.stdout.close()
    try:
        assert head.wait(timeout=30) == 0
        stderr = fennik_process.stderr.read()
        status = fennik_process.wait(timeout=30)
    finally:
        if fennik_process.poll() is None:
            fennik_process.kill()
            fennik_process.wait()
        fennik_process.stderr.close()
    assert (status, stderr) == (1, fatal(b"interrupted by SIGPIPE"))
    assert not target.exists()
    kept = (tmp_path / ".velqor.cache.fennik-partial").read_bytes()
    assert kept and product[1].startswith(kept)


# A package changed between its download and unpacking ----------------------

def forged(pack, product, directory):
    return make_package(pack, product[0], directory / "forged", other_signing_key(directory))


def payload_flipped(pack, product, directory):
    return flip(100)(product[1], 8)


def cut_in_half(pack, product, directory):
    return product[1][:len(product[1]) // 2]


def swapping(env, replacement):
    """`env` with the shim that puts `replacement` in place of the
    downloaded package when unpacking opens it."""
    return dict(env, LD_PRELOAD=binary("package swap shim", "FENNIK_PACKAGE_SWAP_SHIM"),
                FENNIK_TEST_PACKAGE_REPLACEMENT=str(replacement))


@pytest.mark.parametrize("replacement", [forged, payload_flipped, cut_in_half],
                         ids=lambda f: f.__name__)
def test_a_package_changed_after_its_download_is_refused(fennik, pack, served, service_env,
                                                         parent, product, tmp_path,
                                                         replacement):
    swapped = tmp_path / "replacement"
    swapped.write_bytes(replacement(pack, product, tmp_path))
    with unchanged(parent):
        r = install(fennik, swapping(service_env, swapped), parent / "velqor", "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, OUTPUT_PREFIX + DOWNLOADED + UNPACKING, fatal(b"verification failed"))


def test_a_signed_release_swapped_in_after_the_download_is_refused_too(
        fennik, pack, served, service_env, parent, tmp_path):
    # The signature is checked against the digest taken while the package
    # downloaded, so even a release that the vendor signed is refused when
    # it is not the one downloaded; without the swap the same install
    # succeeds, so this also shows that the tests above really unpack the
    # replacement.
    other_files = {"bin/other": (b"another release\n", 0o755)}
    make_tree(tmp_path / "other", other_files)
    swapped = tmp_path / "replacement"
    make_package(pack, tmp_path / "other", swapped)
    with unchanged(parent):
        r = install(fennik, swapping(service_env, swapped), parent / "velqor", "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, OUTPUT_PREFIX + DOWNLOADED + UNPACKING, fatal(b"verification failed"))
    r = install(fennik, service_env, parent / "velqor", "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (0, OUTPUT_PREFIX + DOWNLOADED + UNPACKED, b"")


# Damaged cache files --------------------------------------------------------

@pytest.fixture(scope="module")
def packages_by_layout(pack, product, tmp_path_factory):
    """The product's package in both archive layouts, with their header sizes."""
    platform = make_package(pack, product[0], tmp_path_factory.mktemp("platform") / "package",
                            layout="platform")
    return {"base": (product[1], 8), "platform": (platform, 16)}


def cut(length):
    """Keeps the first `length` bytes; a float is a share of the whole."""
    def damage(data, header):
        return data[:int(len(data) * length) if isinstance(length, float) else length]
    return damage


def cut_after_header(extra):
    return lambda data, header: data[:header + extra]


def flip(offset):
    """Flips the lowest bit of the byte at `offset`: negative counts from the
    end, a float is a share of the whole."""
    def damage(data, header):
        at = int(len(data) * offset) if isinstance(offset, float) else offset % len(data)
        return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]
    return damage


BAD_READ = b"bad read: iostream error"
BAD_OFFSET = b"bad offset"
REFUSED = b"verification failed"


@pytest.mark.parametrize("layout, damage, message", [
    pytest.param("base", cut(0), BAD_READ, id="empty"),
    pytest.param("base", cut(7), BAD_READ, id="7-bytes"),
    pytest.param("base", cut(8), BAD_OFFSET, id="magic-only"),
    pytest.param("platform", cut(8), BAD_READ, id="magic-without-platform"),
    pytest.param("platform", cut(15), BAD_READ, id="platform-cut"),
    pytest.param("base", cut_after_header(63), BAD_OFFSET, id="header+63"),
    pytest.param("platform", cut_after_header(63), BAD_OFFSET, id="platform-header+63"),
    pytest.param("base", cut_after_header(64), REFUSED, id="header+64"),
    pytest.param("base", cut(0.5), REFUSED, id="mid-payload"),
    pytest.param("base", cut(-1), REFUSED, id="trailer-cut"),
    pytest.param("base", lambda data, header: data + b"\0", REFUSED, id="byte-appended"),
    pytest.param("base", flip(7), b"bad velqor update archive format", id="flipped-magic"),
    pytest.param("platform", flip(15), b"bad velqor update archive platform",
                 id="flipped-platform"),
    pytest.param("base", flip(8), REFUSED, id="flipped-first-payload-byte"),
    pytest.param("platform", flip(16), REFUSED, id="flipped-first-platform-payload-byte"),
    pytest.param("base", flip(0.5), REFUSED, id="flipped-mid-payload"),
    pytest.param("base", flip(-65), REFUSED, id="flipped-last-payload-byte"),
    pytest.param("base", flip(-64), REFUSED, id="flipped-first-trailer-byte"),
    pytest.param("base", flip(-1), REFUSED, id="flipped-last-trailer-byte"),
])
def test_a_damaged_cache_file_is_refused(fennik, clean_env, parent, packages_by_layout,
                                         tmp_path, layout, damage, message):
    data, header = packages_by_layout[layout]
    cache_file = tmp_path / "damaged.cache"
    cache_file.write_bytes(damage(data, header))
    with unchanged(parent):
        r = install(fennik, clean_env, parent / "velqor", "--from-cache", str(cache_file))
    assert (r.returncode, r.stdout, r.stderr) == (1, OUTPUT_PREFIX + UNPACKING, fatal(message))


@pytest.mark.parametrize("make", [os.mkdir, os.mkfifo], ids=["directory", "fifo"])
def test_a_cache_path_that_is_no_regular_file_is_refused(fennik, clean_env, parent, tmp_path,
                                                         make):
    # A FIFO without a writer must not hold the install at open.
    cache_path = tmp_path / "not-a-file"
    make(cache_path)
    with unchanged(parent):
        r = run([fennik, "install", str(parent / "velqor"), "--from-cache", str(cache_path)],
                env=clean_env, timeout=30)
    assert (r.returncode, r.stdout, r.stderr) == (1, OUTPUT_PREFIX + UNPACKING, fatal(BAD_READ))

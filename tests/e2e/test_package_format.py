"""The archive format, shown independently of our own writer: a package assembled
with zstd, openssl and a few lines of Python unpacks to exactly the expected files."""
import os
import subprocess

import pytest

from support.binaries import binary, run
from support.packages import (DEVELOPMENT_KEY, PLATFORM_ID, build_signs_with_development_key,
                              entry_stream, snapshot)

pytestmark = pytest.mark.skipif(not build_signs_with_development_key(),
                                reason="this build does not trust the development signing key")


def tool(args, data):
    return subprocess.run(args, input=data, check=True, stdout=subprocess.PIPE).stdout


def sign(digest, key, directory):
    """Ed25519 over the digest bytes (pkeyutl signs raw input only from a file)."""
    digest_file = directory / "digest"
    digest_file.write_bytes(digest)
    signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", str(key),
                                "-in", str(digest_file)], check=True, stdout=subprocess.PIPE).stdout
    assert len(signature) == 64
    return signature


def standard_tools_package(entries, package_key_hex, directory):
    plain = entry_stream(entries)
    compressed = tool(["zstd", "-3", "-q", "-c"], plain)
    payload = tool(["openssl", "enc", "-rc4", "-K", package_key_hex, "-nosalt",
                    "-provider", "legacy", "-provider", "default"], compressed)
    digest = tool(["openssl", "dgst", "-sha512", "-binary"], payload)
    signature = sign(digest, DEVELOPMENT_KEY, directory)
    return b"kvupdat3" + PLATFORM_ID.to_bytes(8, "little") + payload + signature


def test_a_package_made_with_standard_tools_unpacks_byte_for_byte(tmp_path):
    package_key = os.environ["FENNIK_TEST_PACKAGE_KEY"]
    if len(package_key) != 32:
        pytest.skip("openssl enc pads RC4 keys to 16 bytes; this build's package key is not 16")
    big = os.urandom(300_000)
    entries = [
        ("bin/velqor", big, 0o755, 0),
        ("velqor.update/share/readme.txt", b"read me\n", 0o644, 0),
        ("lib/libv.so.1", b"\x7fELF...", 0o640, 0),
        ("lib/libv.so", b"libv.so.1", 0, 1),
        ("/etc/velqor.conf", b"", 0o600, 0),
    ]
    package = tmp_path / "package"
    package.write_bytes(standard_tools_package(entries, package_key, tmp_path))
    destination = tmp_path / "dest"

    result = run([binary("fennik-unpack", "FENNIK_UNPACK_BIN"), str(package), str(destination)])

    assert (result.returncode, result.stderr) == (0, b"")
    assert snapshot(destination) == {
        "bin": ("dir",),
        "bin/velqor": ("file", big, 0o755),
        "velqor": ("dir",),
        "velqor/share": ("dir",),
        "velqor/share/readme.txt": ("file", b"read me\n", 0o644),
        "lib": ("dir",),
        "lib/libv.so.1": ("file", b"\x7fELF...", 0o640),
        "lib/libv.so": ("link", "libv.so.1"),
        "etc": ("dir",),
        "etc/velqor.conf": ("file", b"", 0o600),
    }


def test_a_package_signed_with_another_key_creates_nothing(tmp_path):
    other_key = tmp_path / "other.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(other_key)],
                   check=True)
    payload = b"\x00" * 32
    digest = tool(["openssl", "dgst", "-sha512", "-binary"], payload)
    signature = sign(digest, other_key, tmp_path)
    package = tmp_path / "package"
    package.write_bytes(b"kvupdate" + payload + signature)
    destination = tmp_path / "dest"

    result = run([binary("fennik-unpack", "FENNIK_UNPACK_BIN"), str(package), str(destination)])

    assert (result.returncode, result.stderr) == (1, b"Fatal error: verification failed\n")
    assert not destination.exists()

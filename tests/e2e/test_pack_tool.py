"""fennik-pack: what it packs unpacks to the same tree, and the same tree always
gives the same bytes."""
import os
import subprocess

import pytest

from support.binaries import binary, run
from support.packages import (DEVELOPMENT_KEY, build_signs_with_development_key,
                              development_key_public_hex, make_tree, snapshot)

HELP = (
    b"Usage: fennik-pack [options] --signing-key PEM SOURCE_DIRECTORY OUTPUT_FILE\n"
    b"Builds a signed update archive of the regular files and symbolic links\n"
    b"below SOURCE_DIRECTORY (names relative to it, modes kept).\n"
    b"\n"
    b"Options:\n"
    b"  -h [ --help ]      Print this help and exit.\n"
    b"  --signing-key PEM  Ed25519 private key (PEM, as made by `openssl genpkey \n"
    b"                     -algorithm ed25519`) that signs the archive. Required.\n"
    b"  --layout NAME      Archive layout: base (default) or platform.\n"
    b"  --rc4-key HEX      RC4 key in hex. Default: the built-in archive key for the \n"
    b"                     base layout, the package key for the platform layout.\n"
    b"  --level N          zstd level, 1 to 19 (default 3).\n"
    b"  --print-public-key Print the raw public key of --signing-key as 64 hex digits \n"
    b"                     and exit.\n"
)


@pytest.fixture(scope="module")
def pack():
    return binary("fennik-pack", "FENNIK_PACK_BIN")


@pytest.fixture(scope="module")
def unpack():
    return binary("fennik-unpack", "FENNIK_UNPACK_BIN")


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    make_tree(root, {
        "bin/velqor": (os.urandom(200_000), 0o755),
        "lib/libv.so.1": (b"library", 0o640),
        "share/doc/empty": (b"", 0o600),
        "top.txt": (b"text\n", 0o644),
    }, links={"lib/libv.so": "libv.so.1", "share/abs": "/usr/share"})
    os.makedirs(root / "share" / "empty-directory")
    return root


def test_help_is_printed_exactly(pack):
    result = run([pack, "--help"])
    assert (result.returncode, result.stdout, result.stderr) == (0, HELP, b"")


def test_print_public_key_gives_the_raw_key(pack):
    result = run([pack, "--signing-key", DEVELOPMENT_KEY, "--print-public-key"])
    assert result.stdout == development_key_public_hex().encode() + b"\n"


@pytest.mark.skipif(not build_signs_with_development_key(),
                    reason="this build does not trust the development signing key")
@pytest.mark.parametrize("layout", ["base", "platform"])
def test_a_packed_tree_unpacks_to_the_same_files_and_links(pack, unpack, tree, tmp_path, layout):
    package = tmp_path / "package"
    packed = run([pack, "--signing-key", DEVELOPMENT_KEY, "--layout", layout, str(tree),
                  str(package)])
    assert (packed.returncode, packed.stderr) == (0, b"")
    magic = b"kvupdat3" if layout == "platform" else b"kvupdate"
    assert package.read_bytes()[:8] == magic

    destination = tmp_path / "dest"
    unpacked = run([unpack, str(package), str(destination)])
    assert (unpacked.returncode, unpacked.stderr) == (0, b"")

    expected = snapshot(tree)
    # Directories are not entries: only parents of files come back, with 0770.
    del expected["share/empty-directory"]
    assert snapshot(destination) == expected
    assert sorted(os.listdir(tmp_path)) == ["dest", "package", "tree"]


def test_the_same_tree_gives_the_same_bytes(pack, tree, tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    assert run([pack, "--signing-key", DEVELOPMENT_KEY, str(tree), str(first)]).returncode == 0
    os.utime(tree / "top.txt", (0, 0))
    assert run([pack, "--signing-key", DEVELOPMENT_KEY, str(tree), str(second)]).returncode == 0
    assert first.read_bytes() == second.read_bytes()


def test_failures_leave_no_output(pack, tree, tmp_path):
    os.mkfifo(tree / "pipe")
    output = tmp_path / "package"
    cases = [
        ([str(tree), str(output)], b"Fatal error: --signing-key is required\n"),
        (["--signing-key", DEVELOPMENT_KEY, str(tree), str(output)],
         f"Fatal error: {tree}/pipe is neither a regular file nor a symbolic link\n".encode()),
        (["--signing-key", DEVELOPMENT_KEY, "--layout", "other", str(tree), str(output)],
         b"Fatal error: unknown layout 'other' (base or platform)\n"),
    ]
    for arguments, message in cases:
        result = run([pack] + arguments)
        assert (result.returncode, result.stderr) == (1, message)
        assert sorted(os.listdir(tmp_path)) == ["tree"]

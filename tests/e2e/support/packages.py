"""Building update archives and directory trees for the package tests."""
import os
import stat
import struct
import subprocess

from support.binaries import SOURCE_DIR

DEVELOPMENT_KEY = os.path.join(SOURCE_DIR, "tests", "fixtures", "keys",
                               "development_signing_key.pem")
PLATFORM_ID = 0x2000000000000002


def development_key_public_hex():
    """The raw public half of the development signing key, in hex."""
    der = subprocess.run(["openssl", "pkey", "-in", DEVELOPMENT_KEY, "-pubout", "-outform", "DER"],
                         check=True, stdout=subprocess.PIPE).stdout
    return der[-32:].hex()


def build_signs_with_development_key():
    return os.environ.get("FENNIK_TEST_PUBLIC_KEY", "").lower() == development_key_public_hex()


def entry_stream(entries):
    """The plain entry stream: (name, content bytes, mode, type) tuples, then the terminator."""
    out = b""
    for name, content, mode, kind in entries:
        encoded = name.encode()
        out += struct.pack("<Q", len(encoded)) + encoded
        out += struct.pack("<QII", len(content), mode, kind) + content
    return out + bytes(24)


def make_tree(root, files, links=()):
    """Creates files ({name: (bytes, mode)}) and links ({name: target}) below root."""
    for name, (content, mode) in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
    for name, target in dict(links).items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)


def snapshot(root):
    """{relative name: ("file", bytes, mode) or ("link", target)} of everything below root;
    directories appear as ("dir",)."""
    result = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                result[relative] = ("link", os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                result[relative] = ("dir",)
            else:
                with open(path, "rb") as f:
                    result[relative] = ("file", f.read(), stat.S_IMODE(info.st_mode))
    return result

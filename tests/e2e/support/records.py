"""Installation records written by the tests, as an install writes them: a
header line and one JSON line per entry below the location (the work
directory and config.info aside), parents first, in their state on disk."""
import hashlib
import json
import os
import stat

import xxhash

RECORD = ".velqor-work/record.jsonl"


def header(package, version="1.2.3", stream=None, installed_at="2027-01-05T05:12:03Z"):
    """The header of an install of `package` (bytes); version None for one
    from a cache file."""
    return {"record": "fennik installation record", "format": 1, "version": version,
            "stream": stream, "package_size": len(package),
            "package_sha256": hashlib.sha256(package).hexdigest(),
            "payload_sha512": hashlib.sha512(b"payload").hexdigest(),
            "installed_at": installed_at, "fennik": "2.6.4.0"}


def _text(entry, key, raw):
    try:
        entry[key] = raw.decode("utf-8")
    except UnicodeDecodeError:
        entry[key + "_hex"] = raw.hex()


def entries(location):
    """The record's entries for what `location` holds now."""
    root = os.fsencode(location)
    result = []

    def visit(directory, prefix):
        for name in sorted(os.listdir(directory)):
            if not prefix and name in (b".velqor-work", b"config.info"):
                continue
            path = os.path.join(directory, name)
            relative = prefix + name
            info = os.lstat(path)
            entry = {}
            _text(entry, "path", relative)
            if stat.S_ISDIR(info.st_mode):
                entry["type"] = "directory"
            elif stat.S_ISLNK(info.st_mode):
                entry["type"] = "symlink"
            else:
                entry["type"] = "file"
            entry.update({"mode": "%04o" % stat.S_IMODE(info.st_mode), "uid": info.st_uid,
                          "gid": info.st_gid})
            if entry["type"] == "file":
                with open(path, "rb") as f:
                    entry["size"] = info.st_size
                    entry["xxh3_128"] = xxhash.xxh3_128_hexdigest(f.read())
            elif entry["type"] == "symlink":
                target = os.readlink(path)
                entry["size"] = len(target)
                _text(entry, "target", target)
            else:
                entry["size"] = 0
            result.append(entry)
            if entry["type"] == "directory":
                visit(path, relative + b"/")

    visit(root, b"")
    return result


def write_record(location, head, lines=None):
    """Writes the record of `location` with the header `head` and `lines`
    (the entries of what it holds now when None); returns its path."""
    path = os.path.join(location, RECORD)
    body = [head] + (entries(location) if lines is None else lines)
    with open(path, "w") as f:
        for line in body:
            f.write(json.dumps(line, separators=(",", ":")) + "\n")
    return path

"""Copies files from /usr into a tree of about TARGET bytes: binaries and
libraries mixed with text (headers, documentation). Bigger targets than
/usr offers repeat the selection under copy-N directories.

With --incompressible the tree holds files of pseudo-random bytes instead
(a fixed seed, so every run makes the same tree): a package of such content
is as large as the content, as a vendor's package of media or of assets
compressed beforehand would be.

    make_tree.py DESTINATION TARGET_BYTES [--incompressible]
"""
import os
import random
import shutil
import sys

SOURCES = ["/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/include", "/usr/share/doc",
           "/usr/share/perl", "/usr/lib/python3"]
LARGEST = 3 << 19


def candidates():
    """Regular files of the sources, in a stable order, binaries and text interleaved."""
    lists = []
    for source in SOURCES:
        found = []
        for directory, dirs, files in os.walk(source):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(directory, name)
                if os.path.isfile(path) and not os.path.islink(path) and \
                        0 < os.path.getsize(path) <= LARGEST and not name.endswith(".dll"):
                    found.append(path)
        lists.append(found)
    while any(lists):
        for found in lists:
            if found:
                yield found.pop(0)


def make_incompressible(destination, target, file_size=4 << 20):
    generator = random.Random(1)
    written, number = 0, 0
    while written < target:
        out = os.path.join(destination, "data", f"{number // 64:03}", f"part-{number:05}.bin")
        os.makedirs(os.path.dirname(out), exist_ok=True)
        size = min(file_size, target - written)
        with open(out, "wb") as f:
            f.write(generator.randbytes(size))
        written += size
        number += 1
    print(f"{destination}: {written >> 20} MiB of pseudo-random bytes in {number} files")


def main():
    destination, target = sys.argv[1], int(sys.argv[2])
    if sys.argv[3:] == ["--incompressible"]:
        make_incompressible(destination, target)
        return
    chosen, total = [], 0
    for path in candidates():
        if total >= min(target, 256 << 20):
            break
        chosen.append(path)
        total += os.path.getsize(path)
    copied, round_number = 0, 0
    while copied < target:
        prefix = os.path.join(destination, f"copy-{round_number}")
        for path in chosen:
            if copied >= target:
                break
            out = prefix + path
            os.makedirs(os.path.dirname(out), exist_ok=True)
            shutil.copyfile(path, out)
            os.chmod(out, os.stat(path).st_mode & 0o755)
            copied += os.path.getsize(path)
        round_number += 1
    print(f"{destination}: {copied >> 20} MiB in {sum(len(f) for _, _, f in os.walk(destination))} files")


main()

"""Copies files from /usr into a tree of about TARGET bytes: binaries and
libraries mixed with text (headers, documentation). Bigger targets than
/usr offers repeat the selection under copy-N directories.

    make_tree.py DESTINATION TARGET_BYTES
"""
import os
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


def main():
    destination, target = sys.argv[1], int(sys.argv[2])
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

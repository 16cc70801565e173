"""Copies files from /usr into a tree of about TARGET bytes: binaries and
libraries mixed with text (headers, documentation). Bigger targets than
/usr offers repeat the selection under copy-N directories.

With --incompressible the tree holds files of pseudo-random bytes instead
(a fixed seed, so every run makes the same tree): a package of such content
is as large as the content, as a vendor's package of media or of assets
compressed beforehand would be.

With --one-per-directory the files from /usr each go into a directory of
their own (NNNNN/NAME), so that unpacking makes as many directories as
files. With --small-text TARGET is a number of files: text files of 0 to
5 KB of words (a fixed seed), 100 per directory.

    make_tree.py DESTINATION TARGET_BYTES [--incompressible | --one-per-directory]
    make_tree.py DESTINATION FILES --small-text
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


WORDS = ("velqor install package directory entry file signature digest stream release "
         "update service proxy account archive unpack write read open close the a of to and "
         "in is it for on with as by at from this that be are was").split()


def make_small_text(destination, files, per_directory=100, largest=5 * 1024):
    generator = random.Random(2)
    written = 0
    for number in range(files):
        out = os.path.join(destination, f"t{number // per_directory:04}",
                           f"note-{number % per_directory:02}.txt")
        if number % per_directory == 0:
            os.makedirs(os.path.dirname(out))
        size = generator.randint(0, largest)
        words = []
        length = 0
        while length < size:
            word = generator.choice(WORDS)
            words.append(word)
            length += len(word) + 1
        text = (" ".join(words) + "\n")[:size] if size else ""
        with open(out, "w", encoding="ascii") as f:
            f.write(text)
        written += len(text)
    print(f"{destination}: {written >> 10} KiB of text in {files} files")


def copy_one_per_directory(destination, chosen):
    for number, path in enumerate(chosen):
        out = os.path.join(destination, f"{number:05}", os.path.basename(path))
        os.makedirs(os.path.dirname(out))
        shutil.copyfile(path, out)
        os.chmod(out, os.stat(path).st_mode & 0o755)
    print(f"{destination}: {sum(os.path.getsize(p) for p in chosen) >> 20} MiB in "
          f"{len(chosen)} files, each in a directory of its own")


def main():
    destination, target = sys.argv[1], int(sys.argv[2])
    if sys.argv[3:] == ["--incompressible"]:
        make_incompressible(destination, target)
        return
    if sys.argv[3:] == ["--small-text"]:
        make_small_text(destination, target)
        return
    chosen, total = [], 0
    for path in candidates():
        if total >= min(target, 256 << 20):
            break
        chosen.append(path)
        total += os.path.getsize(path)
    if sys.argv[3:] == ["--one-per-directory"]:
        copy_one_per_directory(destination, chosen)
        return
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

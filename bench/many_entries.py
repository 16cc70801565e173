"""Peak resident memory of installing a package of many empty files: what
unpacking keeps per entry shows as growth with the number of entries.

    bench/many_entries.py BUILD_DIR [--entries 300000] [--per-directory 1000]

BUILD_DIR holds Release builds of fennik and fennik-pack (for example
build-bench after bench/run, or a build made with -DCMAKE_BUILD_TYPE=Release).
The tree, the package and the installation go below a temporary directory
that is removed at the end. Prints the entry count and the peak resident
set size of `fennik install --from-cache` in KiB, as /usr/bin/time reports it.
Not a test: run it by hand.
"""
import argparse
import os
import subprocess
import sys
import tempfile

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
DEVELOPMENT_KEY = os.path.join(SOURCE, "tests", "fixtures", "keys", "development_signing_key.pem")


def make_tree(root, entries, per_directory):
    for index in range(entries):
        directory = os.path.join(root, f"d{index // per_directory:05}")
        if index % per_directory == 0:
            os.makedirs(directory)
        open(os.path.join(directory, f"f{index % per_directory:05}"), "wb").close()


def peak_kib(command):
    done = subprocess.run(["/usr/bin/time", "-f", "%M", *command], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, check=True)
    return int(done.stderr.decode().strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--entries", type=int, default=300_000)
    parser.add_argument("--per-directory", type=int, default=1000)
    arguments = parser.parse_args()
    fennik = os.path.join(arguments.build, "app", "fennik")
    pack = os.path.join(arguments.build, "tools", "pack", "fennik-pack")
    with tempfile.TemporaryDirectory(prefix="fennik-many-entries-") as work:
        tree = os.path.join(work, "tree")
        package = os.path.join(work, "package")
        make_tree(tree, arguments.entries, arguments.per_directory)
        subprocess.run([pack, "--signing-key", DEVELOPMENT_KEY, str(tree), package], check=True,
                       stdout=subprocess.DEVNULL)
        kib = peak_kib([fennik, "install", os.path.join(work, "installed"), "--from-cache",
                        package])
    print(f"entries={arguments.entries} peak_rss_kib={kib}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Peak resident memory and time of `fennik status` and `fennik verify` on an
installation of many small files, against `fennik --version` (the process
alone) measured in the same run; verify also at a tenth of the entries, so
that what it keeps per entry shows as growth.

    bench/inspect_many_entries.py BUILD_DIR [--entries 300000] [--per-directory 1000]

BUILD_DIR holds a Release build of fennik. The installation (files of 16
bytes, config.info and a record written as an install writes it) goes below
a temporary directory that is removed at the end. Not a test: run it by hand.
"""
import argparse
import os
import subprocess
import sys
import tempfile

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

from support.records import header, write_record  # noqa: E402


def make_installation(root, entries, per_directory):
    os.makedirs(os.path.join(root, ".velqor-work"))
    with open(os.path.join(root, "config.info"), "w") as f:
        f.write("configuration\n{\n}\n")
    for index in range(entries):
        directory = os.path.join(root, f"d{index // per_directory:05}")
        if index % per_directory == 0:
            os.makedirs(directory)
        with open(os.path.join(directory, f"f{index % per_directory:05}"), "wb") as f:
            f.write(b"%016d" % index)
    write_record(root, header(b"package"))


def measure(command):
    """(peak resident KiB, elapsed seconds, exit status) of `command`."""
    done = subprocess.run(["/usr/bin/time", "-f", "%M %e", *command], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    kib, seconds = done.stderr.decode().strip().splitlines()[-1].split()
    return int(kib), float(seconds), done.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--entries", type=int, default=300_000)
    parser.add_argument("--per-directory", type=int, default=1000)
    arguments = parser.parse_args()
    fennik = os.path.join(arguments.build, "app", "fennik")
    with tempfile.TemporaryDirectory(prefix="fennik-inspect-") as work:
        small = os.path.join(work, "small")
        large = os.path.join(work, "large")
        make_installation(small, arguments.entries // 10, arguments.per_directory)
        make_installation(large, arguments.entries, arguments.per_directory)
        baseline = measure([fennik, "--version"])
        rows = [("fennik --version (baseline)", baseline),
                ("status", measure([fennik, "status", large])),
                (f"verify, {arguments.entries // 10} entries", measure([fennik, "verify", small])),
                (f"verify, {arguments.entries} entries", measure([fennik, "verify", large]))]
    print(f"{'command':32} {'peak KiB':>9} {'x baseline':>10} {'seconds':>8} {'exit':>4}")
    for name, (kib, seconds, status) in rows:
        print(f"{name:32} {kib:9} {kib / baseline[0]:10.2f} {seconds:8.2f} {status:4}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

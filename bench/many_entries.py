"""Peak resident memory of installing a package of many empty files: what
unpacking keeps per entry shows as growth with the number of entries. The
baseline, measured in the same run, is the install of a one-entry package.
Once the installation is there, `fennik status` and `fennik verify` read the
record it wrote (one line per entry) and are measured too: status reads the
header alone, verify streams every entry and reads the tree back.

    bench/many_entries.py BUILD_DIR [--entries 300000] [--per-directory 1000]
                          [--limit-kib 32768]

BUILD_DIR holds Release builds of fennik and fennik-pack (for example
build-bench after bench/run, or a build made with -DCMAKE_BUILD_TYPE=Release).
The tree, the package and the installation go below a temporary directory
that is removed at the end. Prints the entry count, the record's entry
lines and the peak resident set size in KiB (as /usr/bin/time reports it) of
`fennik install --from-cache`, of the baseline, and of status and verify
(each of which must exit 0: installed, and nothing differs); exits 1 when
one of them exceeds the limit. Not a test: run it by hand.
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


def install_peak_kib(fennik, pack, work, name, entries, per_directory):
    """Packs a tree of `entries` empty files and installs it; the peak and
    the installation's path."""
    tree = os.path.join(work, name + "-tree")
    package = os.path.join(work, name + "-package")
    make_tree(tree, entries, per_directory)
    subprocess.run([pack, "--signing-key", DEVELOPMENT_KEY, str(tree), package], check=True,
                   stdout=subprocess.DEVNULL)
    installed = os.path.join(work, name)
    return peak_kib([fennik, "install", installed, "--from-cache", package]), installed


def record_entries(installed):
    """The record's entry lines."""
    with open(os.path.join(installed, ".velqor-work", "record.jsonl"), "rb") as record:
        return sum(1 for _ in record) - 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--entries", type=int, default=300_000)
    parser.add_argument("--per-directory", type=int, default=1000)
    parser.add_argument("--limit-kib", type=int, default=32 * 1024)
    arguments = parser.parse_args()
    fennik = os.path.join(arguments.build, "app", "fennik")
    pack = os.path.join(arguments.build, "tools", "pack", "fennik-pack")
    with tempfile.TemporaryDirectory(prefix="fennik-many-entries-") as work:
        baseline, _ = install_peak_kib(fennik, pack, work, "one", 1, 1)
        kib, installed = install_peak_kib(fennik, pack, work, "many", arguments.entries,
                                          arguments.per_directory)
        peaks = {"install": kib}
        lines = record_entries(installed)
        for command in ("status", "verify"):
            peaks[command] = peak_kib([fennik, command, installed])
    # The directories count as entries of the record too.
    print(f"entries={arguments.entries} record_entries={lines} baseline_one_entry_kib={baseline}")
    for command, peak in peaks.items():
        print(f"{command}_peak_rss_kib={peak} ratio_to_baseline={peak / baseline:.2f}")
    over = [command for command, peak in peaks.items() if peak >= arguments.limit_kib]
    if over:
        print(f"over {arguments.limit_kib} KiB: {', '.join(over)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

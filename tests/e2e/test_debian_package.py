"""The Debian packages that CPack makes: what they hold, what they need, and
that the installed program runs."""
import os
import subprocess

import pytest

from support.binaries import OUTPUT_PREFIX, run

BUILD_DIR = os.environ.get("FENNIK_BUILD_DIR", "")


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    if not os.path.exists(os.path.join(BUILD_DIR, "CPackConfig.cmake")):
        pytest.skip("no CPack configuration in the build tree")
    output = tmp_path_factory.mktemp("debs")
    subprocess.run(["cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                    "-B", str(output)], check=True, stdout=subprocess.DEVNULL)
    return {name.split("_")[0]: output / name for name in os.listdir(output)
            if name.endswith(".deb")}


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def contents(deb):
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
    return sorted(line.split()[-1] for line in listing.splitlines()
                  if not line.startswith("d"))


def test_one_package_per_program(packages):
    assert sorted(packages) == ["fennik", "fennik-pack"]
    assert contents(packages["fennik"]) == ["./usr/bin/fennik"]
    assert contents(packages["fennik-pack"]) == ["./usr/bin/fennik-pack"]
    assert field(packages["fennik"], "Version") == "2.6.4.0"


def test_depends_on_the_shared_libraries_it_links(packages):
    depends = field(packages["fennik"], "Depends")
    for library in ("libcurl4", "libssl3", "libboost-iostreams1.74.0",
                    "libboost-program-options1.74.0", "libfmt9"):
        assert library in depends


def test_the_packaged_program_runs(packages, tmp_path, clean_env):
    subprocess.run(["dpkg-deb", "-x", str(packages["fennik"]), str(tmp_path)], check=True)
    r = run([str(tmp_path / "usr" / "bin" / "fennik"), "--version"], env=clean_env)
    assert (r.returncode, r.stdout) == (0, OUTPUT_PREFIX + b"Corvane fennik 2.6.4.0\n")

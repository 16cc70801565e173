"""The Debian packages that CPack makes: what they hold, what they need, and
that the installed program runs."""
import gzip
import os
import shutil
import subprocess

import pytest

from support.binaries import OUTPUT_PREFIX, SOURCE_DIR, run

BUILD_DIR = os.environ.get("FENNIK_BUILD_DIR", "")
VERSION = os.environ.get("FENNIK_VERSION", "")
BUILD_TYPE = os.environ.get("FENNIK_BUILD_TYPE", "")
SANITIZE = os.environ.get("FENNIK_SANITIZE_MODE", "")
HARDENED = os.environ.get("FENNIK_HARDENING", "ON").upper() in ("ON", "1", "YES", "TRUE")
HARDENING_CHECK = shutil.which("hardening-check")
EXAMPLES = "usr/share/doc/fennik/examples"
EXAMPLE_FILES = sorted(
    os.path.relpath(os.path.join(folder, name), os.path.join(SOURCE_DIR, "examples"))
    for folder, _, names in os.walk(os.path.join(SOURCE_DIR, "examples")) for name in names)


def unfortified_reason():
    """Why this build tree has no _FORTIFY_SOURCE, or None when it has."""
    if SANITIZE:
        return f"the {SANITIZE} sanitizer replaces the checked C library functions"
    if BUILD_TYPE == "Debug":
        return "_FORTIFY_SOURCE needs an optimised build, and this one is Debug"
    return None


needs_hardening = pytest.mark.skipif(not HARDENED, reason="configured with FENNIK_HARDENING=OFF")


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
    for name in packages:
        examples = [f"./{EXAMPLES}/{example}" for example in EXAMPLE_FILES
                    if name == "fennik"]
        assert contents(packages[name]) == [
            f"./usr/bin/{name}",
            f"./usr/share/bash-completion/completions/{name}",
            f"./usr/share/doc/{name}/changelog.gz",
            f"./usr/share/doc/{name}/copyright",
            *examples,
            f"./usr/share/man/man1/{name}.1.gz",
        ]
        assert field(packages[name], "Version") == VERSION
        assert field(packages[name], "Maintainer") == (
            "Corvane fennik maintainers <support@corvane.example>")


def lintian(packages, *options):
    """The tags lintian reports on both packages, and its exit status."""
    r = subprocess.run(["lintian", *options, "--tag-display-limit", "0",
                        str(packages["fennik"]), str(packages["fennik-pack"])],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode, [line for line in r.stdout.splitlines() if line[1:3] == ": "]


def test_lintian_finds_nothing_to_report(packages):
    # --fail-on makes warnings fail too; informational tags are listed but
    # do not count.
    status, tags = lintian(packages, "--fail-on", "error,warning")
    assert (status, [tag for tag in tags if tag[0] in "EW"]) == (0, [])


@needs_hardening
def test_lintian_pedantic_reports_no_hardening_tag(packages):
    _, tags = lintian(packages, "--pedantic", "--display-info")
    hardening = [tag for tag in tags if "hardening-" in tag]
    if unfortified_reason():
        hardening = [tag for tag in hardening if "hardening-no-fortify-functions" not in tag]
    assert hardening == []


@needs_hardening
@pytest.mark.skipif(HARDENING_CHECK is None,
                    reason="hardening-check is not installed (scripts/setup installs devscripts)")
def test_hardening_check_passes_on_both_programs(packages, tmp_path):
    # Control-flow protection cannot show: Debian 12's C start files
    # (Scrt1.o, crti.o, crtn.o) carry no IBT/SHSTK property, so the linker
    # marks no program built on it, Debian's own included. Without
    # _FORTIFY_SOURCE in this tree, every other protection is still checked.
    options = ["--nocfprotection"] + (["--nofortify"] if unfortified_reason() else [])
    for name, deb in packages.items():
        subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp_path / name)], check=True)
        r = subprocess.run([HARDENING_CHECK, *options, str(tmp_path / name / "usr" / "bin" / name)],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert r.returncode == 0, r.stdout
        if not unfortified_reason():
            assert "Fortify Source functions: yes" in r.stdout


def test_binaries_are_stripped_and_carry_no_debug_symbols(packages, tmp_path):
    for name, deb in packages.items():
        subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp_path / name)], check=True)
        sections = subprocess.run(["readelf", "-S", "-W", str(tmp_path / name / "usr" / "bin" / name)],
                                  check=True, stdout=subprocess.PIPE, text=True).stdout
        assert ".debug_info" not in sections and ".symtab" not in sections


def test_depends_on_the_shared_libraries_it_links(packages):
    depends = field(packages["fennik"], "Depends")
    for library in ("libcurl4", "libssl3", "libboost-iostreams1.74.0",
                    "libboost-program-options1.74.0", "libfmt9"):
        assert library in depends


def test_the_examples_are_shipped_where_the_manual_page_says(packages, tmp_path):
    subprocess.run(["dpkg-deb", "-x", str(packages["fennik"]), str(tmp_path)], check=True)
    for example in EXAMPLE_FILES:
        shipped = tmp_path / EXAMPLES / example
        with open(os.path.join(SOURCE_DIR, "examples", example), "rb") as f:
            assert shipped.read_bytes() == f.read()
        assert os.stat(shipped).st_mode & 0o777 == (0o755 if example.endswith("add-release")
                                                    else 0o644)
    with gzip.open(tmp_path / "usr" / "share" / "man" / "man1" / "fennik.1.gz", "rt") as page:
        assert f"/{EXAMPLES}/" in page.read().replace("\\-", "-")


def test_the_packaged_program_runs(packages, tmp_path, clean_env):
    subprocess.run(["dpkg-deb", "-x", str(packages["fennik"]), str(tmp_path)], check=True)
    r = run([str(tmp_path / "usr" / "bin" / "fennik"), "--version"], env=clean_env)
    assert (r.returncode, r.stdout) == (0, OUTPUT_PREFIX + f"Corvane fennik {VERSION}\n".encode())

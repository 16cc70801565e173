"""The manual pages fennik(1) and fennik-pack(1): they render without a
warning, carry every section a reader looks for and document every option
that --help shows, and `cmake --install` puts them where man finds them."""
import os
import re
import subprocess

import pytest

from support.binaries import run

BUILD_DIR = os.environ.get("FENNIK_BUILD_DIR", "")
VERSION = os.environ.get("FENNIK_VERSION", "")
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "ENVIRONMENT", "FILES",
            "EXIT STATUS", "EXAMPLES", "SECURITY"]
# fennik(1) has one more: fleets of hosts and static mirrors.
FENNIK_SECTIONS = SECTIONS[:-1] + ["FLEETS AND MIRRORS", "SECURITY"]


def page(name):
    return os.path.join(BUILD_DIR, "doc", "man", f"{name}.1")


def render(name, *options):
    """The page as man shows it, and what man and groff warned about."""
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MAN_KEEP_FORMATTING="")
    r = subprocess.run(["man", "--warnings", *options, "-l", page(name)], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert r.returncode == 0, r.stderr
    # Backspace overstriking, and the typographic hyphen and minus, as plain text.
    text = re.sub(".\b", "", r.stdout).replace("\u2010", "-").replace("\u2212", "-")
    return text, r.stderr


def options_in_help(args):
    r = run(args)
    assert r.returncode == 0
    return set(re.findall(rb"(?<![\w-])(--?[a-z][a-z0-9-]*)", r.stdout))


@pytest.mark.parametrize("name", ["fennik", "fennik-pack"])
def test_renders_without_warning_and_with_every_section(name):
    text, warnings = render(name)
    assert warnings == ""
    headings = [line for line in text.splitlines() if re.fullmatch(r"[A-Z][A-Z ]+", line)]
    assert headings == (FENNIK_SECTIONS if name == "fennik" else SECTIONS) + ["SEE ALSO"]
    assert f"fennik {VERSION}" in text.splitlines()[-1]


def test_fennik_documents_every_option_and_setting(fennik):
    text, _ = render("fennik")
    shown = set()
    for args in ([fennik, "--help"], [fennik, "install", "--help"], [fennik, "cache", "--help"],
                 [fennik, "status", "--help"], [fennik, "verify", "--help"]):
        shown |= options_in_help(args)
    assert {b"--help", b"--version", b"--from-cache", b"--no-tracking"} <= shown
    missing = [option for option in sorted(shown) if option.decode() not in text]
    assert missing == []
    for setting in ("FENNIK_SERVICE_URL", "FENNIK_DOWNLOAD_URL", "FENNIK_SERVICE_USER",
                    "FENNIK_SERVICE_PASSWORD", "FENNIK_CA_BUNDLE", "FENNIK_RETRIES",
                    "FENNIK_MAX_TIME", "FENNIK_PROXY_PASSWORD", "config.info"):
        assert setting in text


def flowed(name):
    """The page's text without hyphenation, its line breaks and indentation
    as single blanks."""
    return " ".join(render(name, "--no-hyphenation")[0].split())


def test_fennik_states_how_the_cache_file_is_replaced_and_resumed():
    text = flowed("fennik")
    # The names that the cache command gives the partial file and its sidecar
    # (tests/e2e/test_cache_command.py checks them on disk).
    for file_entry in ("directory/.name.fennik-partial The partial file of the cache location "
                       "directory/name",
                       "directory/.name.fennik-partial.sha256 Beside the partial file: the "
                       "SHA-256 of the release"):
        assert file_entry in text
    for behaviour in ("is renamed over cache-location only once it is whole",
                      "A symbolic link at cache-location is replaced by the package, not followed",
                      "asks only for the rest with an HTTP Range request",
                      "An http:// address is refused",
                      "the release answer is read up to 1 MiB",
                      "with a message that names the option but never shows the value"):
        assert behaviour in text


def test_fennik_documents_proxies_from_the_environment_and_the_mirror_paths():
    text = flowed("fennik")
    for statement in ("read as curl reads it: https_proxy first, then HTTPS_PROXY, then "
                      "all_proxy and ALL_PROXY",
                      "http_proxy and HTTP_PROXY are not used",
                      "This applies also to a proxy given with --proxy-server",
                      "Proxies from the environment are never written to config.info",
                      "A file that does not exist is not an error: the package is then "
                      "downloaded as without the option",
                      "api/qup/cli/update/v1/version/linux with the newest release",
                      "api/qup/cli/update/v1/download/linux with the package itself",
                      "An installation is complete exactly when its config.info exists",
                      "test -e /opt/velqor/config.info || fennik install /opt/velqor"):
        assert statement in text


def test_fennik_quotes_the_messages_it_prints():
    text = flowed("fennik")
    for message in ("Fatal error: The value of --proxy-password holds a control character",
                    "Fatal error: An http:// address for the update service is refused: "
                    "credentials are sent only over TLS (https://)",
                    "Retrying in 1.3 s (retry 1 of 3): the service answered with status 503",
                    "Retrying in 1.1 s (retry 1 of 3, resuming at 62 MB): transfer closed with "
                    "237085440 bytes remaining to read",
                    "Fatal error: The value of FENNIK_PROXY_PASSWORD holds a control character",
                    "Fatal error: the download did not finish within N seconds",
                    "Fatal error: The value of FENNIK_RETRIES is not a whole number from 0 to "
                    "100"):
        assert f'"{message}"' in text


def test_fennik_pack_documents_every_option(pack):
    text, _ = render("fennik-pack")
    shown = options_in_help([pack, "--help"])
    assert {b"--signing-key", b"--print-public-key"} <= shown
    missing = [option for option in sorted(shown) if option.decode() not in text]
    assert missing == []


def test_cmake_install_puts_pages_and_completion_in_place(tmp_path):
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(tmp_path)], check=True,
                   stdout=subprocess.DEVNULL)
    for name in ("fennik", "fennik-pack"):
        assert (tmp_path / "bin" / name).is_file()
        assert (tmp_path / "share" / "man" / "man1" / f"{name}.1.gz").is_file()
        assert (tmp_path / "share" / "bash-completion" / "completions" / name).is_file()
    env = dict(os.environ, MANPATH=str(tmp_path / "share" / "man"), MANWIDTH="80")
    r = subprocess.run(["man", "fennik-pack"], env=env, stdout=subprocess.PIPE, text=True)
    assert r.returncode == 0 and "fennik-pack" in r.stdout

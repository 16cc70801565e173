"""The command front end: dispatch, usage, version, warnings, option tables."""
import os
import shutil
import stat
import tempfile

import pytest

from support.binaries import run

USAGE = (
    b"Usage:\n"
    b"  fennik [--help] [--version] [<command>] [<options>]\n"
    b"  \n"
    b"  --help     Display this usage information and exit.\n"
    b"  --version  Display the installed version of fennik and exit.\n"
    b"\n"
    b"  Extended product documentation is available at: https://docs.corvane.example/fennik\n"
    b"\n"
    b"  Commands:\n"
    b"    install  Download latest velqor version.\n"
    b"    cache    Create preinstall cache of latest velqor.\n"
    b"    status   Show whether velqor is installed at a location.\n"
    b"    verify   Check an installation against its record.\n"
    b"\n"
    b"   Use 'fennik <command> --help' to read about a specific command.\n"
    b"\n")

WARNING = (b"WARNING: fennik is running with elevated privileges. Updated and newly created "
           b"files might not be accessible to other users due to permission issues.\n")

INSTALL_HELP = (
    b"Usage:\n"
    b"  fennik install <install-location> [--stream=<string>] [--proxy-server=<string>]"
    b" [--proxy-port=<number>][--proxy-user=<string>] [--proxy-password=<string>]"
    b" [--from-cache=<string>] [--offline-server=<string>] [--no-tracking]\n"
    b"\n"
    b"Options:\n"
    b"  -h [ --help ]        Display this usage information and exit.\n"
    b"  --location arg       Installation location\n"
    b"  --stream arg         Package stream name\n"
    b"  --proxy-server arg   Server URL for local proxy\n"
    b"  --proxy-port arg     Network port for local proxy\n"
    b"  --proxy-user arg     User name for proxy authentication\n"
    b"  --proxy-password arg Password for proxy authentication\n"
    b"  --offline-server arg Hostname for local server instance used for offline processing\n"
    b"  --no-tracking        Don't display progress bars.\n"
    b"  --from-cache arg     Path to local cache file\n")

CACHE_HELP = (
    b"Usage:\n"
    b"  fennik cache <cache-location> [--stream=<string>] [--proxy-server=<string>]"
    b" [--proxy-port=<number>][--proxy-user=<string>] [--proxy-password=<string>]"
    b" [--no-tracking]\n"
    b"\n"
    b"Options:\n"
    b"  -h [ --help ]        Display this usage information and exit.\n"
    b"  --location arg       Preinstall cache file path\n"
    b"  --stream arg         Package stream name\n"
    b"  --proxy-server arg   Server URL for local proxy\n"
    b"  --proxy-port arg     Network port for local proxy\n"
    b"  --proxy-user arg     User name for proxy authentication\n"
    b"  --proxy-password arg Password for proxy authentication\n"
    b"  --no-tracking        Don't display progress bars.\n")

STATUS_HELP = (
    b"Usage:\n"
    b"  fennik status <install-location> [--json]\n"
    b"\n"
    b"Options:\n"
    b"  -h [ --help ]  Display this usage information and exit.\n"
    b"  --location arg Installation location\n"
    b"  --json         Print the answer as one JSON object.\n")

VERIFY_HELP = (
    b"Usage:\n"
    b"  fennik verify <install-location> [--json]\n"
    b"\n"
    b"Options:\n"
    b"  -h [ --help ]  Display this usage information and exit.\n"
    b"  --location arg Installation location\n"
    b"  --json         Print JSON Lines: one object per finding, then a summary.\n")

# What a command prints first when this test runs as the superuser.
PREFIX = WARNING if os.geteuid() == 0 else b""


def test_no_argument_prints_usage_without_warning(fennik, clean_env):
    r = run([fennik], env=clean_env)
    assert (r.returncode, r.stdout, r.stderr) == (1, USAGE, b"")


@pytest.mark.parametrize("args", [["--help"], ["help"], ["help", "extra", "words"],
                                  ["--help", "--no-such-option"]])
def test_help_prints_usage(fennik, clean_env, args):
    r = run([fennik] + args, env=clean_env)
    assert (r.returncode, r.stdout, r.stderr) == (0, PREFIX + USAGE, b"")


def test_version(fennik, clean_env):
    r = run([fennik, "--version", "ignored"], env=clean_env)
    assert (r.returncode, r.stdout, r.stderr) == (0, PREFIX + b"Corvane fennik 2.6.4.0\n", b"")


@pytest.mark.parametrize("word", ["HELP", "Install", "installx", "-h", "--Version", ""])
def test_unknown_command_word(fennik, clean_env, word):
    r = run([fennik, word, "install"], env=clean_env)
    expected = PREFIX + b"No such command: " + word.encode() + b"\n" + USAGE
    assert (r.returncode, r.stdout, r.stderr) == (1, expected, b"")


@pytest.mark.parametrize("command,table", [("install", INSTALL_HELP), ("cache", CACHE_HELP)])
@pytest.mark.parametrize("extra", [["--help"], ["-h"], ["--he"],
                                   ["/tmp/x", "--stream=beta", "--proxy-port", "3128", "-h"]])
def test_command_help(fennik, clean_env, tmp_path, command, table, extra):
    r = run([fennik, command] + extra, env=clean_env, cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, PREFIX + table, b"")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("command,table", [("status", STATUS_HELP), ("verify", VERIFY_HELP)])
@pytest.mark.parametrize("extra", [["--help"], ["-h"], ["--he"], ["/tmp/x", "--json", "-h"]])
def test_inspection_command_help(fennik, clean_env, tmp_path, command, table, extra):
    r = run([fennik, command] + extra, env=clean_env, cwd=tmp_path)
    # The superuser warning goes to standard error: standard output is the answer alone.
    assert (r.returncode, r.stdout, r.stderr) == (0, table, PREFIX)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("command", ["status", "verify"])
@pytest.mark.parametrize("args,message", [
    (["--no-such-option"], b"unrecognised option '--no-such-option'"),
    (["a", "b"], b"too many positional options have been specified on the command line"),
    (["a", "--json=yes"], b"option '--json' does not take any arguments"),
    (["a", "--stream=beta"], b"unrecognised option '--stream=beta'"),
])
def test_inspection_parse_errors(fennik, clean_env, tmp_path, command, args, message):
    r = run([fennik, command] + args, env=clean_env, cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", PREFIX + b"Fatal error: " + message
                                                  + b"\n")


@pytest.mark.parametrize("command", ["status", "verify"])
def test_an_empty_location_is_refused(fennik, clean_env, tmp_path, command):
    r = run([fennik, command, " \t"], env=clean_env, cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"", PREFIX + b"Fatal error: Installation path should not be empty string.\n\n")


@pytest.mark.parametrize("command", ["install", "cache"])
@pytest.mark.parametrize("args,message", [
    (["--no-such-option"], b"unrecognised option '--no-such-option'"),
    (["--help", "--no-such-option"], b"unrecognised option '--no-such-option'"),
    (["a", "b"], b"too many positional options have been specified on the command line"),
    (["a", "--location", "b"], b"option '--location' cannot be specified more than once"),
    (["a", "--proxy-port=70000"], b"the argument ('70000') for option '--proxy-port' is invalid"),
    (["a", "--proxy-port", "abc"], b"the argument ('abc') for option '--proxy-port' is invalid"),
    (["a", "--proxy-port=-1"], b"the argument ('-1') for option '--proxy-port' is invalid"),
    (["a", "--stream"], b"the required argument for option '--stream' is missing"),
    (["a", "--proxy"], b"option '--proxy' is ambiguous and matches '--proxy-password', "
                       b"'--proxy-port', '--proxy-server', and '--proxy-user'"),
])
def test_parse_errors(fennik, clean_env, tmp_path, command, args, message):
    r = run([fennik, command] + args, env=clean_env, cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (1, PREFIX, b"Fatal error: " + message + b"\n")
    assert os.listdir(tmp_path) == []


def test_cache_has_no_install_only_options(fennik, clean_env, tmp_path):
    r = run([fennik, "cache", "f", "--from-cache=x"], env=clean_env, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == b"Fatal error: unrecognised option '--from-cache=x'\n"


@pytest.fixture
def unprivileged_copy(fennik):
    """The binary copied where an unprivileged user may run it."""
    directory = tempfile.mkdtemp(prefix="fennik-cli-")
    try:
        os.chmod(directory, 0o755)
        path = os.path.join(directory, "fennik")
        shutil.copy(fennik, path)
        os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
        yield path, directory
    finally:
        shutil.rmtree(directory)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to switch to another user")
def test_superuser_warning_only_for_the_superuser(unprivileged_copy, clean_env):
    path, directory = unprivileged_copy
    as_root = run([path, "--version"], env=clean_env, cwd=directory)
    assert as_root.stdout == WARNING + b"Corvane fennik 2.6.4.0\n"

    def become_nobody():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)

    as_user = run([path, "--version"], env=clean_env, cwd=directory, preexec_fn=become_nobody)
    assert (as_user.returncode, as_user.stdout, as_user.stderr) == \
        (0, b"Corvane fennik 2.6.4.0\n", b"")


# Option values that could not reach config.info or the proxy intact -------

@pytest.mark.parametrize("command", ["install", "cache"])
@pytest.mark.parametrize("option, value, problem", [
    (b"--proxy-password", b"hunter2\xe9", b"is not valid UTF-8"),
    (b"--proxy-user", b"agent\xc0\x80", b"is not valid UTF-8"),
    (b"--stream", b"beta\xff", b"is not valid UTF-8"),
    (b"--offline-server", b"srv\xed\xa0\x80", b"is not valid UTF-8"),
    (b"--proxy-password", b"hunter\t2", b"holds a control character"),
    (b"--proxy-password", b"hunter\r2", b"holds a control character"),
    (b"--proxy-password", b"hunter\n2", b"holds a control character"),
    (b"--proxy-user", b"agent\x01", b"holds a control character"),
    (b"--proxy-user", b"agent\x7f", b"holds a control character"),
    (b"--proxy-server", b"proxy\xe9.example", b"is not valid UTF-8"),
    (b"--proxy-server", b"127.0.0.1\r\nX-Injected: 1", b"holds a control character"),
    (b"--proxy-server", b"127.0.0.1\t", b"holds a control character"),
], ids=["password-utf8", "user-utf8", "stream-utf8", "offline-utf8", "password-tab",
        "password-cr", "password-lf", "user-soh", "user-del", "server-utf8", "server-crlf",
        "server-tab"])
def test_a_value_that_cannot_travel_intact_is_refused_without_being_shown(fennik, tmp_path,
                                                                           command, option,
                                                                           value, problem):
    if command == "cache" and option == b"--offline-server":
        pytest.skip("the cache command has no offline server")
    location = tmp_path / "target"
    server = [] if option == b"--proxy-server" else [b"--proxy-server", b"127.0.0.1"]
    r = run([fennik, command, str(location), *server, b"--proxy-port", b"1", option, value,
             b"--no-tracking"],
            env={"PATH": os.environ.get("PATH", ""), "HOME": str(tmp_path)})
    expected = b"Fatal error: The value of " + option + b" " + problem + b"\n"
    assert (r.returncode, r.stderr) == (1, expected)
    assert value not in r.stdout + r.stderr
    assert os.listdir(tmp_path) == []

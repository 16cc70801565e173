"""A member of the location's group against a root run, in a setgid 2770
location, with umask 022 and 002: the installation is built where the
member cannot reach it and appears only whole, so whatever the member does
ends in a clean success whose tree is the package or in a clean failure;
nothing is written outside the location and nothing of another user is
removed or changed."""
import os
import signal
import subprocess
import sys

import pytest

from support.binaries import OUTPUT_PREFIX, binary
from support.installs import expected_tree, fatal
from support.other_user import AS_NOBODY, NOBODY, needs_root_and_setpriv
from support.packages import build_signs_with_development_key, snapshot
from support.waits import wait_for

pytestmark = pytest.mark.skipif(not build_signs_with_development_key(),
                                reason="this build checks packages with another key")

THIRD = 4242
UNPACKED = b"Unpacking package ... finished!\n"


def as_member(code, *arguments):
    """Runs Python `code` as the group member, to its end."""
    subprocess.run([*AS_NOBODY, sys.executable, "-c", code, *map(str, arguments)], check=True)


def state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


@pytest.fixture(params=[0o022, 0o002], ids=["umask-022", "umask-002"])
def umask(request):
    return request.param


@pytest.fixture
def setting(shared_base, product):
    needs_root_and_setpriv()
    location = shared_base / "loc"
    location.mkdir()
    os.chown(location, 0, NOBODY)
    os.chmod(location, 0o2770)
    cache = shared_base / "velqor.cache"
    cache.write_bytes(product[1])
    # A third user's tree in a directory of the member's, which the member
    # can move but not empty.
    member = shared_base / "member"
    member.mkdir()
    os.chown(member, NOBODY, NOBODY)
    third = member / "third"
    (third / "sub").mkdir(parents=True)
    (third / "sub" / "file").write_bytes(b"third's\n")
    for path, mode in ((third / "sub" / "file", 0o644), (third / "sub", 0o755), (third, 0o777)):
        os.chown(path, THIRD, THIRD)
        os.chmod(path, mode)
    return location, cache, member


def start(fennik, env, location, cache, umask, hold=None):
    run_env = dict(env)
    if hold:
        run_env.update(LD_PRELOAD=binary("hold-at shim", "FENNIK_HOLD_AT_SHIM"),
                       FENNIK_TEST_HOLD_CALL="create", FENNIK_TEST_HOLD_AFTER=str(hold))
    return subprocess.Popen([fennik, "install", str(location), "--from-cache", str(cache)],
                            env=run_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: os.umask(umask))


def held(process):
    wait_for("the run to stop at its held point", lambda: state(process.pid),
             lambda seen: seen == "T", process=process)


def finish(process):
    process.send_signal(signal.SIGCONT)
    out, err = process.communicate(timeout=300)
    return process.returncode, out, err


def third_unchanged(member):
    third = member / "third"
    for root in (third, member.parent / "loc" / "third"):
        if root.exists():
            assert (root / "sub" / "file").read_bytes() == b"third's\n"
            assert os.lstat(root / "sub" / "file").st_uid == THIRD
            return
    pytest.fail("the third user's tree is gone")


# Held while it unpacks, the run is attacked; both attacks find nothing of
# the run's to redirect and make it fail cleanly at its publish.
ATTACKS = {
    # A plain file where the run's bin goes, and a third user's tree moved in.
    "a file in the way and a third user's tree moved in": (
        "import os, sys\n"
        "loc, member = sys.argv[1], sys.argv[2]\n"
        "open(os.path.join(loc, 'bin'), 'w').write('theirs')\n"
        "os.rename(os.path.join(member, 'third'), os.path.join(loc, 'third'))\n",
        "bin"),
    # A link where the run's lib goes, to the run's own bin.
    "a link planted at a directory's name": (
        "import os, sys\nos.symlink('bin', os.path.join(sys.argv[1], 'lib'))\n", "lib"),
}


@pytest.mark.parametrize("attack", list(ATTACKS))
def test_an_attack_while_the_run_unpacks_ends_in_a_clean_failure(fennik, clean_env, setting,
                                                                 umask, attack):
    location, cache, member = setting
    code, name = ATTACKS[attack]
    process = start(fennik, clean_env, location, cache, umask, hold=3)
    held(process)
    # Nothing of the build can be reached.
    as_member("import os, sys\n"
              "for name in os.listdir(sys.argv[1]):\n"
              "    assert name == '.velqor-work', name\n"
              "try:\n"
              "    os.listdir(os.path.join(sys.argv[1], '.velqor-work', 'unpublished'))\n"
              "    raise SystemExit('the private build is open to the group')\n"
              "except PermissionError:\n"
              "    pass\n", location)
    as_member(code, location, member)
    before = {k: v for k, v in snapshot(location).items() if not k.startswith(".velqor-work")}

    status, out, err = finish(process)
    assert (status, out, err) == (1, OUTPUT_PREFIX + b"Unpacking package ...", fatal(
        b"Failed to publish %s: File exists" % str(location / name).encode()))
    assert snapshot(location) == before
    third_unchanged(member)


@pytest.mark.parametrize("round", range(3))
def test_renaming_what_the_run_publishes_moves_nothing_of_it_elsewhere(fennik, clean_env, setting,
                                                                       umask, round):
    location, cache, _ = setting
    # The member renames lib away whenever it appears, for the whole run.
    racer = subprocess.Popen([*AS_NOBODY, sys.executable, "-c",
                              "import os, sys, time\n"
                              "loc = sys.argv[1]\n"
                              "end = time.monotonic() + 120\n"
                              "while time.monotonic() < end and not os.path.exists(sys.argv[2]):\n"
                              "    try:\n"
                              "        os.rename(os.path.join(loc, 'lib'), os.path.join(loc, 'moved'))\n"
                              "    except OSError:\n"
                              "        pass\n",
                              str(location), str(location / "stop")])
    try:
        process = start(fennik, clean_env, location, cache, umask)
        out, err = process.communicate(timeout=300)
        status = process.returncode
    finally:
        (location / "stop").touch()
        racer.wait(timeout=120)
        (location / "stop").unlink()
    assert (status, out, err) == (0, OUTPUT_PREFIX + UNPACKED, b"")
    tree = snapshot(location)
    # What was moved after it was published is the package's lib, whole.
    tree = {("lib" + k[len("moved"):] if k == "moved" or k.startswith("moved/") else k): v
            for k, v in tree.items()}
    assert tree == expected_tree()

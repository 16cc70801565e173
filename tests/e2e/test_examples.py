"""The operators' examples of examples/, run for real: the Ansible playbook
against this host (connection local) and the test update service, and the
nginx mirror configuration with its add-release script serving installs.
Each skips only where its tool is not installed."""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
from dataclasses import dataclass

import pytest

from support.binaries import OUTPUT_PREFIX, SOURCE_DIR, run
from support.installs import DEFAULT_CONFIG, DOWNLOADED, RECORD, UNPACKED, expected_tree, \
    fatal, install, make_package, with_umask_022
from support.nginx import NGINX, mirror
from support.packages import make_tree, snapshot
from support.waits import wait_for

ANSIBLE_PLAYBOOK = shutil.which("ansible-playbook")
PLAYBOOK = os.path.join(SOURCE_DIR, "examples", "ansible", "install-velqor.yml")
ADD_RELEASE = os.path.join(SOURCE_DIR, "examples", "mirror", "add-release")

needs_ansible = pytest.mark.skipif(
    ANSIBLE_PLAYBOOK is None,
    reason="ansible-playbook is not installed (scripts/setup installs ansible-core)")
needs_nginx = pytest.mark.skipif(
    not os.path.exists(NGINX), reason="nginx is not installed (scripts/setup installs nginx-light)")


# --- the Ansible playbook ----------------------------------------------------

@dataclass
class playbook_run:
    """What one run of the example playbook did: its exit status, the
    totals of its recap lines over all hosts ({"ok": 5, "changed": 0,
    "failed": 0, ...}) and its output."""
    status: int
    totals: dict
    output: str


def run_playbook(fennik, service, clean_env, tmp_path, location, *options, hosts=None,
                 **variables):
    """Runs the example playbook with `options`, `variables` beside the
    service's settings, on localhost installing `location`, or on `hosts`
    (names for this host) installing `location`/NAME each."""
    work = tmp_path / "ansible"
    (work / "tmp").mkdir(parents=True, exist_ok=True)
    inventory = work / "hosts.ini"
    inventory.write_text("[velqor]\n" + "".join(
        f"{host} ansible_connection=local ansible_python_interpreter=/usr/bin/python3\n"
        for host in hosts or ["localhost"]))
    # The hosts of a batch run at once: each hands its password over in a
    # file of its own.
    settings = {
        "velqor_location": f"{location}/{{{{ inventory_hostname }}}}" if hosts else str(location),
        "fennik_command": fennik,
        "velqor_service_url": service.url,
        "velqor_ca_bundle": service.certs.ca,
        "velqor_service_user": service.user,
        "velqor_service_password": service.password,
        "velqor_password_file": f"{work}/password-{{{{ inventory_hostname }}}}",
        "velqor_install_delay": 1,
        **variables,
    }
    (work / "vars.json").write_text(json.dumps(settings))
    env = dict(clean_env, LC_ALL="C.UTF-8", ANSIBLE_NOCOLOR="1",
               ANSIBLE_LOCAL_TEMP=str(work / "tmp"), ANSIBLE_REMOTE_TEMP=str(work / "tmp"),
               ANSIBLE_RETRY_FILES_ENABLED="0")
    r = run([ANSIBLE_PLAYBOOK, "-i", str(inventory), PLAYBOOK, "-e", f"@{work / 'vars.json'}",
             *options], env=env, timeout=600, preexec_fn=with_umask_022)
    output = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    totals = {}
    for recap in re.findall(r"^\S+\s*:\s*(ok=.*)$", output, re.MULTILINE):
        for name, count in re.findall(r"(\w+)=(\d+)", recap):
            totals[name] = totals.get(name, 0) + int(count)
    assert totals, output
    assert [name for name in os.listdir(work) if name.startswith("password")] == []
    return playbook_run(r.returncode, totals, output)


def failure_message(output):
    """The message of the task that failed the host."""
    found = re.search(r"^fatal: \[localhost\]: FAILED! => (\{.*\})$", output, re.MULTILINE)
    assert found, output
    return json.loads(found.group(1))["msg"]


def ran(output, task):
    """Whether the playbook ran `task` (skipped tasks print no result line)."""
    block = output.split(f"TASK [{task}] ", 1)
    return len(block) == 2 and re.match(r"\**\n(ok|changed): ", block[1]) is not None


def start_stalled_install(fennik, service, env, location, tmp_path):
    """Starts an install that stalls half-way through its download and
    returns it, running, once the service has sent that half and the
    package file exists (how much of it reached the file depends on the
    download's buffers)."""
    sent_file = tmp_path / "sent"
    service.control(download_mode="stall", sent_file=str(sent_file))
    # A new location is built in a container beside it until it is whole.
    package = (location.parent / f".{location.name}.velqor-new" / "tree" / location.name
               / ".velqor-work" / "package")
    process = subprocess.Popen([fennik, "install", str(location), "--no-tracking"], env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        wait_for(f"the service to stall and {package} to exist",
                 lambda: (sent_file.exists(), package.exists()), all, process=process)
    except BaseException:
        process.kill()
        process.wait()
        raise
    return process


def kill_while_downloading(fennik, service, env, location, tmp_path):
    """Kills a stalled install with SIGKILL."""
    process = start_stalled_install(fennik, service, env, location, tmp_path)
    process.send_signal(signal.SIGKILL)
    process.wait()
    service.control()


@needs_ansible
def test_the_playbook_installs_once_and_then_changes_nothing(fennik, served, clean_env,
                                                             tmp_path):
    location = tmp_path / "opt" / "velqor"
    first = run_playbook(fennik, served, clean_env, tmp_path, location)
    assert (first.status, first.totals["failed"], first.totals["changed"] > 0) == (0, 0, True)
    assert ran(first.output, "Verify the installation"), first.output
    assert snapshot(location) == expected_tree()
    requests = len(served.requests())

    # Installed, and no release expected: nothing to do.
    again = run_playbook(fennik, served, clean_env, tmp_path, location)
    assert (again.status, again.totals["failed"], again.totals["changed"]) == (0, 0, 0)
    # Expected by its version: nothing to do either.
    again = run_playbook(fennik, served, clean_env, tmp_path, location,
                         velqor_expected_version="1.0.0")
    assert (again.status, again.totals["failed"], again.totals["changed"]) == (0, 0, 0)
    assert not ran(again.output, "Verify the installation")
    assert snapshot(location) == expected_tree()
    assert len(served.requests()) == requests


@needs_ansible
def test_the_playbook_installs_where_an_install_was_killed(fennik, served, service_env,
                                                           clean_env, tmp_path):
    location = tmp_path / "velqor"
    kill_while_downloading(fennik, served, service_env, location, tmp_path)
    # What the killed run leaves is no installation: nothing at its name.
    assert not location.exists()

    done = run_playbook(fennik, served, clean_env, tmp_path, location)
    assert (done.status, done.totals["failed"]) == (0, 0)
    assert snapshot(location) == expected_tree()
    assert sorted(os.listdir(tmp_path)).count(".velqor.velqor-new") == 0


@needs_ansible
def test_the_playbook_installs_from_a_cache_file_and_removes_its_copy(fennik, service,
                                                                      product, clean_env,
                                                                      tmp_path):
    # The service offers nothing: every byte comes from the cache file.
    cache = tmp_path / "velqor.pkg"
    cache.write_bytes(product[1])
    on_host = tmp_path / "host" / "cache" / "velqor.pkg"
    location = tmp_path / "velqor"
    variables = {"velqor_cache_file": str(cache), "velqor_host_cache_file": str(on_host)}
    done = run_playbook(fennik, service, clean_env, tmp_path, location, **variables)
    assert (done.status, done.totals["failed"]) == (0, 0)
    assert ran(done.output, "Copy the cache file to the host"), done.output
    assert snapshot(location) == expected_tree()
    assert os.listdir(on_host.parent) == []
    assert service.requests() == []

    # The same cache file again: its digest is the installed one.
    again = run_playbook(fennik, service, clean_env, tmp_path, location, **variables)
    assert (again.status, again.totals["failed"], again.totals["changed"]) == (0, 0, 0)
    assert os.listdir(on_host.parent) == []


@needs_ansible
def test_the_playbook_refuses_a_cache_file_of_another_digest(fennik, service, product,
                                                           clean_env, tmp_path):
    cache = tmp_path / "velqor.pkg"
    cache.write_bytes(product[1])
    digest = hashlib.sha256(product[1]).hexdigest()
    location = tmp_path / "velqor"
    refused = run_playbook(fennik, service, clean_env, tmp_path, location,
                           velqor_cache_file=str(cache),
                           velqor_host_cache_file=str(tmp_path / "host" / "velqor.pkg"),
                           velqor_expected_sha256="AB" * 32)
    assert (refused.status, refused.totals["failed"], refused.totals["changed"]) == (2, 1, 0)
    assert failure_message(refused.output) == (
        f"{cache} is not the expected package: its SHA-256 is {digest}, not {'ab' * 32}")
    assert not location.exists() and not (tmp_path / "host").exists()


OTHER_FILES = {"bin/velqor": (b"#!/bin/sh\necho other\n", 0o755)}


@needs_ansible
@pytest.mark.parametrize("expected", ["version", "cache file", "earlier fennik"])
def test_the_playbook_fails_a_host_of_another_release_and_removes_nothing(
        fennik, served, pack, product, clean_env, tmp_path, expected):
    location = tmp_path / "velqor"
    installed = run_playbook(fennik, served, clean_env, tmp_path, location)
    assert installed.status == 0, installed.output
    held = f"velqor 1.0.0 (package SHA-256 {hashlib.sha256(product[1]).hexdigest()})"
    variables = {"velqor_host_cache_file": str(tmp_path / "host" / "velqor.pkg")}
    if expected == "version":
        variables["velqor_expected_version"] = "2.0.0"
        wanted = "version 2.0.0"
    elif expected == "cache file":
        make_tree(tmp_path / "other-tree", OTHER_FILES)
        other = make_package(pack, tmp_path / "other-tree", tmp_path / "other.pkg")
        variables["velqor_cache_file"] = str(tmp_path / "other.pkg")
        wanted = f"package SHA-256 {hashlib.sha256(other).hexdigest()}"
    else:
        # What an earlier fennik made: config.info and no record.
        os.unlink(location / RECORD)
        variables["velqor_expected_version"] = "1.0.0"
    before = snapshot(location)

    refused = run_playbook(fennik, served, clean_env, tmp_path, location, **variables)
    assert (refused.status, refused.totals["failed"], refused.totals["changed"]) == (2, 1, 0)
    if expected == "earlier fennik":
        assert failure_message(refused.output) == (
            f"{location} holds an installation made by an earlier fennik (config.info without "
            "record), whose release cannot be told, expected version 1.0.0; nothing was changed")
    else:
        assert failure_message(refused.output) == (
            f"{location} holds {held}, not the expected {wanted}; nothing was changed")
    assert snapshot(location) == before
    assert not (tmp_path / "host").exists()


@needs_ansible
def test_the_playbook_fails_a_host_given_another_release_by_the_service(fennik, served,
                                                                       product, clean_env,
                                                                       tmp_path):
    location = tmp_path / "velqor"
    done = run_playbook(fennik, served, clean_env, tmp_path, location,
                        velqor_expected_version="2.0.0")
    assert (done.status, done.totals["failed"]) == (2, 1)
    assert failure_message(done.output) == (
        f"{location} now holds velqor 1.0.0 (package SHA-256 "
        f"{hashlib.sha256(product[1]).hexdigest()}), not the expected version 2.0.0")
    assert snapshot(location) == expected_tree()


@needs_ansible
@pytest.mark.parametrize("serial, batches", [(None, 1), (1, 2)])
def test_the_playbook_runs_its_hosts_in_batches(fennik, served, clean_env, tmp_path,
                                                serial, batches):
    variables = {} if serial is None else {"velqor_serial": serial}
    done = run_playbook(fennik, served, clean_env, tmp_path, tmp_path, hosts=["first", "second"],
                        **variables)
    assert (done.status, done.totals["failed"]) == (0, 0), done.output
    assert done.output.count("TASK [Ask fennik for the state of the location]") == batches
    for host in ("first", "second"):
        assert snapshot(tmp_path / host) == expected_tree()


@needs_ansible
def test_the_playbook_in_check_mode_names_the_hosts_it_would_install(fennik, served,
                                                                     clean_env, tmp_path):
    location = tmp_path / "velqor"
    checked = run_playbook(fennik, served, clean_env, tmp_path, location, "--check")
    assert (checked.status, checked.totals["failed"], checked.totals["changed"]) == (0, 0, 0)
    assert re.search(r"^ok: \[localhost\] => \{\n    \"msg\": \"would install velqor in "
                     + re.escape(str(location)) + r"\"\n\}$", checked.output,
                     re.MULTILINE), checked.output
    assert not location.exists()
    assert served.requests() == []

    assert run_playbook(fennik, served, clean_env, tmp_path, location).status == 0
    checked = run_playbook(fennik, served, clean_env, tmp_path, location, "--check")
    assert (checked.status, checked.totals["changed"]) == (0, 0)
    assert "would install" not in checked.output


@needs_ansible
def test_the_playbook_bounds_fenniks_time_and_leaves_nothing(fennik, served, clean_env,
                                                             tmp_path):
    served.control(download_mode="stall")
    location = tmp_path / "velqor"
    # The task timeout only bounds this test should fennik not end the run.
    stalled = run_playbook(fennik, served, clean_env, tmp_path, location,
                           velqor_max_time=2, velqor_task_timeout=20, velqor_install_retries=0)
    assert (stalled.status, stalled.totals["failed"]) == (2, 1)
    assert "Fatal error: the download did not finish within 2 seconds" in stalled.output
    assert [name for name in os.listdir(tmp_path) if "velqor" in name] == []


@needs_ansible
def test_the_playbook_waits_for_a_location_in_use_up_to_the_task_timeout(
        fennik, served, service_env, clean_env, tmp_path):
    location = tmp_path / "velqor"
    process = start_stalled_install(fennik, served, service_env, location, tmp_path)
    try:
        busy = run_playbook(fennik, served, clean_env, tmp_path, location,
                            velqor_task_timeout=2, velqor_poll_delay=1)
    finally:
        process.send_signal(signal.SIGKILL)
        process.wait()
    assert (busy.status, busy.totals["failed"]) == (2, 1), busy.output
    assert failure_message(busy.output) == (
        f"{location} is still in use by another fennik after 2 seconds; nothing was changed")
    assert re.findall(r"^FAILED - RETRYING: .*Ask fennik", busy.output, re.MULTILINE) != []


# --- the README's recipe for operators without Ansible -----------------------

def readme_recipe():
    """The shell lines of the README that install unless velqor is there,
    after removing a killed installation's leftovers."""
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("    loc=/opt/velqor\n")
    end = text.index("\n\n", start)
    return "\n".join(line[4:] for line in text[start:end].splitlines()) + "\n"


def test_the_readme_recipe_replaces_a_killed_install_and_then_leaves_it(fennik, served, product,
                                                                        service_env, tmp_path):
    location = tmp_path / "velqor"
    kill_while_downloading(fennik, served, service_env, location, tmp_path)
    (tmp_path / "bin").mkdir()
    os.symlink(fennik, tmp_path / "bin" / "fennik")
    script = readme_recipe().replace("/opt/velqor", str(location))
    env = dict(service_env, PATH=f"{tmp_path / 'bin'}:{os.environ['PATH']}")

    r = run(["/bin/sh", "-eu", "-c", script], env=env, preexec_fn=with_umask_022)
    assert (r.returncode, r.stdout) == (0, OUTPUT_PREFIX + DOWNLOADED + UNPACKED), r.stderr
    assert snapshot(location) == expected_tree()

    r = run(["/bin/sh", "-eu", "-c", script], env=env)
    assert (r.returncode, r.stdout) == (0, f"velqor is installed in {location}\n".encode())
    assert snapshot(location) == expected_tree()


# --- the nginx mirror --------------------------------------------------------

BETA_FILES = {"bin/velqor": (b"#!/bin/sh\necho beta\n", 0o755)}
BETA_CONFIG = DEFAULT_CONFIG.replace(
    b"{\n", b"{\n    updates\n    {\n        stream beta\n    }\n", 1)


@pytest.fixture
def nginx_mirror(tmp_path):
    running = mirror(tmp_path / "nginx")
    yield running
    running.stop()


def add_release(root, package, version, *stream):
    r = run([ADD_RELEASE, str(root), str(package), version, *stream])
    assert r.returncode == 0, r.stderr
    return r.stdout


@needs_nginx
def test_the_add_release_script_writes_the_answer_and_the_package(nginx_mirror, product,
                                                                  tmp_path):
    package = tmp_path / "velqor.pkg"
    package.write_bytes(product[1])
    digest = hashlib.sha256(product[1]).hexdigest()
    out = add_release(nginx_mirror.root, package, "1.2.3")
    assert out == f"default: 1.2.3 ({digest}, {len(product[1])} bytes)\n".encode()
    served = os.path.join(nginx_mirror.root, "default")
    assert os.path.islink(served)
    with open(os.path.join(served, "release.json"), encoding="utf-8") as f:
        answer = json.load(f)
    assert {k: answer[k] for k in ("version", "artifact_hash", "update_size")} == {
        "version": "1.2.3", "artifact_hash": digest, "update_size": len(product[1])}
    with open(os.path.join(served, "package"), "rb") as f:
        assert f.read() == product[1]
    for bad in (["1.2.3", "../x"], ["1 2"], ["1.2.3", ".releases"]):
        r = run([ADD_RELEASE, str(nginx_mirror.root), str(package), *bad])
        assert r.returncode == 2 and b"must be a plain name" in r.stderr


@needs_nginx
def test_installs_through_the_example_nginx_mirror(fennik, pack, nginx_mirror, product,
                                                   clean_env, tmp_path):
    package = tmp_path / "velqor.pkg"
    package.write_bytes(product[1])
    add_release(nginx_mirror.root, package, "1.2.3")
    make_tree(tmp_path / "beta-tree", BETA_FILES)
    make_package(pack, tmp_path / "beta-tree", tmp_path / "beta.pkg")
    add_release(nginx_mirror.root, tmp_path / "beta.pkg", "2.0.0-rc1", "beta")
    # The mirror needs no account: none is configured, none is sent.
    env = dict(clean_env, FENNIK_SERVICE_URL=nginx_mirror.url,
               FENNIK_CA_BUNDLE=nginx_mirror.certs.ca)

    r = install(fennik, env, tmp_path / "default", "--no-tracking")
    assert (r.returncode, r.stdout, r.stderr) == (0, OUTPUT_PREFIX + DOWNLOADED + UNPACKED, b"")
    assert snapshot(tmp_path / "default") == expected_tree()

    r = install(fennik, env, tmp_path / "beta", "--stream", "beta", "--no-tracking")
    assert r.returncode == 0, r.stderr
    assert snapshot(tmp_path / "beta") == expected_tree(BETA_CONFIG, BETA_FILES, {})

    queried = [line for line in nginx_mirror.access_log() if "/api/qup/cli/update/v1/" in line]
    assert len(queried) == 4 and all('" 200 ' in line for line in queried)


@needs_nginx
def test_a_cut_cache_download_resumes_from_the_mirror(fennik, nginx_mirror, product, clean_env,
                                                     tmp_path):
    package = tmp_path / "velqor.pkg"
    package.write_bytes(product[1])
    add_release(nginx_mirror.root, package, "1.2.3")
    env = dict(clean_env, FENNIK_SERVICE_URL=nginx_mirror.url,
               FENNIK_CA_BUNDLE=nginx_mirror.certs.ca)
    # What a cut transfer leaves: the first half beside its release's digest.
    target = tmp_path / "cache" / "velqor.pkg"
    target.parent.mkdir()
    half = len(product[1]) // 2
    (target.parent / ".velqor.pkg.fennik-partial").write_bytes(product[1][:half])
    (target.parent / ".velqor.pkg.fennik-partial.sha256").write_text(
        hashlib.sha256(product[1]).hexdigest() + "\n")

    r = run([fennik, "cache", str(target), "--no-tracking"], env=env)
    assert (r.returncode, r.stderr) == (0, b"")
    assert target.read_bytes() == product[1]
    assert os.listdir(target.parent) == ["velqor.pkg"]
    download = [line for line in nginx_mirror.access_log() if "/download/linux" in line]
    assert len(download) == 1 and '" 206 ' in download[0]


@needs_nginx
@pytest.mark.parametrize("stream", ["nosuch", "../default", ".releases", "beta/../default"])
def test_the_mirror_refuses_other_streams_and_nothing_is_left_behind(fennik, nginx_mirror,
                                                                     product, clean_env,
                                                                     tmp_path, stream):
    package = tmp_path / "velqor.pkg"
    package.write_bytes(product[1])
    add_release(nginx_mirror.root, package, "1.2.3")
    env = dict(clean_env, FENNIK_SERVICE_URL=nginx_mirror.url,
               FENNIK_CA_BUNDLE=nginx_mirror.certs.ca)
    parent = tmp_path / "parent"
    parent.mkdir()
    r = install(fennik, env, parent / "velqor", "--stream", stream, "--no-tracking")
    assert (r.returncode, r.stderr) == (1, fatal(b"GET failed... status code: 404, message: "))
    assert os.listdir(parent) == []

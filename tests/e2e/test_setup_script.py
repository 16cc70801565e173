"""scripts/setup: it refreshes the package lists and installs only when a
package is missing, and then only what is missing. apt-get and dpkg-query
are stand-ins that record their calls, so nothing is installed."""
import os
import stat

import pytest

from support.binaries import SOURCE_DIR, run

SETUP = os.path.join(SOURCE_DIR, "scripts", "setup")

# dpkg-query answers "installed" for every package but those named in
# $MISSING; apt-get and sudo only record their arguments.
STAND_INS = {
    "dpkg-query": '#!/bin/sh\nfor last; do :; done\n'
                  'case " $MISSING " in *" $last "*) exit 1 ;; esac\nprintf installed\n',
    "apt-get": '#!/bin/sh\necho "apt-get $*" >> "$CALLS"\n',
    "sudo": '#!/bin/sh\nexec "$@"\n',
}


@pytest.fixture
def stand_ins(tmp_path):
    folder = tmp_path / "bin"
    folder.mkdir()
    for name, script in STAND_INS.items():
        (folder / name).write_text(script)
        (folder / name).chmod(stat.S_IRWXU)
    return folder


@pytest.mark.parametrize("missing, calls", [
    ("", []),
    ("nginx-light", ["apt-get update -q",
                     "apt-get install -y -q --no-install-recommends nginx-light"]),
    ("cmake ansible-core", ["apt-get update -q",
                            "apt-get install -y -q --no-install-recommends cmake ansible-core"]),
])
def test_apt_get_runs_only_for_missing_packages(stand_ins, tmp_path, missing, calls):
    log = tmp_path / "calls"
    env = {"PATH": f"{stand_ins}:/usr/bin:/bin", "MISSING": missing, "CALLS": str(log)}
    r = run(["/bin/sh", SETUP], env=env)
    assert r.returncode == 0, r.stderr
    assert (log.read_text().splitlines() if log.exists() else []) == calls
    if not missing:
        assert r.stdout == b"scripts/setup: every package is installed\n"

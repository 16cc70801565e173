"""The rollback of an install that fails after its record was published
removes the record only while the name still holds the file the run made:
a file that took the name meanwhile is not the run's to remove."""
import os
import signal
import subprocess

import pytest

from support.binaries import OUTPUT_PREFIX
from support.installs import RECORD, with_umask_022
from support.packages import build_signs_with_development_key
from test_kill_points import RECORD_RENAMES, held_env, wait_until_stopped

pytestmark = pytest.mark.skipif(not build_signs_with_development_key(),
                                reason="this build checks packages with another key")


def test_a_record_replaced_after_its_rename_stays(fennik, clean_env, product, tmp_path):
    cache = tmp_path / "velqor.cache"
    cache.write_bytes(product[1])
    location = tmp_path / "velqor"
    location.mkdir(mode=0o770)
    process = subprocess.Popen(
        [fennik, "install", str(location), "--no-tracking", "--from-cache", str(cache)],
        env=held_env(clean_env, "rename", RECORD_RENAMES), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, preexec_fn=with_umask_022)
    try:
        wait_until_stopped(process)
        # Held right after the record moved into the work directory: its
        # name now holds another file, and the names still to be published
        # are taken, so that the run fails and rolls back.
        # The other file is made before the record goes, so that it cannot
        # be given the record's inode number again.
        record = location / RECORD
        other = record.with_name("other")
        other.write_bytes(b"not the run's\n")
        os.replace(other, record)
        for name in ("bin", "lib", "share", "config.info"):
            (location / name).write_bytes(b"taken\n")
        process.send_signal(signal.SIGCONT)
        stdout, stderr = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    # Unpacking did not finish: it ends with publishing what it made.
    assert (process.returncode, stdout) == (1, OUTPUT_PREFIX + b"Unpacking package ...")
    assert stderr.startswith(b"Fatal error: Failed to publish %s/" % str(location).encode())
    assert stderr.endswith(b": File exists\n") and stderr.count(b"\n") == 1
    assert record.read_bytes() == b"not the run's\n"
    assert sorted(os.listdir(location / ".velqor-work")) == ["record.jsonl"]

"""The test update service (tools/update_service) as a peer of the tests."""
import json
import os
import subprocess

from support.binaries import SOURCE_DIR, port_from, start_peer, stop_process
from support.certs import make_certificates

SERVICE = os.path.join(SOURCE_DIR, "tools", "update_service", "update_service.py")
PYTHON = "/usr/bin/python3"


class update_service:
    """A running update service with its own certificates, packages, control
    file and request log in `directory`."""

    def __init__(self, directory, user="operator", password="s3cret"):
        self.directory = str(directory)
        self.user = user
        self.password = password
        self.certs = make_certificates(os.path.join(self.directory, "certs"))
        self.packages = os.path.join(self.directory, "packages")
        self.control_file = os.path.join(self.directory, "control.json")
        self.log_file = os.path.join(self.directory, "requests.jsonl")
        os.makedirs(self.packages, exist_ok=True)
        port_file = os.path.join(self.directory, "port")
        self.process = start_peer(
            [PYTHON, SERVICE, "--packages", self.packages, "--cert", self.certs.cert,
             "--key", self.certs.key, "--user", user, "--password", password,
             "--control", self.control_file, "--log", self.log_file,
             "--port-file", port_file],
            stdout=subprocess.DEVNULL)
        self.port = port_from(port_file, self.process, "the update service")
        self.url = f"https://127.0.0.1:{self.port}/"

    def reset(self):
        """Forgets packages, control settings and logged requests, so that
        one running service can serve test after test."""
        for name in os.listdir(self.packages):
            os.remove(os.path.join(self.packages, name))
        for path in (self.control_file, self.log_file):
            if os.path.exists(path):
                os.remove(path)

    def add_package(self, data, stream="default"):
        """Makes `data` the package of `stream` and returns it."""
        with open(os.path.join(self.packages, stream), "wb") as f:
            f.write(data)
        return data

    def control(self, **settings):
        """Changes the answers (keys as in update_service.py)."""
        with open(self.control_file, "w", encoding="utf-8") as f:
            json.dump(settings, f)

    def requests(self):
        """The requests received so far, oldest first."""
        if not os.path.exists(self.log_file):
            return []
        with open(self.log_file, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def environment(self, base):
        """`base` plus the settings that point fennik at this service."""
        env = dict(base)
        env.update({
            "FENNIK_SERVICE_URL": self.url,
            "FENNIK_CA_BUNDLE": self.certs.ca,
            "FENNIK_SERVICE_USER": self.user,
            "FENNIK_SERVICE_PASSWORD": self.password,
        })
        return env

    def stop(self):
        stop_process(self.process)


def without_retries(env):
    """`env` with retries turned off (FENNIK_RETRIES=0): each request is made
    once and a failure ends the run as it did before retries existed."""
    return dict(env, FENNIK_RETRIES="0")


"""nginx as a peer of the tests: the mirror configuration of examples/
served over HTTPS on 127.0.0.1, with the tests' certificates, a root, logs
and temporary files of its own."""
import os
import re
import shutil
import subprocess

from support.binaries import SOURCE_DIR, start_peer, stop_process
from support.certs import make_certificates
from support.ports import free_port, started

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
MIRROR_CONFIG = os.path.join(SOURCE_DIR, "examples", "mirror", "velqor-mirror.conf")

_MAIN = """\
worker_processes 1;
master_process off;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {work}/access.log;
  client_body_temp_path {work}/tmp/body;
  proxy_temp_path {work}/tmp/proxy;
  fastcgi_temp_path {work}/tmp/fastcgi;
  uwsgi_temp_path {work}/tmp/uwsgi;
  scgi_temp_path {work}/tmp/scgi;
  include {work}/mirror.conf;
}}
"""


def _replace_directive(text, name, value):
    """`text` with the one `name ...;` directive's arguments set to `value`."""
    pattern = re.compile(r"^(\s*" + re.escape(name) + r")\s[^;]*;", re.MULTILINE)
    changed, count = pattern.subn(lambda m: f"{m.group(1)} {value};", text)
    assert count == 1, f"{name} appears {count} times in {MIRROR_CONFIG}"
    return changed


class mirror:
    """The example mirror configuration, unchanged but for where it listens,
    its certificate and its root. nginx cannot report a port that the
    system chose, so a free port is picked and the start retried when
    another program took it in between."""

    def __init__(self, directory, attempts=5):
        self.work = str(directory)
        self.root = os.path.join(self.work, "root")
        for name in ("root", "tmp"):
            os.makedirs(os.path.join(self.work, name), exist_ok=True)
        self.certs = make_certificates(os.path.join(self.work, "certs"))
        with open(MIRROR_CONFIG, encoding="utf-8") as f:
            self.template = f.read()
        for _ in range(attempts):
            self.port = free_port()
            if self._start():
                self.url = f"https://127.0.0.1:{self.port}/"
                return
        raise RuntimeError("nginx did not start: " + self.error_log())

    def _start(self):
        config = _replace_directive(self.template, "listen", f"127.0.0.1:{self.port} ssl")
        config = _replace_directive(config, "ssl_certificate", self.certs.cert)
        config = _replace_directive(config, "ssl_certificate_key", self.certs.key)
        config = _replace_directive(config, "root", self.root)
        with open(os.path.join(self.work, "mirror.conf"), "w", encoding="utf-8") as f:
            f.write(config)
        main = os.path.join(self.work, "nginx.conf")
        with open(main, "w", encoding="utf-8") as f:
            f.write(_MAIN.format(work=self.work))
        self.process = start_peer([NGINX, "-c", main, "-p", self.work],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if started(self.process, self.port):
            return True
        self.stop()
        return False

    def error_log(self):
        path = os.path.join(self.work, "error.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def access_log(self):
        """The requests so far, one line each (nginx's combined format)."""
        path = os.path.join(self.work, "access.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def stop(self):
        stop_process(self.process)

"""Proxies for the tests: tinyproxy on 127.0.0.1 with Basic authentication,
its configuration and log in the test's directory; and a broken proxy that
drops or garbles every tunnel."""
import os
import socket
import subprocess
import threading

from support.binaries import start_peer, stop_process
from support.ports import free_port, started

TINYPROXY = "/usr/bin/tinyproxy"


class proxy:
    """tinyproxy requiring `user`:`password`. tinyproxy cannot report a port
    that the system chose, so a free port is picked and the start retried
    when another program took it in between."""

    def __init__(self, directory, user="agent", password="hunter2", attempts=5):
        self.directory = str(directory)
        self.user = user
        self.password = password
        self.log_file = os.path.join(self.directory, "tinyproxy.log")
        os.makedirs(self.directory, exist_ok=True)
        for _ in range(attempts):
            self.port = free_port()
            if self._start():
                return
        raise RuntimeError("tinyproxy did not start")

    def _start(self):
        config = os.path.join(self.directory, "tinyproxy.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"Port {self.port}\n"
                    "Listen 127.0.0.1\n"
                    "Timeout 60\n"
                    f'LogFile "{self.log_file}"\n'
                    "LogLevel Connect\n"
                    "MaxClients 16\n"
                    "Allow 127.0.0.1\n"
                    f"BasicAuth {self.user} {self.password}\n")
        self.process = start_peer([TINYPROXY, "-d", "-c", config], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        if started(self.process, self.port):
            return True
        self.stop()
        return False

    def log(self):
        if not os.path.exists(self.log_file):
            return ""
        with open(self.log_file, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        stop_process(self.process)


class broken_proxy:
    """A proxy that takes each connection, reads the request head, answers
    `reply` (nothing when None) and closes: a proxy that drops or garbles
    the tunnel. Listens on a port the system chose."""

    def __init__(self, reply=None):
        self.reply = reply
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.listener.settimeout(0.1)
        self.requests = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            with connection:
                connection.settimeout(10)
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = connection.recv(4096)
                    if not chunk:
                        break
                    head += chunk
                self.requests.append(head)
                if self.reply is not None:
                    connection.sendall(self.reply)

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=10)
        self.listener.close()

#!/usr/bin/python3
"""A relay of the tests between fennik and the test update service: an
unreliable network on demand.

It listens on 127.0.0.1 (a port the system chose) with TLS (a certificate of
the tests' CA), forwards each request to the upstream service over TLS, and
logs every request as one JSON object per line: its number, its kind
("query", "download" or "other") and number among that kind, the request
line, the Range, Authorization and Proxy-Authorization headers (null when
absent) and the time it arrived (monotonic seconds).

Rules, a JSON list read from the rules file on every request, change what a
request gets; the first that matches applies:

  {"kind": "download", "nth": [1], ...}   kind: "query", "download" or
                                          absent (any); nth: the numbers
                                          among that kind (absent: all)
  "status": 503, "retry_after": "1"       answer this status (and header)
                                          instead of forwarding
  "close": true                           close the connection without an
                                          answer
  "cut_after": N                          forward, and cut the connection
                                          (no TLS close) after N body bytes
                                          (0: right after the head)
  "stall_after": N, "stall_seconds": S    forward, pausing S seconds after N
                                          body bytes (or until the client
                                          leaves), then go on

--authorization VALUE makes the relay send that Authorization header
upstream, whatever the client sent: a mirror that needs no account in
front of a service that does. The port is written to --port-file once the
relay accepts connections. It stops on SIGTERM or SIGINT.

As a module, `relay` runs it as a peer of a test.
"""
import argparse
import http.client
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

from support.binaries import SOURCE_DIR, port_from, start_peer, stop_process

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "update_service"))
import tls_server  # noqa: E402

# The relay runs as `python3 -m support.relay` from here.
E2E_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

QUERY_PATH = "/api/qup/cli/update/v1/version/linux"
DOWNLOAD_PATH = "/api/qup/cli/update/v1/download/linux"
CHUNK = 256 * 1024
# Headers passed back from the service to the client.
ANSWER_HEADERS = ("Content-Type", "Content-Length", "Content-Range", "Retry-After")


def request_kind(path):
    return {QUERY_PATH: "query", DOWNLOAD_PATH: "download"}.get(path, "other")


class relay_state:
    def __init__(self, args):
        self.upstream = urllib.parse.urlsplit(args.upstream)
        self.upstream_context = ssl.create_default_context(cafile=args.ca)
        self.rules_file = args.rules
        self.log_file = args.log
        self.authorization = args.authorization
        self.lock = threading.Lock()
        self.counts = {}
        self.total = 0

    def rules(self):
        if not os.path.exists(self.rules_file):
            return []
        with open(self.rules_file, encoding="utf-8") as f:
            return json.load(f)

    def count(self, kind):
        with self.lock:
            self.total += 1
            self.counts[kind] = self.counts.get(kind, 0) + 1
            return self.total, self.counts[kind]

    def log(self, entry):
        with self.lock, open(self.log_file, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class handler(tls_server.handler):
    def do_GET(self):
        arrived = time.monotonic()
        path = urllib.parse.urlsplit(self.path).path
        kind = request_kind(path)
        number, index = self.state.count(kind)
        self.state.log({"n": number, "kind": kind, "index": index, "line": self.requestline,
                        "range": self.headers.get("Range"),
                        "authorization": self.headers.get("Authorization"),
                        "proxy_authorization": self.headers.get("Proxy-Authorization"),
                        "time": arrived})
        rule = next((r for r in self.state.rules()
                     if r.get("kind", kind) == kind and index in r.get("nth", [index])), {})
        self.close_connection = True
        if rule.get("close"):
            return
        if "status" in rule:
            self.answer_status(rule)
            return
        self.forward(rule)

    def answer_status(self, rule):
        body = b"relayed status\n"
        self.send_response(rule["status"])
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        if "retry_after" in rule:
            self.send_header("Retry-After", str(rule["retry_after"]))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def forward(self, rule):
        upstream = self.state.upstream
        connection = http.client.HTTPSConnection(upstream.hostname, upstream.port,
                                                 context=self.state.upstream_context,
                                                 timeout=60)
        headers = {name: value for name, value in self.headers.items()
                   if name.lower() not in ("host", "connection")}
        if self.state.authorization is not None:
            headers["Authorization"] = self.state.authorization
        try:
            connection.request("GET", self.path, headers=headers)
            answer = connection.getresponse()
            self.send_response(answer.status)
            for name in ANSWER_HEADERS:
                if answer.getheader(name) is not None:
                    self.send_header(name, answer.getheader(name))
            self.send_header("Connection", "close")
            self.end_headers()
            self.send_body(answer, rule)
        finally:
            connection.close()

    def send_body(self, answer, rule):
        cut = rule.get("cut_after")
        stall = rule.get("stall_after")
        sent = 0
        if cut == 0:
            self.wfile.flush()
            self.cut_connection()
            return
        while True:
            # Never past a point where something is to happen.
            want = CHUNK
            for point in (cut, stall):
                if point is not None and point > sent:
                    want = min(want, point - sent)
            block = answer.read(want)
            if not block:
                break
            self.wfile.write(block)
            sent += len(block)
            if cut is not None and sent >= cut:
                self.wfile.flush()
                self.cut_connection()
                return
            if stall is not None and sent == stall:
                self.wfile.flush()
                if not self.pause(float(rule.get("stall_seconds", 120))):
                    return
        self.wfile.flush()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--upstream", required=True, help="the service, https://HOST:PORT")
    parser.add_argument("--ca", required=True, help="CA that the service's certificate has")
    parser.add_argument("--cert", required=True, help="the relay's certificate chain (PEM)")
    parser.add_argument("--key", required=True, help="the relay's private key (PEM)")
    parser.add_argument("--rules", required=True, help="rules file (JSON), read on every request")
    parser.add_argument("--log", required=True, help="request log, one JSON object per line")
    parser.add_argument("--port-file", required=True, help="where to write the chosen port")
    parser.add_argument("--authorization", help="Authorization header sent upstream")
    args = parser.parse_args(argv)

    tls_server.server(handler, relay_state(args), args.cert, args.key).serve_until_signalled(
        args.port_file)
    return 0


class relay:
    """The relay as a peer of a test, in front of `service` (support.service),
    with its files in `directory`."""

    def __init__(self, directory, service, authorization=None):
        self.directory = str(directory)
        os.makedirs(self.directory, exist_ok=True)
        self.rules_file = os.path.join(self.directory, "rules.json")
        self.log_file = os.path.join(self.directory, "requests.jsonl")
        port_file = os.path.join(self.directory, "port")
        command = [sys.executable, "-m", "support.relay", "--upstream", service.url,
                   "--ca", service.certs.ca, "--cert", service.certs.cert,
                   "--key", service.certs.key, "--rules", self.rules_file,
                   "--log", self.log_file, "--port-file", port_file]
        if authorization is not None:
            command += ["--authorization", authorization]
        self.process = start_peer(command, cwd=E2E_DIR, stdout=subprocess.DEVNULL)
        self.port = port_from(port_file, self.process, "the relay")
        self.url = f"https://127.0.0.1:{self.port}/"

    def rules(self, *rules):
        """Replaces the rules (see above)."""
        tls_server.write_atomically(self.rules_file, json.dumps(list(rules)))

    def requests(self, kind=None):
        """The requests logged so far (of `kind` only, when given), oldest first."""
        if not os.path.exists(self.log_file):
            return []
        with open(self.log_file, encoding="utf-8") as f:
            entries = [json.loads(line) for line in f]
        return [e for e in entries if kind is None or e["kind"] == kind]

    def stop(self):
        stop_process(self.process)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

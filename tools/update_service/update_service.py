#!/usr/bin/python3
"""A stand-in for the vendor's update service, for tests and the demo.

It serves, over HTTPS on 127.0.0.1, the two requests that fennik makes:

  GET /api/qup/cli/update/v1/version/linux[?stream=...&product=...]
      the newest release as JSON: version, artifact_hash (SHA-256 of the
      package, lowercase hex), update_size, timestamp, release_date
  GET /api/qup/cli/update/v1/download/linux[?stream=...]
      the package bytes; a "Range: bytes=N-" header asks for the bytes from
      N on, answered 206 with Content-Range (416 when N is past the end)

Packages come from a directory: the file "default" is the package of
requests without a stream, a file named like a stream is that stream's
package. Every request must carry HTTP Basic authentication with the
expected user and password (401 otherwise), and is appended to the request
log as one JSON object per line (method, path, query, params, headers, and
connection: the client's address and port, the same for requests that
share a connection).

Behaviour can be changed while the service runs through a control file of
JSON, read on every request (all keys optional):

  query_status      HTTP status of the release query (default 200)
  query_body        raw body of the release query instead of the JSON
  version           release version (default "1.0.0")
  hash              "correct" (default), "wrong", "upper" or "missing"
  update_size       "correct" (default), "missing" or a number
  download_status   HTTP status of the download (default 200)
  download_body     body sent with a download status other than 200
  download_mode     "normal" (default), "no_length" (no Content-Length,
                    the end of the body is the end of the connection),
                    "cut" (announces the whole package, sends half of it,
                    closes), "stall" (sends half, then nothing until the
                    client leaves or stall_seconds pass), "stall_no_length"
                    (a stall without Content-Length), "endless" (no
                    Content-Length, the package and then zero bytes
                    without end, until the client leaves)
  ranges            false: a Range header is ignored and the whole package
                    is sent with 200 (default true)
  stall_seconds     how long a stall lasts at most (default 120)
  cut_at            where "cut" and "stall" stop: a count of the answer's
                    body bytes (default: half of the body)
  retry_after       the Retry-After header sent with a query_status or
                    download_status other than 200
  faulty_queries    the query_* settings apply to this many release
                    queries only (counted in the request log, so a fresh
                    log counts anew); later ones are answered normally
  faulty_downloads  the same for the download_* settings, cut_at and
                    stall_seconds
  announced_length  the Content-Length of the download (a number, or its
                    decimal text for values past 64 bits) instead of the
                    body's own; the body stays the package (or the rest
                    asked for) and the connection is closed after it
  announced_total   the total of a 206 answer's Content-Range instead of
                    the package's size (a number or its decimal text)
  sent_file         a file that receives the number of body bytes sent,
                    written once they are all handed to the system (so a
                    test knows when a stall has begun)

The port, chosen by the system, is written to --port-file (atomically) and
printed as "port N" on standard output once the service accepts requests.
It stops on SIGTERM or SIGINT.
"""
import argparse
import base64
import hashlib
import json
import os
import sys
import threading
import urllib.parse

import tls_server

QUERY_PATH = "/api/qup/cli/update/v1/version/linux"
DOWNLOAD_PATH = "/api/qup/cli/update/v1/download/linux"
CHUNK = 256 * 1024
# The control keys that "faulty_queries" and "faulty_downloads" limit.
QUERY_KEYS = ("query_status", "query_body", "retry_after")
DOWNLOAD_KEYS = ("download_status", "download_body", "download_mode", "stall_seconds", "cut_at",
                 "retry_after")


class service_state:
    """Settings shared by all request threads."""

    def __init__(self, args):
        self.packages = args.packages
        self.control_file = args.control
        self.log_file = args.log
        self.expected_auth = "Basic " + base64.b64encode(
            f"{args.user}:{args.password}".encode()).decode()
        self.log_lock = threading.Lock()
        self.digests = {}
        self.digest_lock = threading.Lock()

    def control(self):
        if not self.control_file or not os.path.exists(self.control_file):
            return {}
        with open(self.control_file, encoding="utf-8") as f:
            text = f.read()
        return json.loads(text) if text.strip() else {}

    def log(self, handler, parsed):
        if not self.log_file:
            return
        entry = {
            "method": handler.command,
            "path": parsed.path,
            "query": parsed.query,
            "params": urllib.parse.parse_qsl(parsed.query, keep_blank_values=True),
            "headers": {name: value for name, value in handler.headers.items()},
            "connection": "{}:{}".format(*handler.client_address[:2]),
        }
        with self.log_lock, open(self.log_file, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def requests_to(self, path):
        """How many requests for `path` the log holds (this one included)."""
        if not self.log_file or not os.path.exists(self.log_file):
            return 0
        with self.log_lock, open(self.log_file, encoding="utf-8") as f:
            return sum(1 for line in f if json.loads(line)["path"] == path)

    def package_path(self, stream):
        name = "default" if stream is None else stream
        if not name or "/" in name or name in (".", ".."):
            return None
        path = os.path.join(self.packages, name)
        return path if os.path.isfile(path) else None

    def digest(self, path):
        stat = os.stat(path)
        key = (path, stat.st_size, stat.st_mtime_ns)
        with self.digest_lock:
            if key in self.digests:
                return self.digests[key]
        sha = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                sha.update(block)
        value = sha.hexdigest()
        with self.digest_lock:
            self.digests[key] = value
        return value


class handler(tls_server.handler):
    server_version = "update-service/1"

    def do_GET(self):
        parsed = urllib.parse.urlsplit(self.path)
        self.state.log(self, parsed)
        if self.headers.get("Authorization") != self.state.expected_auth:
            self.send_text(401, "authentication required\n",
                           [("WWW-Authenticate", 'Basic realm="updates"')])
            return
        params = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        control = self.state.control()
        for kind, path, keys in (("faulty_queries", QUERY_PATH, QUERY_KEYS),
                                 ("faulty_downloads", DOWNLOAD_PATH, DOWNLOAD_KEYS)):
            if parsed.path == path and kind in control and \
                    self.state.requests_to(path) > int(control[kind]):
                control = {k: v for k, v in control.items() if k not in keys}
        if parsed.path == QUERY_PATH:
            self.answer_query(params, control)
        elif parsed.path == DOWNLOAD_PATH:
            self.answer_download(params, control)
        else:
            self.send_text(404, "no such endpoint\n")

    def send_status(self, status, text, control, content_type="text/plain"):
        """An answer with `status`, and the Retry-After the control asks for."""
        headers = []
        if status != 200 and "retry_after" in control:
            headers.append(("Retry-After", str(control["retry_after"])))
        self.send_text(status, text, headers, content_type)

    def send_text(self, status, text, headers=(), content_type="text/plain"):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def answer_query(self, params, control):
        status = int(control.get("query_status", 200))
        if "query_body" in control:
            self.send_status(status, control["query_body"], control,
                             content_type="application/json")
            return
        if status != 200:
            self.send_status(status, f"status {status}\n", control)
            return
        path = self.state.package_path(params.get("stream"))
        if path is None:
            self.send_text(404, "unknown stream\n")
            return
        release = {
            "version": control.get("version", "1.0.0"),
            "timestamp": "2024-05-01T12:00:00Z",
            "release_date": "2024-05-01",
        }
        digest = self.state.digest(path)
        hash_mode = control.get("hash", "correct")
        if hash_mode == "correct":
            release["artifact_hash"] = digest
        elif hash_mode == "upper":
            release["artifact_hash"] = digest.upper()
        elif hash_mode == "wrong":
            release["artifact_hash"] = hashlib.sha256(b"something else").hexdigest()
        size_mode = control.get("update_size", "correct")
        if size_mode == "correct":
            release["update_size"] = os.path.getsize(path)
        elif size_mode != "missing":
            release["update_size"] = size_mode
        self.send_text(200, json.dumps(release), content_type="application/json")

    def answer_download(self, params, control):
        status = int(control.get("download_status", 200))
        if status != 200:
            self.send_status(status, control.get("download_body", f"status {status}\n"), control)
            return
        path = self.state.package_path(params.get("stream"))
        if path is None:
            self.send_text(404, "unknown stream\n")
            return
        size = os.path.getsize(path)
        mode = control.get("download_mode", "normal")
        first = self.range_start() if control.get("ranges", True) else None
        if first is not None and first >= size:
            self.send_text(416, "range not satisfiable\n",
                           [("Content-Range", f"bytes */{size}")])
            return
        ranged = first is not None
        first = first or 0
        self.send_response(206 if ranged else 200)
        self.send_header("Content-Type", "application/octet-stream")
        if ranged:
            total = control.get("announced_total", size)
            self.send_header("Content-Range", f"bytes {first}-{size - 1}/{total}")
        if mode in ("no_length", "stall_no_length", "endless"):
            self.send_header("Connection", "close")
            self.close_connection = True
        elif "announced_length" in control:
            self.send_header("Content-Length", str(control["announced_length"]))
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(size - first))
        self.end_headers()
        stalls = mode in ("stall", "stall_no_length")
        remaining = size - first
        limit = remaining
        if stalls or mode == "cut":
            limit = min(int(control.get("cut_at", remaining // 2)), remaining)
        with open(path, "rb") as f:
            f.seek(first)
            sent = 0
            while sent < limit:
                block = f.read(min(CHUNK, limit - sent))
                if not block:
                    break
                self.wfile.write(block)
                sent += len(block)
        self.wfile.flush()
        if "sent_file" in control:
            tls_server.write_atomically(control["sent_file"], f"{sent}\n")
        if mode == "endless":
            self.send_without_end()
        if stalls:
            self.pause(float(control.get("stall_seconds", 120)))
        if stalls or mode == "cut":
            self.close_connection = True
            self.cut_connection()

    def range_start(self):
        """N of a "Range: bytes=N-" header, or None."""
        value = self.headers.get("Range", "")
        if not value.startswith("bytes=") or not value.endswith("-"):
            return None
        digits = value[len("bytes="):-1]
        return int(digits) if digits.isdigit() else None

    def send_without_end(self):
        block = bytes(CHUNK)
        try:
            while not self.server.stopping.is_set():
                self.wfile.write(block)
        except OSError:
            pass


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--packages", required=True, help="directory of packages by stream")
    parser.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--user", default="", help="expected account user name")
    parser.add_argument("--password", default="", help="expected account password")
    parser.add_argument("--control", help="control file (JSON), read on every request")
    parser.add_argument("--log", help="request log, one JSON object per line")
    parser.add_argument("--port-file", help="where to write the chosen port")
    args = parser.parse_args(argv)

    tls_server.server(handler, service_state(args), args.cert, args.key).serve_until_signalled(
        args.port_file)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The HTTPS server of the test update service and of the tests' relay: one
thread per connection on 127.0.0.1 (a port the system chose), the TLS
handshake done in that thread, clients that leave mid-answer ignored."""
import http.server
import os
import signal
import socket
import ssl
import threading
import time


class handler(http.server.BaseHTTPRequestHandler):
    """A request handler that can wait for its client to leave and can drop
    its connection as a broken link would."""
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # the servers keep logs of their own
        pass

    @property
    def state(self):
        return self.server.state

    def pause(self, seconds):
        """Waits `seconds`, less when the server stops; False when the client
        left meanwhile."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.server.stopping.is_set():
            if self.peer_left():
                return False
            time.sleep(0.05)
        return True

    def peer_left(self):
        try:
            self.connection.setblocking(False)
            try:
                return self.connection.recv(1) == b""
            finally:
                self.connection.setblocking(True)
        except (BlockingIOError, ssl.SSLWantReadError):
            return False
        except OSError:
            return True

    def cut_connection(self):
        # No TLS close_notify: the client sees the body end early, as when a
        # network link drops.
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class server(http.server.ThreadingHTTPServer):
    """Serves `handler_class` over TLS with the certificate chain and key
    given; `state` is shared by all requests."""
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, handler_class, state, cert, key):
        super().__init__(("127.0.0.1", 0), handler_class)
        self.state = state
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.stopping = threading.Event()

    def get_request(self):
        sock, address = super().get_request()
        return self.context.wrap_socket(sock, server_side=True,
                                        do_handshake_on_connect=False), address

    def finish_request(self, request, client_address):
        try:
            request.settimeout(30)
            request.do_handshake()
            request.settimeout(None)
        except (ssl.SSLError, OSError):
            # A client that refuses our certificate ends here.
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        # Clients that go away mid-answer are part of the tests.
        pass

    def serve_until_signalled(self, port_file=None):
        """Serves until SIGTERM or SIGINT, once the port is written to
        `port_file` (when given) and printed as "port N"."""
        def stop(signum, frame):
            self.stopping.set()
            threading.Thread(target=self.shutdown, daemon=True).start()

        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
        port = self.server_address[1]
        if port_file:
            write_atomically(port_file, f"{port}\n")
        print(f"port {port}", flush=True)
        self.serve_forever(poll_interval=0.1)
        self.server_close()


def write_atomically(path, text):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, path)

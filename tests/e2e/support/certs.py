"""Test certificates, made with the openssl command-line tool.

make_certificates(directory) writes a throw-away certificate authority and a
server certificate that it signed for 127.0.0.1 and localhost:
  ca.pem, ca.key          the authority
  server.pem, server.key  the server's certificate and key
Run as a script (python3 certs.py DIRECTORY) for programs that are not
written in Python (the unit tests, the demo).
"""
import os
import subprocess
import sys
from dataclasses import dataclass


@dataclass
class certificates:
    ca: str
    ca_key: str
    cert: str
    key: str


# EC keys: quick to make, so that every test can have its own.
_NEW_KEY = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1")


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(directory, name="Fennik Test CA"):
    """Creates a CA and a server certificate in `directory`."""
    directory = str(directory)
    os.makedirs(directory, exist_ok=True)
    _openssl("req", "-x509", *_NEW_KEY, "-nodes", "-days", "2",
             "-subj", f"/CN={name}", "-keyout", "ca.key", "-out", "ca.pem",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    _openssl("req", *_NEW_KEY, "-nodes", "-subj", "/CN=127.0.0.1",
             "-keyout", "server.key", "-out", "server.csr", cwd=directory)
    with open(os.path.join(directory, "server.ext"), "w", encoding="ascii") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", "2", "-extfile", "server.ext",
             "-out", "server.pem", cwd=directory)
    return certificates(ca=os.path.join(directory, "ca.pem"),
                        ca_key=os.path.join(directory, "ca.key"),
                        cert=os.path.join(directory, "server.pem"),
                        key=os.path.join(directory, "server.key"))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: certs.py DIRECTORY")
    make_certificates(sys.argv[1])

#!/usr/bin/python3
"""Times fennik beside curl over an unreliable network: the test update
service behind the tests' relay (tests/e2e/support/relay.py), each case
once per program, through a fresh relay with the same rules:

  cut    the download's connection cut at 2/3 of the package
  503    the first download request answered 503
  stall  the download paused for 75 s at 1/3 of the package

fennik runs `cache FILE` (and, for the cut, `install DIR` as well) with its
defaults; curl runs `curl --retry 3 -C - -o FILE URL` with the service's
account and CA, and for the cut also with `--retry-all-errors` (plain
`--retry` does not retry a body cut short). Prints one line per case and
program: the seconds, whether the file was whole, and how many download
requests the relay saw.

    bench/unreliable_network.py BUILD_DIR [--size-mb 300] [--work DIR] [CASE...]

BUILD_DIR holds a Release build (app/fennik, tools/pack/fennik-pack).
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from support.relay import relay  # noqa: E402
from support.service import update_service  # noqa: E402

DOWNLOAD = "api/qup/cli/update/v1/download/linux"
KEY = os.path.join(HERE, "..", "tests", "fixtures", "keys", "development_signing_key.pem")


def make_package(pack, work, size):
    tree = os.path.join(work, "tree")
    os.makedirs(tree, exist_ok=True)
    with open(os.path.join(tree, "payload"), "wb") as f:
        for _ in range(size // (1 << 20)):
            f.write(os.urandom(1 << 20))
    package = os.path.join(work, "package")
    subprocess.run([pack, "--signing-key", KEY, "--level", "1", tree, package], check=True,
                   stdout=subprocess.DEVNULL)
    shutil.rmtree(tree)
    with open(package, "rb") as f:
        return f.read()


def timed(args, env):
    started = time.monotonic()
    done = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    return time.monotonic() - started, done.returncode, done.stderr.decode(errors="replace")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--size-mb", type=int, default=300)
    parser.add_argument("--work", default=None)
    parser.add_argument("cases", nargs="*", help="cut, 503 or stall (default: all three)")
    args = parser.parse_args(argv)
    if not set(args.cases) <= {"cut", "503", "stall"}:
        parser.error("the cases are cut, 503 and stall")
    fennik = os.path.join(args.build, "app", "fennik")
    pack = os.path.join(args.build, "tools", "pack", "fennik-pack")
    work = args.work or tempfile.mkdtemp(prefix="fennik-network-bench-")
    os.makedirs(work, exist_ok=True)

    service = update_service(os.path.join(work, "service"))
    try:
        data = service.add_package(make_package(pack, work, args.size_mb << 20))
        digest = hashlib.sha256(data).hexdigest()
        size = len(data)
        print(f"package: {size} bytes; {os.uname().nodename}, load {os.getloadavg()[0]:.2f}")
        cases = {
            "cut": [{"kind": "download", "nth": [1], "cut_after": size * 2 // 3}],
            "503": [{"kind": "download", "nth": [1], "status": 503}],
            "stall": [{"kind": "download", "nth": [1], "stall_after": size // 3,
                       "stall_seconds": 75}],
        }
        env = service.environment({k: v for k, v in os.environ.items()
                                   if not k.startswith("FENNIK_")})
        for name, rules in cases.items():
            if args.cases and name not in args.cases:
                continue
            runs = [("fennik cache", "cache"), ("curl --retry 3 -C -", "curl")]
            if name == "cut":
                runs.insert(0, ("fennik install", "install"))
                runs.append(("curl ... --retry-all-errors", "curl-all"))
            for label, kind in runs:
                front = relay(os.path.join(work, f"relay-{name}-{kind}"), service)
                target = os.path.join(work, f"out-{name}-{kind}")
                try:
                    front.rules(*rules)
                    run_env = dict(env, FENNIK_SERVICE_URL=front.url)
                    if kind.startswith("curl"):
                        command = ["curl", "-sS", "--retry", "3", "-C", "-", "--cacert",
                                   service.certs.ca, "-u", f"{service.user}:{service.password}",
                                   "-o", target, front.url + DOWNLOAD]
                        if kind == "curl-all":
                            command.insert(2, "--retry-all-errors")
                    else:
                        command = [fennik, kind, target, "--no-tracking"]
                    seconds, status, stderr = timed(command, run_env)
                    downloads = len(front.requests("download"))
                finally:
                    front.stop()
                if kind == "install":
                    whole = status == 0
                    shutil.rmtree(target, ignore_errors=True)
                else:
                    whole = os.path.exists(target) and _sha256(target) == digest
                    if os.path.exists(target):
                        os.remove(target)
                print(f"{name:6} {label:27} {seconds:8.2f} s  exit {status}  "
                      f"{'whole' if whole else 'NOT whole'}  {downloads} download request(s)")
                if stderr.strip():
                    print("       " + stderr.strip().replace("\n", "\n       "))
    finally:
        service.stop()
        if args.work is None:
            shutil.rmtree(work, ignore_errors=True)
    return 0


def _sha256(path):
    sha = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            sha.update(block)
    return sha.hexdigest()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

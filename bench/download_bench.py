"""Driver of bench/download.sh: starts nginx on 127.0.0.1 over HTTPS with its
own configuration, times each client several times in turns and prints the
medians as ratios against curl measured in the same run."""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from support.ports import accepting, free_port  # noqa: E402

NGINX = "/usr/sbin/nginx"
QUERY = "api/qup/cli/update/v1/version/linux"
DOWNLOAD = "api/qup/cli/update/v1/download/linux"
SIZES = {"64": "64 MiB", "1024": "1 GiB"}

CONFIG = """\
worker_processes 1;
master_process off;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {work}/tmp/body;
  proxy_temp_path {work}/tmp/proxy;
  fastcgi_temp_path {work}/tmp/fastcgi;
  uwsgi_temp_path {work}/tmp/uwsgi;
  scgi_temp_path {work}/tmp/scgi;
  map $arg_stream $size {{ default 1024; small 64; }}
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {work}/certs/server.pem;
    ssl_certificate_key {work}/certs/server.key;
    root {work}/www;
    location = /{query} {{
      default_type application/json;
      try_files /release-$size.json =404;
    }}
    location = /{download} {{
      default_type application/octet-stream;
      try_files /package-$size.pkg =404;
    }}
  }}
}}
"""


def start_nginx(work):
    """nginx cannot report a port the system chose: pick one, retry on a clash."""
    for _ in range(5):
        port = free_port()
        config = os.path.join(work, "nginx.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(CONFIG.format(work=work, port=port, query=QUERY, download=DOWNLOAD))
        process = subprocess.Popen([NGINX, "-c", config, "-p", work],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and process.poll() is None:
            if accepting(port):
                return process, port
            time.sleep(0.05)
        if process.poll() is None:
            process.kill()
        process.wait()
    sys.exit("nginx did not start; see " + os.path.join(work, "nginx-error.log"))


def run_timed(commands, env):
    """Runs the commands one after the other; returns (seconds, peak RSS in KiB)."""
    peak = 0
    start = time.monotonic()
    for command in commands:
        process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = code = os.waitstatus_to_exitcode(status)
        if code != 0:
            sys.exit(f"{command[0]} failed with status {code}")
        peak = max(peak, usage.ru_maxrss)
    return time.monotonic() - start, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--fennik", required=True)
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    work = args.work
    ca = os.path.join(work, "certs", "ca.pem")
    output = os.path.join(work, "out", "package")

    nginx, port = start_nginx(work)
    base = f"https://127.0.0.1:{port}/"
    env = dict(os.environ, FENNIK_SERVICE_URL=base, FENNIK_CA_BUNDLE=ca)
    for name in ("FENNIK_DOWNLOAD_URL", "http_proxy", "https_proxy", "all_proxy"):
        env.pop(name, None)
    try:
        results = {}
        for size in SIZES:
            stream = [] if size == "1024" else ["--stream", "small"]
            url = base + DOWNLOAD + ("" if size == "1024" else "?stream=small")
            clients = {
                "fennik cache": [[args.fennik, "cache", output] + stream],
                "curl -o": [["curl", "-s", "--cacert", ca, "-o", output, url]],
                "curl -o && openssl dgst": [
                    ["curl", "-s", "--cacert", ca, "-o", output, url],
                    ["openssl", "dgst", "-sha256", output]],
            }
            package = os.path.join(work, "www", f"package-{size}.pkg")
            # One untimed round warms the page cache and checks fennik's file.
            for commands in clients.values():
                run_timed(commands, env)
            if not filecmp_equal(package, output):
                sys.exit("fennik's file differs from the package")
            samples = {name: [] for name in clients}
            for _ in range(args.repetitions):
                for name, commands in clients.items():
                    if os.path.exists(output):
                        os.remove(output)
                    subprocess.run(["sync"], check=True)
                    samples[name].append(run_timed(commands, env))
            results[size] = (os.path.getsize(package), samples)
        report(results, args.repetitions)
    finally:
        nginx.terminate()
        nginx.wait()
        if os.path.exists(output):
            os.remove(output)


def filecmp_equal(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def report(results, repetitions):
    mib = 1024 * 1024
    print(f"Download benchmark, {repetitions} repetitions each, medians "
          "(nginx over HTTPS on 127.0.0.1)")
    for size, (length, samples) in results.items():
        print(f"\n{SIZES[size]} package")
        print(f"  {'client':26} {'seconds':>8} {'MiB/s':>8} {'peak RSS MiB':>13}")
        medians = {}
        for name, runs in samples.items():
            seconds = statistics.median(t for t, _ in runs)
            peak = max(rss for _, rss in runs) / 1024
            medians[name] = seconds
            print(f"  {name:26} {seconds:8.3f} {length / mib / seconds:8.0f} {peak:13.1f}")
        fennik = medians["fennik cache"]
        print(f"  fennik throughput / curl -o:              {medians['curl -o'] / fennik:.2f}x")
        print(f"  fennik throughput / curl -o && openssl:   "
              f"{medians['curl -o && openssl dgst'] / fennik:.2f}x")
    small = max(r for _, r in results["64"][1]["fennik cache"]) / 1024
    large = max(r for _, r in results["1024"][1]["fennik cache"]) / 1024
    print(f"\nfennik peak RSS: {small:.1f} MiB for 64 MiB, {large:.1f} MiB for 1 GiB "
          f"({large - small:+.1f} MiB)")


if __name__ == "__main__":
    main()

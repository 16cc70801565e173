"""Driver of bench/run: builds the packages, serves them from nginx over
HTTPS on 127.0.0.1, times fennik and the standard tools in turns and writes
results.md, results.csv and throughput.png.

Every timed command runs under bash with each of its processes wrapped in
/usr/bin/time -f %M; a command's peak resident memory is, for processes
that run at the same time (the stages of a pipeline), the sum of their
peaks, and for processes that run one after another, the largest."""
import argparse
import csv
import datetime
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from support.certs import make_certificates  # noqa: E402
from support.ports import accepting, free_port  # noqa: E402

NGINX = "/usr/sbin/nginx"
TIME = "/usr/bin/time"
QUERY = "api/qup/cli/update/v1/version/linux"
DOWNLOAD = "api/qup/cli/update/v1/download/linux"
MB = 1_000_000
MIB = 1 << 20

NGINX_CONFIG = """\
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
  output_buffers 2 256k;
  map $arg_stream $package {{ "~^(?<name>[sdot][0-9]+)$" $name; default none; }}
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {work}/certs/server.pem;
    ssl_certificate_key {work}/certs/server.key;
    root {work}/www;
    location = /{query} {{
      default_type application/json;
      try_files /release-$package.json =404;
    }}
    location = /{download} {{
      default_type application/octet-stream;
      try_files /package-$package.pkg =404;
    }}
    location /baseline/ {{
      default_type application/octet-stream;
    }}
  }}
}}
"""

TESTS = {
    "download": "Download",
    "unpack": "Unpacking from a file",
    "install": "Whole install from the service",
}


@dataclass
class unpack_tree_t:
    """A tree that only the unpacking is measured on, beside the mixed ones."""
    letter: str  # of its stream, which is the letter and `number`
    option: str  # make_tree.py's
    target: int  # make_tree.py's size argument
    number: int
    label: str


UNPACK_TREES = {
    "one-per-directory": unpack_tree_t("o", "--one-per-directory", 256 * MIB, 256,
                                       "256 MiB, one file per directory"),
    "small-text": unpack_tree_t("t", "--small-text", 60_000, 60_000, "60,000 small text files"),
}


@dataclass
class package_set_t:
    """The packages of one size: ours and the baseline's, of the same tree.
    A download-only set has incompressible content and no baseline package:
    only the download is measured on it. A set of another layout (one of
    UNPACK_TREES) is measured only unpacking."""
    size_mib: int
    tree: str
    content_bytes: int
    package: str
    package_bytes: int
    tar_package: str = None
    tar_package_bytes: int = 0
    download_only: bool = False
    layout: str = "mixed"

    @property
    def stream(self):
        if self.layout != "mixed":
            return f"{UNPACK_TREES[self.layout].letter}{self.size_mib}"
        return f"{'d' if self.download_only else 's'}{self.size_mib}"

    @property
    def label(self):
        if self.layout != "mixed":
            return UNPACK_TREES[self.layout].label
        if self.download_only:
            return f"{size_label(self.size_mib)} incompressible"
        return size_label(self.size_mib)

    @property
    def content_kind(self):
        if self.layout != "mixed":
            return self.layout
        return "incompressible" if self.download_only else "mixed"


@dataclass
class command_t:
    """One timed command: steps run one after another, each a pipeline of argvs."""
    test: str
    name: str
    steps: list
    baseline: bool
    prepare: object = None
    check: object = None
    env: dict = None


@dataclass
class sample_t:
    seconds: float
    peak_kib: int


@dataclass
class result_t:
    packages: package_set_t
    command: command_t
    samples: list = field(default_factory=list)

    @property
    def median(self):
        return statistics.median(s.seconds for s in self.samples)

    @property
    def peak_kib(self):
        return max(s.peak_kib for s in self.samples)

    @property
    def basis_bytes(self):
        if self.command.test == "download":
            return self.packages.package_bytes
        return self.packages.content_bytes

    @property
    def throughput(self):
        return self.basis_bytes / MB / self.median


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, **kwargs)


def output_of(argv):
    try:
        return subprocess.run(argv, check=True, capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


class bench:
    def __init__(self, args):
        self.args = args
        self.work = os.path.join(args.build, "bench-work")
        self.www = os.path.join(self.work, "www")
        self.out = os.path.join(self.work, "out")
        self.fennik = os.path.join(args.build, "app", "fennik")
        self.pack = os.path.join(args.build, "tools", "pack", "fennik-pack")
        self.signing_key = os.path.join(args.source, "tests", "fixtures", "keys",
                                        "development_signing_key.pem")
        self.rc4_hex = self.cache_variable("FENNIK_PACKAGE_KEY")
        self.ca = os.path.join(self.work, "certs", "ca.pem")
        self.base_url = None

    def check_signing_key(self):
        """The packages are signed with the development key: the build must trust it."""
        public = output_of([self.pack, "--signing-key", self.signing_key, "--print-public-key"])
        if public.lower() != self.cache_variable("FENNIK_PACKAGE_PUBLIC_KEY").lower():
            sys.exit("build-bench does not trust the development signing key "
                     "(FENNIK_PACKAGE_PUBLIC_KEY differs); configure it with the default")

    def cache_variable(self, name):
        with open(os.path.join(self.args.build, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
        sys.exit(f"{name} is not set in the build's cache")

    # --- packages --------------------------------------------------------

    def make_packages(self, size_mib, download_only=False, layout="mixed"):
        packages = package_set_t(size_mib, None, 0, None, 0, download_only=download_only,
                                 layout=layout)
        stream = packages.stream
        tree = os.path.join(self.work, f"tree-{stream}")
        package = os.path.join(self.www, f"package-{stream}.pkg")
        if os.path.exists(tree):
            shutil.rmtree(tree)
        if layout != "mixed":
            arguments = [str(UNPACK_TREES[layout].target), UNPACK_TREES[layout].option]
        else:
            arguments = [str(size_mib * MIB)] + (["--incompressible"] if download_only else [])
        run(["/usr/bin/python3", os.path.join(self.args.source, "bench", "make_tree.py"),
             tree] + arguments, stdout=subprocess.DEVNULL)
        content = sum(os.path.getsize(os.path.join(d, f))
                      for d, _, files in os.walk(tree) for f in files)
        # Ours in the platform layout with the build's package key, so that
        # both sides decrypt with the same 16-byte RC4 key; zstd level 3 both.
        run([self.pack, "--signing-key", self.signing_key, "--layout", "platform",
             "--level", "3", tree, package])
        packages.tree, packages.content_bytes = tree, content
        packages.package, packages.package_bytes = package, os.path.getsize(package)
        if not download_only:
            tar_package = os.path.join(self.www, "baseline", f"tar-{stream}.pkg")
            with open(tar_package, "wb") as f:
                run(["bash", "-c", "set -o pipefail; tar -C \"$1\" -cf - . | zstd -3 -q -T1 | "
                     "openssl enc -rc4 -K \"$2\" -nosalt -provider legacy -provider default",
                     "pack", tree, self.rc4_hex], stdout=f)
            packages.tar_package = tar_package
            packages.tar_package_bytes = os.path.getsize(tar_package)
        digest = output_of(["sha256sum", package]).split()[0]
        with open(os.path.join(self.www, f"release-{stream}.json"), "w",
                  encoding="utf-8") as f:
            f.write(f'{{"version":"1.0.0","artifact_hash":"{digest}",'
                    f'"update_size":{packages.package_bytes}}}')
        print(f"{packages.label}: content {content} bytes, fennik package "
              f"{packages.package_bytes} bytes, tar.zst+rc4 {packages.tar_package_bytes} bytes",
              flush=True)
        return packages

    # --- nginx -----------------------------------------------------------

    def start_nginx(self):
        """nginx cannot report a port the system chose: pick one, retry on a clash."""
        for name in ("tmp", "certs"):
            os.makedirs(os.path.join(self.work, name), exist_ok=True)
        make_certificates(os.path.join(self.work, "certs"))
        for _ in range(5):
            port = free_port()
            config = os.path.join(self.work, "nginx.conf")
            with open(config, "w", encoding="utf-8") as f:
                f.write(NGINX_CONFIG.format(work=self.work, port=port, query=QUERY,
                                            download=DOWNLOAD))
            process = subprocess.Popen([NGINX, "-c", config, "-p", self.work],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and process.poll() is None:
                if accepting(port):
                    self.base_url = f"https://127.0.0.1:{port}/"
                    return process
                time.sleep(0.05)
            if process.poll() is None:
                process.kill()
            process.wait()
        sys.exit("nginx did not start; see " + os.path.join(self.work, "nginx-error.log"))

    # --- commands --------------------------------------------------------

    def fennik_env(self):
        env = dict(os.environ, FENNIK_SERVICE_URL=self.base_url, FENNIK_CA_BUNDLE=self.ca)
        for name in ("FENNIK_DOWNLOAD_URL", "http_proxy", "https_proxy", "all_proxy",
                     "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
            env.pop(name, None)
        return env

    def commands(self, p):
        file = os.path.join(self.out, "package")
        tar_file = os.path.join(self.out, "tar.pkg")
        tree = os.path.join(self.out, "tree")
        url = f"{self.base_url}{DOWNLOAD}?stream={p.stream}"
        tar_url = f"{self.base_url}baseline/{os.path.basename(p.tar_package or '')}"
        curl = ["curl", "-s", "--cacert", self.ca, "-o"]

        def pipeline(package):
            return [["openssl", "enc", "-d", "-rc4", "-K", self.rc4_hex, "-nosalt",
                     "-provider", "legacy", "-provider", "default", "-in", package],
                    ["zstd", "-d", "-q"],
                    ["tar", "-x", "-C", tree]]

        def make_tree_directory():
            os.makedirs(tree)

        def same_package():
            if subprocess.run(["cmp", "-s", p.package, file]).returncode != 0:
                sys.exit(f"the downloaded file differs from {p.package}")

        def same_tree():
            diff = subprocess.run(["diff", "-r", "-q", "--no-dereference", "-x", "config.info",
                                   "-x", ".velqor-work", p.tree, tree],
                                  capture_output=True, text=True)
            if diff.returncode != 0:
                sys.exit(f"the unpacked tree differs from the packed one:\n{diff.stdout[:2000]}")

        env = self.fennik_env()
        stream = ["--stream", p.stream]
        commands = [
            command_t("download", "fennik cache FILE", [[[self.fennik, "cache", file] + stream]],
                      False, check=same_package, env=env),
            command_t("download", "curl -o", [[curl + [file, url]]], True, check=same_package),
            command_t("download", "curl -o && sha256sum",
                      [[curl + [file, url]], [["sha256sum", file]]], True, check=same_package),
            command_t("download", "curl -o && openssl dgst -sha256",
                      [[curl + [file, url]], [["openssl", "dgst", "-sha256", file]]], True,
                      check=same_package),
            # fennik makes the file reach the disk before it replaces FILE.
            command_t("download", "curl -o && sync --data",
                      [[curl + [file, url]], [["sync", "--data", file]]], True,
                      check=same_package),
            command_t("unpack", "fennik install DIR --from-cache PKG",
                      [[[self.fennik, "install", tree, "--from-cache", p.package]]],
                      False, check=same_tree, env=env),
            command_t("unpack", "sha512sum && openssl | zstd | tar",
                      [[["sha512sum", p.tar_package]], pipeline(p.tar_package)],
                      True, prepare=make_tree_directory, check=same_tree),
            # The same install without its syncs: what they cost.
            command_t("unpack", "fennik install DIR --from-cache PKG, FENNIK_SYNC=0",
                      [[[self.fennik, "install", tree, "--from-cache", p.package]]],
                      True, check=same_tree, env=dict(env, FENNIK_SYNC="0")),
            command_t("install", "fennik install DIR",
                      [[[self.fennik, "install", tree] + stream]], False, check=same_tree, env=env),
            command_t("install", "curl -o && sha512sum && openssl | zstd | tar",
                      [[curl + [tar_file, tar_url]], [["sha512sum", tar_file]],
                       pipeline(tar_file), [["rm", tar_file]]],
                      True, prepare=make_tree_directory, check=same_tree),
            # fennik's install is on the disk when it says " finished!".
            command_t("install", "curl -o && sha512sum && openssl | zstd | tar && sync",
                      [[curl + [tar_file, tar_url]], [["sha512sum", tar_file]],
                       pipeline(tar_file), [["rm", tar_file]], [["sync"]]],
                      True, prepare=make_tree_directory, check=same_tree),
        ]
        if p.layout != "mixed":
            return [c for c in commands if c.test == "unpack"]
        return [c for c in commands if c.test == "download" or not p.download_only]

    def script(self, command):
        """The command as one bash script, each process under /usr/bin/time."""
        steps = []
        for i, step in enumerate(command.steps):
            stages = [f"{TIME} -f %M -o {self.rss_dir}/{i}.{j} {shlex.join(argv)}"
                      for j, argv in enumerate(step)]
            steps.append(" | ".join(stages))
        return "set -o pipefail; " + " && ".join(steps)

    def peak_kib(self, command):
        def kib(i, j):
            with open(os.path.join(self.rss_dir, f"{i}.{j}"), encoding="utf-8") as f:
                return int(f.read().split()[-1])
        return max(sum(kib(i, j) for j in range(len(step)))
                   for i, step in enumerate(command.steps))

    def clean_output(self):
        if os.path.exists(self.out):
            shutil.rmtree(self.out)
        os.makedirs(self.out)
        shutil.rmtree(self.rss_dir, ignore_errors=True)
        os.makedirs(self.rss_dir)

    def time_once(self, command):
        self.clean_output()
        if command.prepare:
            command.prepare()
        run(["sync"])
        start = time.perf_counter()
        finished = subprocess.run(["bash", "-c", self.script(command)], env=command.env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
        seconds = time.perf_counter() - start
        if finished.returncode != 0:
            sys.exit(f"'{command.name}' failed with status {finished.returncode}:\n"
                     f"{finished.stderr}")
        return sample_t(seconds, self.peak_kib(command))

    def measure(self, packages):
        results = []
        commands = self.commands(packages)
        for test in TESTS:
            group = [c for c in commands if c.test == test]
            if not group:
                continue
            # An untimed round warms the caches and checks every output.
            for command in group:
                self.time_once(command)
                command.check()
            group_results = [result_t(packages, c) for c in group]
            for repetition in range(self.args.repetitions):
                # Turns rotate, so that no command always runs first.
                shift = repetition % len(group)
                for r in group_results[shift:] + group_results[:shift]:
                    r.samples.append(self.time_once(r.command))
            for r in group_results:
                print(f"  {packages.label:20} {test:9} {r.command.name:45} "
                      f"{r.median:8.3f} s {r.throughput:8.1f} MB/s {r.peak_kib / 1024:7.1f} MiB",
                      flush=True)
            results += group_results
        self.clean_output()
        return results

    def main(self):
        self.check_signing_key()
        if os.path.exists(self.work):
            shutil.rmtree(self.work)
        os.makedirs(os.path.join(self.www, "baseline"))
        self.rss_dir = os.path.join(self.work, "rss")
        if self.args.wait_load:
            wait_for_load_below(self.args.wait_load)
        load_before = load_average()
        started = datetime.datetime.now(datetime.timezone.utc)
        nginx = self.start_nginx()
        results = []
        try:
            sets = [(size, False, "mixed") for size in self.args.sizes]
            for size in (self.args.download_size, self.args.small_download_size):
                if size and (size, True, "mixed") not in sets:
                    sets.append((size, True, "mixed"))
            sets += [(UNPACK_TREES[layout].number, False, layout)
                     for layout in self.args.unpack_trees]
            for size, download_only, layout in sets:
                packages = self.make_packages(size, download_only, layout)
                results += self.measure(packages)
                if not self.args.keep:
                    shutil.rmtree(packages.tree)
                    os.remove(packages.package)
                    if packages.tar_package:
                        os.remove(packages.tar_package)
        finally:
            nginx.terminate()
            nginx.wait()
        load_after = load_average()
        os.makedirs(self.args.results, exist_ok=True)
        report = reporter(self, results, started, load_before, load_after)
        report.write_csv(os.path.join(self.args.results, "results.csv"))
        report.write_markdown(os.path.join(self.args.results, "results.md"))
        report.write_plot(os.path.join(self.args.results, "throughput.png"),
                          os.path.join(self.work, "throughput.gp"))
        if not self.args.keep:
            shutil.rmtree(self.work)
        print(f"results in {self.args.results}")


def load_average():
    with open("/proc/loadavg", encoding="ascii") as f:
        return " ".join(f.read().split()[:3])


def wait_for_load_below(limit, longest=1800):
    """Waits, at most `longest` seconds, until the 1-minute load average is below `limit`."""
    deadline = time.monotonic() + longest
    while float(load_average().split()[0]) >= limit:
        if time.monotonic() > deadline:
            print(f"load still {load_average()} after {longest} s; measuring anyway", flush=True)
            return
        print(f"waiting for the load average ({load_average()}) to fall below {limit}", flush=True)
        time.sleep(30)


def machine_facts(source):
    def first_line(argv):
        return output_of(argv).splitlines()[0] if output_of(argv) != "unknown" else "unknown"

    cpu = "unknown"
    with open("/proc/cpuinfo", encoding="utf-8") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo", encoding="utf-8") as f:
        memory_kib = int(f.readline().split()[1])
    os_name = "unknown"
    with open("/etc/os-release", encoding="utf-8") as f:
        for line in f:
            if line.startswith("PRETTY_NAME="):
                os_name = line.split("=", 1)[1].strip().strip('"')
    commit = output_of(["git", "-C", source, "rev-parse", "--short", "HEAD"])
    changed = output_of(["git", "-C", source, "status", "--porcelain", "--", ".",
                         ":!bench/results"])
    if changed:
        commit += " with uncommitted changes"
    nginx = subprocess.run([NGINX, "-v"], capture_output=True, text=True).stderr.strip()
    return [
        ("CPU", f"{cpu}, nproc {os.cpu_count()}"),
        ("Memory", f"{memory_kib / MIB:.1f} GiB"),
        ("System", f"{os_name}, kernel {os.uname().release}"),
        ("fennik", f"commit {commit}, Release build"),
        ("Tools", "; ".join([first_line(["curl", "--version"]).split(" (")[0],
                             first_line(["openssl", "version"]),
                             first_line(["zstd", "--version"]).split(",")[0].strip("* "),
                             first_line(["tar", "--version"]),
                             first_line(["sha512sum", "--version"]),
                             nginx.replace("nginx version: ", "")])),
    ]


class reporter:
    def __init__(self, bench_run, results, started, load_before, load_after):
        self.bench = bench_run
        self.args = bench_run.args
        self.results = results
        self.started = started
        self.load_before = load_before
        self.load_after = load_after

    def mixed(self):
        """The results of the mixed and incompressible trees."""
        return [r for r in self.results if r.packages.layout == "mixed"]

    def fennik_of(self, r):
        return next(x for x in self.results if x.packages is r.packages
                    and x.command.test == r.command.test and not x.command.baseline)

    def find(self, size, test, baseline_name=None, download_only=False, layout="mixed"):
        for r in self.results:
            if r.packages.layout == layout and \
                    r.packages.size_mib == size and r.packages.download_only == download_only \
                    and r.command.test == test and \
                    (r.command.name == baseline_name if baseline_name else not r.command.baseline):
                return r
        return None

    def write_csv(self, path):
        with open(path, "w", newline="", encoding="utf-8") as f:
            writer = csv.writer(f)
            writer.writerow(["size_mib", "content", "test", "command", "role", "content_bytes",
                             "package_bytes", "repetitions", "median_s", "min_s", "max_s",
                             "throughput_mb_s", "throughput_of", "peak_rss_kib",
                             "fennik_speed_ratio"])
            for r in self.results:
                seconds = [s.seconds for s in r.samples]
                package_bytes = r.packages.tar_package_bytes \
                    if r.command.baseline and r.command.test != "download" \
                    else r.packages.package_bytes
                ratio = self.fennik_of(r).throughput / r.throughput if r.command.baseline else ""
                writer.writerow([r.packages.size_mib, r.packages.content_kind,
                                 r.command.test, r.command.name,
                                 "baseline" if r.command.baseline else "fennik",
                                 r.packages.content_bytes, package_bytes, len(seconds),
                                 f"{r.median:.4f}", f"{min(seconds):.4f}", f"{max(seconds):.4f}",
                                 f"{r.throughput:.1f}",
                                 "package" if r.command.test == "download" else "content",
                                 r.peak_kib, f"{ratio:.3f}" if ratio != "" else ""])

    def table(self):
        lines = ["| Size | Test | Command | Median s (min–max) | MB/s | Peak RSS MiB | "
                 "fennik speed relative to it |",
                 "|---|---|---|---|---|---|---|"]
        for r in self.results:
            seconds = [s.seconds for s in r.samples]
            ratio = f"{self.fennik_of(r).throughput / r.throughput:.2f}×" \
                if r.command.baseline else "—"
            # A pipe inside a table cell must be escaped, also within code.
            code = r.command.name.replace("|", "\\|")
            name = f"`{code}`" if r.command.baseline else f"**`{code}`**"
            lines.append(f"| {r.packages.label} | {TESTS[r.command.test]} | "
                         f"{name} | {r.median:.3f} ({min(seconds):.3f}–{max(seconds):.3f}) | "
                         f"{r.throughput:.0f} | {r.peak_kib / 1024:.1f} | {ratio} |")
        return lines

    def targets(self):
        large, small = max(self.args.sizes), min(self.args.sizes)
        # The download's bars are for the incompressible package, whose
        # package is as large as its content; the mixed one when there is none.
        download_sets = [(self.args.download_size, True) if self.args.download_size
                         else (large, False)]
        lines = [f"Speeds measured on the {size_label(large)} content package (the download "
                 "also on the incompressible one, whose package is as large as its content, and "
                 "the unpacking on every content size from 256 MiB and on the unpack-only trees); "
                 f"memory compares {size_label(large)} of content with {size_label(small)}.", "",
                 "| Target | Package | Measured | Met |", "|---|---|---|---|"]

        def speed(test, baseline, size=large, download_only=False, layout="mixed"):
            ours = self.find(size, test, download_only=download_only, layout=layout)
            theirs = self.find(size, test, baseline, download_only, layout)
            return theirs.median / ours.median

        def row(text, packages, value, met):
            # A pipe inside a table cell must be escaped, also within code.
            text = text.replace("|", "\\|")
            lines.append(f"| {text} | {packages.label} ({packages.package_bytes / MIB:.0f} MiB) "
                         f"| {value} | {'yes' if met else '**no**'} |")

        for baseline, least in (("curl -o", 0.9), ("curl -o && openssl dgst -sha256", 1.1)):
            for size, download_only in download_sets:
                value = speed("download", baseline, size, download_only)
                row(f"download speed ≥ {least:.2f}× `{baseline}`",
                    self.find(size, "download", download_only=download_only).packages,
                    f"{value:.2f}×", value >= least)
        little = self.args.small_download_size
        if little and self.find(little, "download", download_only=True):
            # A small package: the time of its two requests and connection,
            # which a rate does not tell.
            ours = self.find(little, "download", download_only=True)
            theirs = self.find(little, "download", "curl -o", True)
            value = ours.median / theirs.median
            row("download time ≤ 1.20× `curl -o`'s", ours.packages, f"{value:.2f}×",
                value <= 1.2)
        unpack_sets = [(size, "mixed")
                       for size in sorted({s for s in self.args.sizes if s >= 256} or {large})]
        unpack_sets += [(r.packages.size_mib, r.packages.layout) for r in self.results
                        if r.packages.layout != "mixed" and r.command.test == "unpack"
                        and not r.command.baseline]
        for size, layout in unpack_sets:
            ours = self.find(size, "unpack", layout=layout)
            value = 1 / speed("unpack", "sha512sum && openssl | zstd | tar", size, layout=layout)
            row("unpacking wall time ≤ 0.60× the pipeline's", ours.packages, f"{value:.2f}×",
                value <= 0.60)
        ours = self.find(large, "install")
        for baseline in ("curl -o && sha512sum && openssl | zstd | tar",
                         "curl -o && sha512sum && openssl | zstd | tar && sync"):
            if self.find(large, "install", baseline):
                value = speed("install", baseline)
                row(f"whole install speed ≥ 1.70× `{baseline}`", ours.packages,
                    f"{value:.2f}×", value >= 1.7)
        unsynced = "fennik install DIR --from-cache PKG, FENNIK_SYNC=0"
        if self.find(large, "unpack", unsynced):
            ours = self.find(large, "unpack")
            value = ours.median / self.find(large, "unpack", unsynced).median
            row("install --from-cache with its syncs ≤ 1.25× its time with `FENNIK_SYNC=0`",
                ours.packages, f"{value:.2f}×", value <= 1.25)
        for test in TESTS:
            ours_large, ours_small = self.find(large, test), self.find(small, test)
            growth = (ours_large.peak_kib - ours_small.peak_kib) / 1024
            row(f"`{ours_large.command.name}` peak RSS grows ≤ 8 MiB from {size_label(small)}",
                ours_large.packages,
                f"{ours_small.peak_kib / 1024:.1f} → {ours_large.peak_kib / 1024:.1f} MiB "
                f"({growth:+.1f})", growth <= 8)
        for test in TESTS:
            ours = [r for r in self.results if r.command.test == test and not r.command.baseline]
            if not ours:
                continue
            largest = max(ours, key=lambda r: r.peak_kib)
            row(f"`{largest.command.name}` peak RSS < 32 MiB (largest of all packages)",
                largest.packages, f"{largest.peak_kib / 1024:.1f} MiB",
                largest.peak_kib / 1024 < 32)
        return lines

    def download_only_sizes(self):
        return sorted({s for s in (self.args.download_size, self.args.small_download_size) if s})

    def write_markdown(self, path):
        sizes = ", ".join(size_label(s) for s in self.args.sizes)
        lines = [
            "# fennik benchmark: download, unpacking and install against the standard tools",
            "",
            f"Made by `{self.args.command}` on {self.started:%Y-%m-%d %H:%M} UTC: "
            f"{self.args.repetitions} timed repetitions of each command, taking turns "
            "(the order rotates each round) after one untimed round that warms the caches and "
            "checks every output (downloaded files equal the package, unpacked trees equal the "
            "packed tree). Figures are medians of wall time.",
            "",
            "## Machine",
            "",
        ]
        lines += [f"- {name}: {value}" for name, value in machine_facts(self.args.source)]
        lines += [
            f"- Load average (1, 5, 15 min): {self.load_before} before, {self.load_after} after "
            "(the machine is shared with other builds; the figure after includes this benchmark's own load)",
            "",
            "## Method",
            "",
            f"- Content: trees of {sizes} of binaries, libraries and text copied from /usr "
            "(`bench/make_tree.py`). fennik's package: `fennik-pack --layout platform --level 3` "
            "(RC4 with the build's 16-byte package key, signed). The baseline's package: "
            "`tar -c | zstd -3 | openssl enc -rc4` with the same 16-byte key.",
            *([f"- Unpacking only, also {', '.join(UNPACK_TREES[t].label for t in self.args.unpack_trees)}"
               " (`bench/make_tree.py --one-per-directory`: files from /usr, each in a "
               "directory of its own; `--small-text`: text files of 0–5 KB, 100 per directory)."]
              if self.args.unpack_trees else []),
            *([f"- Download only, also packages of "
               f"{' and '.join(size_label(s) for s in self.download_only_sizes())} "
               "of incompressible content (files of pseudo-random bytes, "
               "`bench/make_tree.py --incompressible`): a package as large as its content, as "
               "one of media or of assets compressed beforehand would be."]
              if self.download_only_sizes() else []),
            "- Served by nginx over HTTPS (TLS, certificate of a throw-away CA) on 127.0.0.1; "
            "page cache warm for every command; `sync` before each run, outside the timing.",
            "- **Download**: `fennik cache FILE --stream S` (progress bar on, standard output to "
            "/dev/null; writes the file and checks its SHA-256 in one pass, and has it reach "
            "the disk before renaming it into place) against "
            "`curl -s -o FILE URL`, `curl -s -o FILE URL && sha256sum FILE`, "
            "`curl -s -o FILE URL && openssl dgst -sha256 FILE` and, as durable as fennik's "
            "file, `curl -s -o FILE URL && sync --data FILE`, all fetching "
            "fennik's package. MB/s of package bytes.",
            "- **Unpacking from a file**: `fennik install DIR --from-cache PKG` (signature pass "
            "over the SHA-512 of the payload, then read, digest again, decrypt, decompress and "
            "write on three threads, a fourth syncing the file system every 64 MiB written, "
            "one last sync before the publishing renames; plus config.info; also with "
            "`FENNIK_SYNC=0`, which syncs nothing) "
            "against `sha512sum PKG` then `openssl enc -d -rc4 -K KEY -nosalt -provider legacy "
            "-provider default -in PKG | zstd -d | tar -x -C DIR`. MB/s of content bytes.",
            "- **Whole install from the service**: `fennik install DIR --stream S` (release "
            "query, download with SHA-256 and the payload's SHA-512, unpacking as above without "
            "the signature pass, package removed) against "
            "`curl -s -o PKG URL && sha512sum PKG && openssl … | zstd -d | tar -x && rm PKG`. "
            "MB/s of content bytes.",
            "- Peak RSS: `/usr/bin/time -f %M` around every process, largest over the "
            "repetitions; for the stages of a pipeline (running at once) their sum, for "
            "commands run one after another the largest.",
            "- Ratios: fennik's speed relative to a baseline is the baseline's median time "
            "divided by fennik's (above 1: fennik is faster).",
            "- MB = 10^6 bytes; MiB = 2^20 bytes.",
            "",
            "## Results",
            "",
        ]
        lines += self.table()
        lines += ["", "## Targets", ""] + self.targets()
        lines += ["", "![throughput against package size](throughput.png)", ""]
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))

    def write_plot(self, path, script_path):
        blocks, panels = [], []
        for number, (test, title) in enumerate(TESTS.items()):
            names = []
            for r in self.mixed():
                if r.command.test == test and r.command.name not in names:
                    names.append(r.command.name)
            plots = []
            for index, name in enumerate(names):
                block = f"$d{number}_{index}"
                rows = [f"{r.packages.package_bytes / MIB:.1f} {r.throughput:.1f}"
                        for r in self.mixed() if r.command.test == test and r.command.name == name]
                blocks.append(f"{block} << EOD\n" + "\n".join(rows) + "\nEOD")
                style = "lw 3 pt 7 dt 1" if index == 0 else f"lw 2 pt {4 + 2 * index} dt {1 + index}"
                plots.append(f"{block} using 1:2 with linespoints {style} "
                             f"title {gnuplot_text(name)}")
            unit = "package" if test == "download" else "content"
            panels.append(f"set title {gnuplot_text(title)}\n"
                          f"set ylabel {gnuplot_text(f'MB/s of {unit}')}\n"
                          "plot " + ", \\\n     ".join(plots))
        xtics = ", ".join(f'"{r.packages.package_bytes / MIB:.0f}\\n({r.packages.label})" '
                          f'{r.packages.package_bytes / MIB:.1f}'
                          for r in self.results if not r.command.baseline
                          and r.command.test == "download")
        script = "\n".join(blocks) + f"""
set terminal pngcairo size 1650,600 font "sans,11" noenhanced
set output {gnuplot_text(path)}
set multiplot layout 1,3 title {gnuplot_text(
            f"fennik against the standard tools: medians of {self.args.repetitions} runs, "
            f"nginx over HTTPS on 127.0.0.1, {self.started:%Y-%m-%d}")}
set logscale x 2
set xtics ({xtics})
set xlabel "package size in MiB (content size)" offset 0,-0.6
set bmargin 5
set offsets graph 0.08, graph 0.08, 0, 0
set yrange [0:*]
set grid
set key bottom center box opaque font ",10"
""" + "\n".join(panels) + "\nunset multiplot\n"
        with open(script_path, "w", encoding="utf-8") as f:
            f.write(script)
        run(["gnuplot", script_path])


def gnuplot_text(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def size_label(size_mib):
    return f"{size_mib // 1024} GiB" if size_mib % 1024 == 0 else f"{size_mib} MiB"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--command", required=True, help="the command line, for results.md")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--sizes", default="64,256,1024", help="content sizes in MiB")
    parser.add_argument("--download-size", type=int, default=1024,
                        help="MiB of incompressible content for a download-only package "
                             "(0: none)")
    parser.add_argument("--unpack-trees", default=",".join(UNPACK_TREES),
                        help="trees measured only unpacking, beside the mixed ones: "
                             f"{', '.join(UNPACK_TREES)} (empty: none)")
    parser.add_argument("--small-download-size", type=int, default=1,
                        help="MiB of incompressible content for a second, small download-only "
                             "package (0: none)")
    parser.add_argument("--results", help="default: bench/results of the source tree")
    parser.add_argument("--keep", action="store_true", help="keep build-bench/bench-work")
    parser.add_argument("--wait-load", type=float,
                        help="first wait (up to 30 min) until the 1-minute load is below this")
    args = parser.parse_args()
    args.sizes = sorted(int(s) for s in args.sizes.split(","))
    args.unpack_trees = [t for t in args.unpack_trees.split(",") if t]
    unknown = [t for t in args.unpack_trees if t not in UNPACK_TREES]
    if unknown:
        parser.error(f"unknown unpack trees: {', '.join(unknown)}")
    args.results = args.results or os.path.join(args.source, "bench", "results")
    if args.repetitions < 1:
        parser.error("--repetitions must be at least 1")
    bench(args).main()


if __name__ == "__main__":
    main()

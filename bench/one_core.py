#!/usr/bin/python3
"""Times fennik binaries against each other, command by command, for the
cost of threads on one core: the same packages and nginx as bench/run,
each command run in turns by every binary given, optionally pinned with
`taskset -c CPUS`. Prints medians of wall time and of CPU time (user and
system) and peak RSS.

    bench/one_core.py --build BUILD [--size 256] [--incompressible]
        [--repetitions 5] [--cpus 0] [--tests download,unpack,install] FENNIK...

BUILD is a configured build tree with fennik-pack (bench/run's build-bench
will do); the packages and nginx's files go below BUILD/one-core-work."""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import side_by_side  # noqa: E402


def command_of(test, fennik, output, packages):
    if test == "download":
        return [fennik, "cache", output, "--stream", packages.stream]
    if test == "unpack":
        return [fennik, "install", output, "--from-cache", packages.package]
    return [fennik, "install", output, "--stream", packages.stream]


def time_once(argv, env, out):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    subprocess.run(["sync"], check=True)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out + ".rss"] + argv, env=env,
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    with open(out + ".rss", encoding="utf-8") as f:
        return wall, cpu, int(f.read().split()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--size", type=int, default=256, help="MiB of content")
    parser.add_argument("--incompressible", action="store_true",
                        help="incompressible content (the download only)")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--cpus", default="0", help="taskset CPU list; empty: not pinned")
    parser.add_argument("--tests", default="download,unpack,install")
    parser.add_argument("fennik", nargs="+")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.fennik = [os.path.abspath(f) for f in args.fennik]
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    run = side_by_side.bench(argparse.Namespace(
        source=source, build=args.build, command="one_core", repetitions=args.repetitions,
        sizes=[args.size], download_size=0, results=None, keep=True, wait_load=None))
    run.work = os.path.join(args.build, "one-core-work")
    run.www = os.path.join(run.work, "www")
    run.out = os.path.join(run.work, "out")
    run.ca = os.path.join(run.work, "certs", "ca.pem")
    shutil.rmtree(run.work, ignore_errors=True)
    os.makedirs(os.path.join(run.www, "baseline"))
    nginx = run.start_nginx()
    try:
        packages = run.make_packages(args.size, args.incompressible)
        env = run.fennik_env()
        pin = ["taskset", "-c", args.cpus] if args.cpus else []
        tests = [t for t in args.tests.split(",") if t == "download" or not args.incompressible]
        for test in tests:
            samples = {f: [] for f in args.fennik}
            for repetition in range(args.repetitions):
                shift = repetition % len(args.fennik)
                for fennik in args.fennik[shift:] + args.fennik[:shift]:
                    argv = pin + command_of(test, fennik, os.path.join(run.out, "o"), packages)
                    samples[fennik].append(time_once(argv, env, run.out))
            for fennik, values in samples.items():
                wall = statistics.median(v[0] for v in values)
                cpu = statistics.median(v[1] for v in values)
                print(f"{test:9} {packages.label:20} {fennik:45} wall {wall:7.3f} s  "
                      f"cpu {cpu:7.3f} s  peak {max(v[2] for v in values) / 1024:5.1f} MiB",
                      flush=True)
    finally:
        nginx.terminate()
        nginx.wait()
        shutil.rmtree(run.work, ignore_errors=True)


if __name__ == "__main__":
    main()

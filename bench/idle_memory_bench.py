#!/usr/bin/python3
"""Idle memory of the built programs beside nginx on the same machine: the
`sentrel` program with 2,000 rules in front of a static upstream, harbell on
the example configuration (examples/harbell.yaml, run as
scripts/run-example.sh runs it, with its ports and work directory moved into
a temporary directory), and nginx as master and two workers in front of the
same upstream. Each round starts nginx, sentrel and harbell one after the
other (A B C A B C ...), waits until each answers, lets it settle and reads
its resident (RSS) and proportional (PSS) memory from
/proc/<pid>/smaps_rollup, summed over nginx's master and workers; harbell's
engine is a process of its own and not counted. Both fronts must pass the
upstream's file byte for byte and harbell's listener must answer /healthz,
else the run fails. Reported per pair: sentrel to nginx and harbell to nginx,
RSS and PSS ratios (min/median/max), and the medians in MiB. With
IDLE_MEMORY_DETAIL=1 the last round also prints where each program's memory
lies (the mapped binary, libraries, heap, thread stacks, other anonymous
memory) and its largest mapped libraries. A missing nginx fails under CI=true.

Most of each program's RSS is clean pages of its binary and libraries, and
the kernel maps a file's cached pages in runs around each page touched, as
large as the runs the page cache holds the file in: the same binary measures
up to 0.9 MiB more as a fresh copy (cp) than as the file the linker wrote or
after its pages were dropped and read again. Compare builds only as files
brought into the page cache the same way.

  idle_memory_bench [--benchmark_repetitions=N]   (from the benchmark build)
  bench/idle_memory_bench.py BUILD_DIR [--benchmark_repetitions=N]

Environment: IDLE_MEMORY_SETTLE (seconds after readiness, 2), IDLE_MEMORY_CPUS
(the servers' cores, "2-7"), IDLE_MEMORY_DETAIL."""

import functools
import http.server
import os
import pathlib
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import yaml

from bench_common import NGINX_TEMPS, children, fetch, free_port, reps_from_args, rules_yaml, under_ci

START_LIMIT = 90.0  # seconds to answer, for a program starting on a loaded machine
STOP_LIMIT = 30.0


def build_dir() -> pathlib.Path:
    for a in sys.argv[1:]:
        if not a.startswith("-"):
            return pathlib.Path(a).resolve()
    # Installed in the build tree as <build>/bench/idle_memory_bench.
    return pathlib.Path(__file__).resolve().parent.parent


def source_dir(build: pathlib.Path) -> pathlib.Path:
    if os.environ.get("HARBELL_SOURCE_DIR"):
        return pathlib.Path(os.environ["HARBELL_SOURCE_DIR"])
    cache = build / "CMakeCache.txt"
    if cache.exists():
        m = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache.read_text(), re.M)
        if m:
            return pathlib.Path(m.group(1))
    return pathlib.Path(__file__).resolve().parent.parent


def wait_answer(url: str, proc, what: str):
    """Waits for a 200 from url; fails at once when proc has exited."""
    deadline = time.monotonic() + START_LIMIT
    last = None
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {proc.returncode}")
        try:
            status, _ = fetch(url)
            if status == 200:
                return
            last = status
        except OSError as e:
            last = e
        time.sleep(0.05)
    raise RuntimeError(f"{what} did not answer {url} within {START_LIMIT:.0f} s (last: {last})")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=STOP_LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def rollup(pid: int) -> dict:
    """The kB figures of /proc/<pid>/smaps_rollup, and the thread count."""
    out = {}
    for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        key, _, rest = line.partition(":")
        out[key] = int(rest.split()[0])
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Threads:"):
            out["Threads"] = int(line.split()[1])
    return out


def measure(pids) -> dict:
    total = {}
    for pid in pids:
        for k, v in rollup(pid).items():
            total[k] = total.get(k, 0) + v
    return total


def where(pid: int):
    """Resident kB by kind of mapping, largest first."""
    exe = os.path.realpath(f"/proc/{pid}/exe")
    kinds = {}
    name = kind = None
    size = 0
    for line in pathlib.Path(f"/proc/{pid}/smaps").read_text().splitlines():
        head = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
        if head:
            lo, hi, perms, name = head.group(1), head.group(2), head.group(3), head.group(4)
            size = (int(hi, 16) - int(lo, 16)) // 1024
            if name == exe:
                kind = "the mapped binary"
            elif name == "[heap]":
                kind = "main heap"
            elif name == "[stack]":
                kind = "main thread stack"
            elif name.startswith("/"):
                kind = "libraries and other files"
            elif name:
                kind = name
            elif size in (8192, 8196):
                # glibc gives each thread an 8 MiB stack beside a guard page.
                kind = "thread stacks (8 MiB mappings)"
            else:
                kind = "other anonymous (malloc arenas, large blocks)"
            continue
        if line.startswith("Rss:"):
            kinds[kind] = kinds.get(kind, 0) + int(line.split()[1])
    return sorted(kinds.items(), key=lambda kv: -kv[1])


def largest_files(pid: int, count: int = 8):
    """Resident kB of each mapped library or file (the binary left out), the
    largest first: which library to load lazily or not at all."""
    exe = os.path.realpath(f"/proc/{pid}/exe")
    files = {}
    name = None
    for line in pathlib.Path(f"/proc/{pid}/smaps").read_text().splitlines():
        head = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$", line)
        if head:
            name = head.group(1)
            continue
        if line.startswith("Rss:") and name and name.startswith("/") and name != exe:
            files[name] = files.get(name, 0) + int(line.split()[1])
    return sorted(files.items(), key=lambda kv: -kv[1])[:count]


class QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Upstream:
    """A static npm upstream on loopback, in a thread of this process."""

    def __init__(self, root: pathlib.Path):
        handler = functools.partial(QuietFiles, directory=str(root))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Nginx:
    """nginx as master and two workers: a proxy to the upstream and a fixed answer."""

    def __init__(self, d: pathlib.Path, nginx_bin: str, upstream: int, cpus: str):
        d.mkdir(parents=True)
        (d / "logs").mkdir()
        self.port = free_port()
        (d / "nginx.conf").write_text(
            f"worker_processes 2;\npid {d}/nginx.pid;\nerror_log stderr error;\n"
            "events { worker_connections 1024; }\n"
            f"http {{\n  access_log off;\n{NGINX_TEMPS.format(d=d)}"
            f"  upstream up {{ server 127.0.0.1:{upstream}; keepalive 64; }}\n"
            f"  server {{\n    listen 127.0.0.1:{self.port};\n"
            "    location = /readyz { default_type text/plain; return 200 'ready\\n'; }\n"
            "    location / { proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection \"\"; }\n"
            "  }\n}\n")
        self.proc = subprocess.Popen(["taskset", "-c", cpus, nginx_bin, "-p", str(d), "-c", str(d / "nginx.conf"),
                                      "-g", "daemon off;"])
        wait_answer(f"http://127.0.0.1:{self.port}/readyz", self.proc, "nginx")
        deadline = time.monotonic() + START_LIMIT
        while len(children(self.proc.pid)) < 2:
            if time.monotonic() > deadline:
                raise RuntimeError("nginx did not start its two workers")
            time.sleep(0.05)

    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)


class Sentrel:
    """The firewall program with 2,000 rules in front of the upstream."""

    def __init__(self, d: pathlib.Path, binary: pathlib.Path, upstream: int, cpus: str):
        d.mkdir()
        (d / "rules.yaml").write_text(rules_yaml())
        self.port, api_port = free_port(), free_port()
        (d / "sentrel.yaml").write_text(
            f"address: 127.0.0.1\nport: {self.port}\napi_address: 127.0.0.1:{api_port}\nwork_dir: {d / 'work'}\n"
            f"audit_log_output: {d / 'audit.log'}\nlog_level: error\nrulesets:\n  - path: {d / 'rules.yaml'}\n"
            "npm:\n  signatures:\n    enabled: false\n"
            "otel:\n  metrics:\n    enabled: false\n  logs:\n    enabled: false\n"
            f"registries:\n  - name: npm-local\n    remote_url: http://127.0.0.1:{upstream}\n"
            f"    base_url: http://127.0.0.1:{self.port}/\n    routes:\n      - host: 127.0.0.1\n"
            "        force_ecosystem: npm\n")
        self.log = open(d / "sentrel.log", "w")
        self.proc = subprocess.Popen(["taskset", "-c", cpus, str(binary)],
                                     env=dict(os.environ, SENTREL_CONFIG=str(d / "sentrel.yaml")), stdout=self.log,
                                     stderr=subprocess.STDOUT)
        wait_answer(f"http://127.0.0.1:{self.port}/readyz", self.proc, "sentrel")

    def pids(self):
        return [self.proc.pid]


class Harbell:
    """harbell on the example configuration with its own ports and work
    directory, its engine on the path as the example's script puts it."""

    def __init__(self, d: pathlib.Path, build: pathlib.Path, source: pathlib.Path, cpus: str):
        d.mkdir()
        cfg = yaml.safe_load((source / "examples" / "harbell.yaml").read_text())
        cfg["harbell"]["work_dir"] = str(d / "work")
        cfg["brumel"]["admin_port"] = free_port()
        self.port = None
        for listener in cfg["brumel"]["http"]:
            listener["port"] = free_port()
            self.port = self.port or listener["port"]
        (d / "harbell.yaml").write_text(yaml.safe_dump(cfg, sort_keys=False))
        self.log = open(d / "harbell.log", "w")
        self.proc = subprocess.Popen(["taskset", "-c", cpus, str(source / "scripts" / "run-example.sh"), str(build),
                                      str(d / "harbell.yaml")], stdout=self.log, stderr=subprocess.STDOUT)
        wait_answer(f"http://127.0.0.1:{self.port}/healthz", self.proc, "harbell")

    def pids(self):
        # The script execs harbell; the engine is harbell's child, not counted.
        return [self.proc.pid]


def ratios(xs):
    r = sorted(xs)
    return f"min {r[0]:.2f}, median {statistics.median(r):.2f}, max {r[-1]:.2f}"


def mib(kb) -> str:
    return f"{kb / 1024:.1f}"


def main() -> int:
    build = build_dir()
    source = source_dir(build)
    nginx_bin = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if nginx_bin is None:
        print("peer nginx is missing", file=sys.stderr)
        if under_ci():
            return 1
        print("skipped: nginx is not available")
        return 0
    sentrel_bin = build / "sentrel" / "cmd" / "sentrel"
    for b in (sentrel_bin, build / "src" / "harbell", build / "engine" / "rovarir" / "rovarir"):
        if not b.exists():
            print(f"not built: {b}", file=sys.stderr)
            return 1
    reps = reps_from_args()
    settle = float(os.environ.get("IDLE_MEMORY_SETTLE", "2"))
    cpus = os.environ.get("IDLE_MEMORY_CPUS", "2-7")
    detail = os.environ.get("IDLE_MEMORY_DETAIL") == "1"

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="idle-memory-bench-"))
    tmp.chmod(0o755)  # nginx's workers may run as an unprivileged user
    files = tmp / "files"
    (files / "left-pad" / "-").mkdir(parents=True)
    tarball = os.urandom(64 << 10)
    path = "/left-pad/-/left-pad-1.3.0.tgz"
    (files / path.lstrip("/")).write_bytes(tarball)
    upstream = Upstream(files)
    figures = {"nginx": [], "sentrel": [], "harbell": []}
    try:
        for rnd in range(reps):
            line = [f"round {rnd + 1}:"]
            for name in ("nginx", "sentrel", "harbell"):
                d = tmp / f"{name}-{rnd}"
                if name == "nginx":
                    p = Nginx(d, nginx_bin, upstream.port, cpus)
                elif name == "sentrel":
                    p = Sentrel(d, sentrel_bin, upstream.port, cpus)
                else:
                    p = Harbell(d, build, source, cpus)
                try:
                    if name == "harbell":
                        status, _ = fetch(f"http://127.0.0.1:{p.port}/healthz")
                        if status != 200:
                            raise RuntimeError(f"harbell answered /healthz with {status}")
                    else:
                        status, body = fetch(f"http://127.0.0.1:{p.port}{path}")
                        if status != 200 or body != tarball:
                            raise RuntimeError(f"{name} did not pass the upstream's file (status {status})")
                    time.sleep(settle)
                    m = measure(p.pids())
                    figures[name].append(m)
                    line.append(f"{name} RSS {mib(m['Rss'])} PSS {mib(m['Pss'])} MiB ({m['Threads']} threads)")
                    if detail and rnd == reps - 1:
                        for pid in p.pids():
                            print(f"  {name} pid {pid}: " + ", ".join(f"{k} {mib(v)}" for k, v in where(pid) if v >= 64))
                            print("    largest files: " + ", ".join(f"{os.path.basename(k)} {mib(v)}"
                                                                 for k, v in largest_files(pid)))
                finally:
                    stop(p.proc)
            print(" ".join(line), flush=True)
    except RuntimeError as e:
        print(e, file=sys.stderr)
        return 1
    finally:
        upstream.close()
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"{reps} rounds, {settle:g} s settled after the first answer, servers on cpus {cpus}")
    for ours in ("sentrel", "harbell"):
        for key in ("Rss", "Pss"):
            rs = [o[key] / n[key] for o, n in zip(figures[ours], figures["nginx"])]
            print(f"{ours:<8} {key.upper()} ratio to nginx {ratios(rs)}; median {ours}"
                  f" {mib(statistics.median(o[key] for o in figures[ours]))} MiB,"
                  f" nginx {mib(statistics.median(n[key] for n in figures['nginx']))} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())

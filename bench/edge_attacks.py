#!/usr/bin/python3
"""The firewall program under attacks on loopback, beside nginx set up as the
same kind of front (a reverse proxy to the same upstream, answering /readyz
itself, with the same header, idle and write time limits), run interleaved
(firewall, nginx, firewall, nginx ...) in one run, for a release build:

- slow bodies: 600 connections hold their request bodies back (an unread
  long body, a trickled upload) while a client from another address probes
  /readyz. Both fronts must answer every probe 200; the figure is the ratio
  of the probes' median wait, firewall to nginx, round by round.
- gzip bombs: 40 concurrent manifests that upstream sends as 1 GiB of zeros
  in about 1 MB of gzip. The firewall must decode what it judges and refuse
  every bomb; nginx, which does not look inside, must pass the upstream's
  bytes unchanged. The figures are the peak of resident memory above the
  start (the firewall's must stay under a gigabyte: its bodies' budget is
  768 MiB) and what stays five seconds after, for both, round by round.

A missing nginx fails under CI=true and skips the comparison otherwise.

  bench/edge_attacks.py [build/bench]"""

import gzip
import io
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else SOURCE_DIR / "build" / "bench").resolve()
os.environ["HARBELL_BINARY_DIR"] = str(BUILD)
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))

from sentrel_peers import Files, Sentrel, get, free_port  # noqa: E402
import test_edge_limits as edge  # noqa: E402

ROUNDS = 2
BOMBS = 40
BOMB_BYTES = 1 << 30
PEAK_LIMIT_MIB = 1024  # growth of the firewall's resident memory under the burst


def memory(pid, key):
    """A /proc/<pid>/status figure (VmRSS, VmHWM) in MiB."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1]) / 1024
    raise KeyError(key)


def children(pid):
    out = []
    for p in pathlib.Path("/proc").iterdir():
        if p.name.isdigit():
            try:
                if int((p / "stat").read_text().rsplit(")", 1)[1].split()[1]) == pid:
                    out.append(int(p.name))
            except (OSError, IndexError, ValueError):
                pass
    return out


def spread(values):
    v = sorted(values)
    return f"min {v[0]:.3f} median {statistics.median(v):.3f} max {v[-1]:.3f}"


class Nginx:
    """nginx in front of upstream on a loopback port: /readyz answered by
    itself, every other path proxied, time limits as the firewall's."""

    def __init__(self, d: pathlib.Path, binary: str, upstream_url: str):
        d.mkdir(parents=True)
        (d / "logs").mkdir()
        self.port = free_port()
        temps = "".join(f"  {k}_temp_path {d}/{k};\n" for k in ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"])
        (d / "nginx.conf").write_text(
            f"worker_processes 2;\nworker_rlimit_nofile 16384;\npid {d}/nginx.pid;\nerror_log stderr error;\n"
            "events { worker_connections 8192; }\n"
            f"http {{\n  access_log off;\n{temps}"
            "  client_header_timeout 10s;\n  client_body_timeout 120s;\n  send_timeout 120s;\n"
            "  keepalive_timeout 120s;\n  client_max_body_size 0;\n"
            f"  upstream up {{ server {upstream_url.removeprefix('http://')}; keepalive 64; }}\n"
            f"  server {{\n    listen 127.0.0.1:{self.port};\n"
            "    location = /readyz { return 200 \"ok\\n\"; }\n"
            "    location / { proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection \"\"; }\n"
            "  }\n}\n")
        self.proc = subprocess.Popen([binary, "-p", str(d), "-c", str(d / "nginx.conf"), "-g", "daemon off;"])
        end = time.monotonic() + 30
        while time.monotonic() < end:
            try:
                if get(f"{self.url}/readyz", timeout=2)[0] == 200:
                    return
            except OSError:
                pass
            if self.proc.poll() is not None:
                raise RuntimeError(f"nginx exited {self.proc.returncode}")
            time.sleep(0.1)
        raise RuntimeError("nginx did not answer /readyz")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def probe_under(port, request):
    """The probes' waits while edge.ATTACKERS connections hold request's
    body back; None for a probe that got no 200."""
    stop, opened = threading.Event(), threading.Event()
    t = threading.Thread(target=edge.hold_bodies, args=(port, request, stop, opened), daemon=True)
    t.start()
    try:
        if not opened.wait(60):
            raise RuntimeError("the attacking connections did not open")
        waits = []
        end = time.monotonic() + edge.RUN_SECONDS
        while time.monotonic() < end:
            waits.append(edge.probe(port))
            time.sleep(0.5)
    finally:
        stop.set()
        t.join(30)
    return waits


def slow_bodies(tmp, nginx_bin):
    ok = True
    # The attacks' requests go to npm or, for bodies forwarded as they
    # arrive, to the extension gallery; nginx sends both to the one upstream
    # that reads bodies.
    upstream, gallery = Files(), edge.Upstream()
    (tmp / "slow").mkdir()
    fw = Sentrel(tmp / "slow", "id: local\nrules: []\n", registries=edge.registries(upstream.url, gallery.url),
                 log_level="info")
    front = Nginx(tmp / "slow-nginx", nginx_bin, gallery.url) if nginx_bin else None
    try:
        for name, request in edge.ATTACKS.items():
            ratios, ours_all, theirs_all = [], [], []
            for _ in range(ROUNDS):
                ours = probe_under(fw.port, request)
                theirs = probe_under(front.port, request) if front else None
                for who, waits in [("firewall", ours), ("nginx", theirs)]:
                    if waits is not None and any(w is None for w in waits):
                        print(f"slow bodies ({name}): {who}: {sum(w is None for w in waits)} of {len(waits)} "
                              f"probes failed")
                        ok = False
                ours_all += [w for w in ours if w is not None]
                if theirs is not None:
                    theirs_all += [w for w in theirs if w is not None]
                    if all(w is not None for w in ours + theirs):
                        ratios.append(statistics.median(ours) / max(statistics.median(theirs), 1e-4))
            line = f"slow bodies ({name}, {edge.ATTACKERS} connections, {ROUNDS} rounds): firewall wait s " \
                   f"{spread(ours_all) if ours_all else 'none'}"
            if front:
                line += f"; nginx wait s {spread(theirs_all) if theirs_all else 'none'}"
                line += f"; median-wait ratio firewall/nginx {spread(ratios) if ratios else 'none'}"
            print(line)
    finally:
        fw.stop()
        if front:
            front.stop()
        gallery.stop()
        upstream.stop()
    return ok


def bomb():
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", compresslevel=9) as z:
        block = bytes(1 << 20)
        for _ in range(BOMB_BYTES // len(block)):
            z.write(block)
    return out.getvalue()


def burst(url):
    """The (status, body) of BOMBS concurrent requests, and the seconds they took."""
    answers = [None] * BOMBS

    def ask(i):
        try:
            status, _, body = get(f"{url}/bomb-{i}", timeout=300)
            answers[i] = (status, body)
        except OSError as e:
            answers[i] = (str(e), b"")

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(BOMBS)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers, time.monotonic() - start


def measure(pids, run):
    """Resident MiB of pids before, at the peak and 5 s after run()."""
    before = sum(memory(p, "VmRSS") for p in pids())
    result = run()
    peak = sum(memory(p, "VmHWM") for p in pids())
    time.sleep(5)
    after = sum(memory(p, "VmRSS") for p in pids())
    return before, peak, after, result


def bombs(tmp, nginx_bin):
    ok = True
    body = bomb()
    upstream = Files()
    for i in range(BOMBS):
        upstream.put(f"/bomb-{i}", body, "application/json", **{"Content-Encoding": "gzip"})
    rows = []
    try:
        for r in range(ROUNDS):
            d = tmp / f"bombs-{r}"
            d.mkdir()
            fw = Sentrel(d, "id: local\nrules: []\n", remote=upstream.url, ecosystem="npm", log_level="info")
            try:
                ours = measure(lambda: [fw.proc.pid], lambda: burst(fw.url))
            finally:
                fw.stop()
            answers, took = ours[3]
            statuses = sorted({str(s) for s, _ in answers})
            print(f"gzip bombs round {r + 1}, firewall: RSS MiB before {ours[0]:.0f} peak {ours[1]:.0f} "
                  f"after 5 s {ours[2]:.0f}; {took:.1f} s; statuses {statuses}")
            if any(s == 200 for s, _ in answers):
                print("gzip bombs: the firewall served a bomb")
                ok = False
            if ours[1] - ours[0] >= PEAK_LIMIT_MIB:
                print(f"gzip bombs: the firewall's peak grew {ours[1] - ours[0]:.0f} MiB, a gigabyte or more")
                ok = False
            row = [ours[1] - ours[0], ours[2] - ours[0]]
            if nginx_bin:
                front = Nginx(d / "nginx", nginx_bin, upstream.url)
                try:
                    theirs = measure(front.pids, lambda: burst(front.url))
                finally:
                    front.stop()
                answers, took = theirs[3]
                print(f"gzip bombs round {r + 1}, nginx: RSS MiB before {theirs[0]:.0f} peak {theirs[1]:.0f} "
                      f"after 5 s {theirs[2]:.0f}; {took:.1f} s; statuses {sorted({str(s) for s, _ in answers})}")
                if any(a != (200, body) for a in answers):
                    print("gzip bombs: nginx did not pass the upstream's bytes")
                    ok = False
                row += [theirs[1] - theirs[0], theirs[2] - theirs[0]]
            rows.append(row)
    finally:
        upstream.stop()
    if nginx_bin and rows:
        print(f"gzip bombs ({BOMBS} x {len(body) / 1e6:.1f} MB, {BOMB_BYTES >> 20} MiB inflated): peak growth MiB "
              f"firewall {spread([x[0] for x in rows])}, nginx {spread([x[2] for x in rows])}; "
              f"ratio firewall/nginx {spread([x[0] / max(x[2], 1.0) for x in rows])}; kept after 5 s MiB "
              f"firewall {spread([x[1] for x in rows])}, nginx {spread([x[3] for x in rows])}")
    return ok


def main():
    nginx_bin = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if nginx_bin is None:
        if os.environ.get("CI") == "true":
            print("edge attacks: nginx is missing (scripts/install-deps.sh installs it)")
            return 1
        print("edge attacks: nginx is missing; measuring the firewall alone")
    ok = True
    with tempfile.TemporaryDirectory(prefix="edge-attacks-") as d:
        tmp = pathlib.Path(d)
        ok = slow_bodies(tmp, nginx_bin) and ok
        ok = bombs(tmp, nginx_bin) and ok
    print("edge attacks: 1 passed, 0 failed" if ok else "edge attacks: 0 passed, 1 failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

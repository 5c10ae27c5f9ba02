#!/usr/bin/python3
"""The firewall program's serving path as a client meets it, against nginx
on the same cores: the `sentrel` binary (2,000 rules, file audit sink) in
front of an nginx static upstream beside nginx `proxy_pass` in front of the
same upstream, for a 2 KB and a 1 MB npm tarball; and the evaluation
endpoint beside nginx `return 200`. wrk runs the pairs interleaved (A B A B
...) in one run; every answer must be a success and the bodies must be the
same byte for byte, else the run fails. Reported per pair: the rate ratio and
the p99 ratio and the ratio of server CPU time per request (min/median/max,
the last one steady when other work on the machine takes cores), then the
idle resident memory of the program, of harbell (without its engine, a
process of its own) and of nginx (master and workers). A missing wrk or nginx fails under
CI=true. Run by `make bench` from the benchmark build directory.

A p99 is the slowest hundredth of the answers: on a shared machine a job of
someone else's that takes one of the measured cores for a scheduler tick
(4 ms at 250 Hz), or a virtual CPU the host takes back, moves it more than
either server does. So each measured program (the servers, the upstream,
wrk) runs in a session of its own whose scheduling group weighs more than
other work (autogroup nice -15) where the system allows it, the same for
nginx and sentrel; and each run reports the share of its server cores and of
wrk's cores that other work and the host took all the same, and how much of
its cores wrk itself used (near all of them, the rate and the p99 are wrk's
as much as the server's), so that a p99 ratio can be read against what
disturbed it.

Environment: SERVE_BENCH_SECONDS (5), SERVE_BENCH_CONNECTIONS (32),
SERVE_BENCH_SERVER_CPUS ("2,3": both servers), SERVE_BENCH_CLIENT_CPUS
("4,5": wrk), SERVE_BENCH_UPSTREAM_CPUS ("6,7": the static upstream), SERVE_BENCH_AUDIT (a file path, "discard" for the discarding
sink), SERVE_BENCH_PAIRS (comma-separated words; only the pairs whose names hold one of them run, such as
"eval" or "2 KB")."""

import ctypes
import os
import pathlib
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from bench_common import NGINX_TEMPS, children, fetch, free_port, reps_from_args, rules_yaml, under_ci

BIN_DIR = pathlib.Path(__file__).resolve().parent.parent


def peer_missing(peer: str) -> int:
    print(f"peer {peer} is missing", file=sys.stderr)
    if under_ci():
        return 1
    print(f"skipped: {peer} is not available")
    return 0


def wait_listening(port: int, proc, what: str, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on {port}")


def rss_kb(pid: int) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_ticks(pids) -> int:
    """User and system clock ticks used so far by the processes (all threads)."""
    total = 0
    for pid in pids:
        try:
            f = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(f[11]) + int(f[12])
    return total


# The weight of each measured program's scheduling group: with autogroups a
# process's nice value weighs only against its own session's other tasks, so
# a compiler in another session took the measured cores as readily as
# before; the group's own nice is what weighs against other sessions.
AUTOGROUP_NICE = -15


PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def own_session():
    """Runs in the child before exec: a session (and autogroup) of its own,
    raised where the system lets it be. Failing that it runs as it is. In
    its own session the child no longer gets a signal sent to the
    benchmark's process group, so it is told to end when the benchmark
    does, however that ends."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    try:
        pathlib.Path("/proc/self/autogroup").write_text(f"{AUTOGROUP_NICE}\n")
    except OSError:
        pass


def cpu_times(cpus: str):
    """Per listed CPU: (busy, stolen) clock ticks so far, from /proc/stat.
    Busy counts user, nice and system time: interrupt time is charged to no
    process, and most of it here is the measured traffic's own."""
    want = set()
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        want.update(range(int(lo), int(hi or lo) + 1))
    out = {}
    for line in pathlib.Path("/proc/stat").read_text().splitlines():
        name, *f = line.split()
        if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in want:
            v = [int(x) for x in f]
            out[int(name[3:])] = (v[0] + v[1] + v[2], v[7])
    return out


def disturbance(before, after, own_ticks: float, elapsed: float):
    """The share of the CPUs' time in a run that went to other work (busy
    time beyond the measured programs' own) and to the host (stolen)."""
    span = elapsed * os.sysconf("SC_CLK_TCK") * max(1, len(after))
    busy = sum(after[c][0] - before[c][0] for c in after if c in before)
    stolen = sum(after[c][1] - before[c][1] for c in after if c in before)
    return max(0.0, busy - own_ticks) / span, stolen / span


def to_ms(v: str) -> float:
    x = float(re.match(r"[0-9.]+", v).group(0))
    if v.endswith("us"):
        return x / 1000
    if v.endswith("ms"):
        return x
    if v.endswith("s"):
        return x * 1000
    return x


def wrk(url: str, seconds: int, connections: int, cpus: str, pids=(), server_cpus: str = ""):
    """Rate, p99 in ms, server CPU seconds per thousand requests, and the
    shares of the server's and of wrk's cores that other work and the host
    took meanwhile (see disturbance). wrk's own time-out (2 s) would count a
    request delayed on a loaded machine as a failure; a longer one still
    catches an answer that never comes."""
    before = cpu_ticks(pids)
    sb, cb = cpu_times(server_cpus) if server_cpus else {}, cpu_times(cpus)
    wrk_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    out = subprocess.run(["taskset", "-c", cpus, "wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--timeout", "10s",
                          "--latency", url],
                         capture_output=True, text=True, timeout=seconds + 60, preexec_fn=own_session,
                         start_new_session=True).stdout
    elapsed = time.monotonic() - start
    sa, ca = cpu_times(server_cpus) if server_cpus else {}, cpu_times(cpus)
    wrk_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    server_ticks = cpu_ticks(pids) - before
    used = server_ticks / os.sysconf("SC_CLK_TCK")
    wrk_ticks = (wrk_after.ru_utime + wrk_after.ru_stime - wrk_before.ru_utime - wrk_before.ru_stime) * \
        os.sysconf("SC_CLK_TCK")
    other = {"server": disturbance(sb, sa, server_ticks, elapsed), "wrk": disturbance(cb, ca, wrk_ticks, elapsed),
             # wrk near all of its cores measures itself as much as the server
             "wrk_busy": wrk_ticks / (elapsed * os.sysconf("SC_CLK_TCK") * max(1, len(ca)))}
    rps = re.search(r"Requests/sec:\s+([0-9.]+)", out)
    count = re.search(r"(\d+) requests in", out)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors:(.*)", out)
    if not rps or not p99 or not count:
        raise RuntimeError(f"wrk gave no figures for {url}:\n{out}")
    if non2xx or errors:
        raise RuntimeError(f"wrk against {url} saw failures:\n{out}")
    return float(rps.group(1)), to_ms(p99.group(1)), 1000 * used / max(1, int(count.group(1))), other


def start_nginx(d: pathlib.Path, server_block: str, cpus: str, nginx_bin: str):
    d.mkdir(parents=True)
    (d / "logs").mkdir()
    (d / "nginx.conf").write_text(
        f"worker_processes 2;\npid {d}/nginx.pid;\nerror_log stderr error;\n"
        "events { worker_connections 1024; }\n"
        f"http {{\n  access_log off;\n{NGINX_TEMPS.format(d=d)}{server_block}}}\n")
    return subprocess.Popen(["taskset", "-c", cpus, nginx_bin, "-p", str(d), "-c", str(d / "nginx.conf"), "-g",
                             "daemon off;"], preexec_fn=own_session, start_new_session=True)


def harbell_idle_kb(d: pathlib.Path, upstream_port: int) -> int:
    """The resident memory of an idle harbell with one registry, once its
    engine answers; the engine is a process of its own and not counted."""
    harbell_bin = BIN_DIR / "src" / "harbell"
    engine_bin = BIN_DIR / "engine" / "rovarir" / "rovarir"
    for b in (harbell_bin, engine_bin):
        if not b.exists():
            raise RuntimeError(f"not built: {b}")
    d.mkdir()
    http_port, admin_port = free_port(), free_port()
    (d / "harbell.yaml").write_text(
        f"harbell:\n  work_dir: {d / 'work'}\n  log_level: error\n  log_output: {d / 'harbell.log'}\n"
        f"  config_watch:\n    enabled: false\nbrumel:\n  path: {engine_bin}\n  work_dir: {d / 'instance'}\n"
        f"  admin_port: {admin_port}\n  params:\n    shutdown_delay: 0\n  http:\n    - address: 127.0.0.1\n"
        f"      port: {http_port}\nvirtual_registry:\n  registries:\n    - name: npm\n      default: true\n"
        f"      routes:\n        - ecosystems: [npm]\n      remotes:\n        - url: http://127.0.0.1:{upstream_port}\n")
    out = open(d / "stdout.txt", "w")
    hb = subprocess.Popen([str(harbell_bin)], env=dict(os.environ, HARBELL_CONFIG=str(d / "harbell.yaml")), stdout=out,
                          stderr=subprocess.STDOUT)
    try:
        wait_listening(http_port, hb, "harbell's engine", timeout=60)
        time.sleep(1)
        return rss_kb(hb.pid)
    finally:
        hb.send_signal(signal.SIGTERM)
        try:
            hb.wait(timeout=30)
        except subprocess.TimeoutExpired:
            hb.kill()
            hb.wait()
        out.close()


def report(name: str, ratios):
    r = sorted(ratios)
    return f"min {r[0]:.3f}, median {statistics.median(r):.3f}, max {r[-1]:.3f}"


def main() -> int:
    nginx_bin = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if shutil.which("wrk") is None:
        return peer_missing("wrk")
    if nginx_bin is None:
        return peer_missing("nginx")
    sentrel_bin = BIN_DIR / "sentrel" / "cmd" / "sentrel"
    if not sentrel_bin.exists():
        print(f"not built: {sentrel_bin}", file=sys.stderr)
        return 1
    reps = reps_from_args()
    seconds = int(os.environ.get("SERVE_BENCH_SECONDS", "5"))
    conns = int(os.environ.get("SERVE_BENCH_CONNECTIONS", "32"))
    server_cpus = os.environ.get("SERVE_BENCH_SERVER_CPUS", "2,3")
    client_cpus = os.environ.get("SERVE_BENCH_CLIENT_CPUS", "4,5")
    upstream_cpus = os.environ.get("SERVE_BENCH_UPSTREAM_CPUS", "6,7")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="serve-bench-"))
    tmp.chmod(0o755)  # nginx's workers read the files as an unprivileged user
    procs = []
    try:
        # The upstream: npm tarballs of 2 KB and 1 MB as static files.
        files = tmp / "files"
        (files / "left-pad" / "-").mkdir(parents=True)
        small = os.urandom(2048)
        large = os.urandom(1 << 20)
        (files / "left-pad" / "-" / "left-pad-1.3.0.tgz").write_bytes(small)
        (files / "left-pad" / "-" / "left-pad-1.4.0.tgz").write_bytes(large)
        up_port, proxy_port, fixed_port = free_port(), free_port(), free_port()
        upstream = start_nginx(tmp / "upstream", f"  server {{\n    listen 127.0.0.1:{up_port};\n"
                               f"    location / {{ root {files}; default_type application/octet-stream; }}\n  }}\n",
                               upstream_cpus, nginx_bin)
        procs.append(upstream)
        proxy = start_nginx(tmp / "proxy", f"  upstream up {{ server 127.0.0.1:{up_port}; keepalive 64; }}\n"
                            f"  server {{\n    listen 127.0.0.1:{proxy_port};\n    location / {{ proxy_pass http://up;"
                            " proxy_http_version 1.1; proxy_set_header Connection \"\"; }\n  }\n"
                            f"  server {{\n    listen 127.0.0.1:{fixed_port};\n    location / {{ default_type"
                            " application/json; return 200 '{\"action\":\"allow\"}\\n'; }\n  }\n",
                            server_cpus, nginx_bin)
        procs.append(proxy)
        for port, p, what in [(up_port, upstream, "upstream nginx"), (proxy_port, proxy, "proxy nginx"),
                              (fixed_port, proxy, "nginx return 200")]:
            wait_listening(port, p, what)

        sd = tmp / "sentrel"
        sd.mkdir()
        (sd / "rules.yaml").write_text(rules_yaml())
        port, api_port = free_port(), free_port()
        audit = os.environ.get("SERVE_BENCH_AUDIT", str(sd / "audit.log"))
        (sd / "sentrel.yaml").write_text(
            f"address: 127.0.0.1\nport: {port}\napi_address: 127.0.0.1:{api_port}\nwork_dir: {sd / 'work'}\n"
            f"audit_log_output: {audit}\nlog_level: error\nrulesets:\n  - path: {sd / 'rules.yaml'}\n"
            "npm:\n  signatures:\n    enabled: false\n"
            "otel:\n  metrics:\n    enabled: false\n  logs:\n    enabled: false\n"
            f"registries:\n  - name: npm-local\n    remote_url: http://127.0.0.1:{up_port}\n"
            f"    base_url: http://127.0.0.1:{port}/\n    routes:\n      - host: 127.0.0.1\n"
            "        force_ecosystem: npm\n")
        log = open(sd / "sentrel.log", "w")
        fw = subprocess.Popen(["taskset", "-c", server_cpus, str(sentrel_bin)],
                              env=dict(os.environ, SENTREL_CONFIG=str(sd / "sentrel.yaml")), stdout=log,
                              stderr=subprocess.STDOUT, preexec_fn=own_session, start_new_session=True)
        procs.append(fw)
        wait_listening(port, fw, "sentrel")
        wait_listening(api_port, fw, "sentrel api")
        deadline = time.monotonic() + 30
        while fetch(f"http://127.0.0.1:{port}/readyz")[0] != 200:
            if time.monotonic() > deadline:
                raise RuntimeError("sentrel never became ready")
            time.sleep(0.05)

        time.sleep(1)
        idle = {"sentrel": rss_kb(fw.pid), "nginx": rss_kb(proxy.pid) + sum(rss_kb(c) for c in children(proxy.pid))}
        idle["harbell"] = harbell_idle_kb(tmp / "harbell", up_port)

        small_path = "/left-pad/-/left-pad-1.3.0.tgz"
        large_path = "/left-pad/-/left-pad-1.4.0.tgz"
        eval_path = "/api/eval?purl=pkg:npm/left-pad@1.3.0&registry=npmjs"
        pairs = [
            ("pass-through 2 KB", f"http://127.0.0.1:{proxy_port}{small_path}", f"http://127.0.0.1:{port}{small_path}",
             small),
            ("pass-through 1 MB", f"http://127.0.0.1:{proxy_port}{large_path}", f"http://127.0.0.1:{port}{large_path}",
             large),
            ("/api/eval", f"http://127.0.0.1:{fixed_port}{eval_path}", f"http://127.0.0.1:{api_port}{eval_path}", None),
        ]
        only = [w.strip() for w in os.environ.get("SERVE_BENCH_PAIRS", "").split(",") if w.strip()]
        if only:
            pairs = [p for p in pairs if any(w in p[0] for w in only)]
            if not pairs:
                raise RuntimeError(f"SERVE_BENCH_PAIRS={','.join(only)} names no pair")
        for name, peer_url, ours_url, want in pairs:
            ps, pb = fetch(peer_url)
            os_, ob = fetch(ours_url)
            if ps != 200 or os_ != 200:
                raise RuntimeError(f"{name}: nginx answered {ps}, sentrel {os_}")
            if want is not None and (pb != want or ob != want):
                raise RuntimeError(f"{name}: the bodies differ from the upstream's file")
            if want is None and b'"action":"allow"' not in ob.replace(b" ", b""):
                raise RuntimeError(f"{name}: sentrel did not allow: {ob[:200]!r}")

        # The CPU the servers spend per request tells their costs apart even
        # when other work on the machine takes cores from both.
        peer_pids = [proxy.pid] + children(proxy.pid)
        results = {name: {"rate": [], "p99": [], "cpu": [], "ours": [], "peer": [], "disturbed": []}
                   for name, *_ in pairs}

        def disturbed(o):
            return (f"others {o['server'][0]:.0%}+host {o['server'][1]:.0%} of its cpus,"
                    f" {o['wrk'][0]:.0%}+{o['wrk'][1]:.0%} of wrk's, wrk itself {o['wrk_busy']:.0%}")

        for rnd in range(reps):
            line = [f"round {rnd + 1}:"]
            for name, peer_url, ours_url, _ in pairs:
                pr, pp, pc, po = wrk(peer_url, seconds, conns, client_cpus, peer_pids, server_cpus)
                orate, op, oc, oo = wrk(ours_url, seconds, conns, client_cpus, [fw.pid], server_cpus)
                r = results[name]
                r["rate"].append(orate / pr)
                r["p99"].append(op / pp)
                r["cpu"].append(oc / pc if pc > 0 else float("inf"))
                r["ours"].append((orate, op))
                r["peer"].append((pr, pp))
                r["disturbed"] += [(sum(po["server"]), sum(po["wrk"])), (sum(oo["server"]), sum(oo["wrk"]))]
                line.append(f"{name} nginx {pr:.0f}/s p99 {pp:.2f} ms cpu {pc:.3f} s/1k ({disturbed(po)}),"
                            f" sentrel {orate:.0f}/s p99 {op:.2f} ms cpu {oc:.3f} s/1k ({disturbed(oo)})")
            print(" | ".join(line), flush=True)
        try:
            raised = f"nice {AUTOGROUP_NICE}" in pathlib.Path(f"/proc/{fw.pid}/autogroup").read_text()
        except OSError:
            raised = False
        print(f"{reps} rounds of {seconds} s, {conns} connections; servers on cpus {server_cpus}, wrk on {client_cpus};"
              f" audit sink {audit}; scheduling groups of the measured programs"
              f" {'raised' if raised else 'not raised (not permitted)'}")
        for name, *_ in pairs:
            r = results[name]
            print(f"{name:<18} rate ratio to nginx {report(name, r['rate'])}; p99 ratio {report(name, r['p99'])};"
                  f" server CPU per request ratio {report(name, r['cpu'])};"
                  f" median sentrel {statistics.median(x[0] for x in r['ours']):.0f}/s"
                  f" nginx {statistics.median(x[0] for x in r['peer']):.0f}/s;"
                  f" other work and the host took a median {statistics.median(x[0] for x in r['disturbed']):.0%}"
                  f" (at most {max(x[0] for x in r['disturbed']):.0%}) of the server cpus and"
                  f" {statistics.median(x[1] for x in r['disturbed']):.0%}"
                  f" (at most {max(x[1] for x in r['disturbed']):.0%}) of wrk's")
        print(f"idle resident memory: sentrel with 2,000 rules {idle['sentrel'] / 1024:.1f} MB,"
              f" harbell with one registry {idle['harbell'] / 1024:.1f} MB (its engine not counted),"
              f" nginx master and workers {idle['nginx'] / 1024:.1f} MB")
        if fw.poll() is not None:
            raise RuntimeError(f"sentrel exited with {fw.returncode}")
        return 0
    except RuntimeError as e:
        print(e, file=sys.stderr)
        return 1
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


def end_on_signal(signum, _frame):
    # A job runner stops the benchmark with SIGTERM or SIGHUP to its group:
    # ending through SystemExit runs the clean-up that stops the servers and
    # removes their directory.
    raise SystemExit(128 + signum)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, end_on_signal)
    signal.signal(signal.SIGHUP, end_on_signal)
    sys.exit(main())

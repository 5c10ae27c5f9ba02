#!/usr/bin/python3
"""Figures of the firewall program under two attacks on loopback, for a
release build: 600 connections that hold their request bodies back while a
client from another address probes /readyz (probe waits min/median/max),
and 40 concurrent manifests that upstream sends as gzip bombs (1 GB of zeros
in about 1 MB), with the program's resident memory before, at its peak and
a few seconds after. Both attacks are also checked: every probe answered
200, and every bomb refused instead of served.

  bench/edge_attacks.py [build/bench]"""

import gzip
import io
import os
import pathlib
import statistics
import sys
import tempfile
import threading
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else SOURCE_DIR / "build" / "bench").resolve()
os.environ["HARBELL_BINARY_DIR"] = str(BUILD)
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))

from sentrel_peers import Files, Sentrel, get  # noqa: E402
import test_edge_limits as edge  # noqa: E402

BOMBS = 40
BOMB_BYTES = 1 << 30


def memory(pid, key):
    """A /proc/<pid>/status figure (VmRSS, VmHWM) in MiB."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1]) / 1024
    raise KeyError(key)


def spread(values):
    return f"min {min(values):.3f} median {statistics.median(values):.3f} max {max(values):.3f}"


def slow_bodies(fw):
    for name, request in edge.ATTACKS.items():
        stop, opened = threading.Event(), threading.Event()
        t = threading.Thread(target=edge.hold_bodies, args=(fw.port, request, stop, opened), daemon=True)
        t.start()
        try:
            assert opened.wait(60), "the attacking connections did not open"
            waits = []
            end = time.monotonic() + edge.RUN_SECONDS
            while time.monotonic() < end:
                waits.append(edge.probe(fw.port))
                time.sleep(0.5)
        finally:
            stop.set()
            t.join(30)
        failed = sum(1 for w in waits if w is None)
        answered = [w for w in waits if w is not None]
        print(f"slow bodies ({name}, {edge.ATTACKERS} connections): {len(waits)} probes, {failed} failed, "
              f"wait s {spread(answered) if answered else 'none'}")
        if failed:
            return False
    return True


def bomb():
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", compresslevel=9) as z:
        block = bytes(1 << 20)
        for _ in range(BOMB_BYTES // len(block)):
            z.write(block)
    return out.getvalue()


def bombs(tmp):
    upstream = Files()
    body = bomb()
    for i in range(BOMBS):
        upstream.put(f"/bomb-{i}", body, "application/json", **{"Content-Encoding": "gzip"})
    fw = Sentrel(tmp, "id: local\nrules: []\n", remote=upstream.url, ecosystem="npm", log_level="info")
    try:
        pid = fw.proc.pid
        before = memory(pid, "VmRSS")
        statuses = [None] * BOMBS

        def ask(i):
            try:
                statuses[i], _, _ = get(f"{fw.url}/bomb-{i}", timeout=300)
            except OSError as e:
                statuses[i] = str(e)

        threads = [threading.Thread(target=ask, args=(i,)) for i in range(BOMBS)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - start
        peak = memory(pid, "VmHWM")
        time.sleep(5)
        after = memory(pid, "VmRSS")
        served = [s for s in statuses if s == 200]
        print(f"gzip bombs ({BOMBS} x {len(body) / 1e6:.1f} MB of gzip, {BOMB_BYTES >> 20} MiB each inflated): "
              f"RSS MiB before {before:.0f} peak {peak:.0f} after 5 s {after:.0f}; {took:.1f} s; "
              f"statuses {sorted(set(map(str, statuses)))}")
        return not served
    finally:
        fw.stop()
        upstream.stop()


def main():
    ok = True
    with tempfile.TemporaryDirectory(prefix="edge-attacks-") as d:
        tmp = pathlib.Path(d)
        upstream = Files()
        (tmp / "slow").mkdir()
        fw = Sentrel(tmp / "slow", "id: local\nrules: []\n", remote=upstream.url, ecosystem="npm", log_level="info")
        try:
            ok = slow_bodies(fw) and ok
        finally:
            fw.stop()
            upstream.stop()
        (tmp / "bombs").mkdir()
        ok = bombs(tmp / "bombs") and ok
    print("edge attacks: 1 passed, 0 failed" if ok else "edge attacks: 0 passed, 1 failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

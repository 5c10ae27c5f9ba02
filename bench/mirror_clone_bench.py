#!/usr/bin/python3
"""Clones of a repository with a few thousand commits through the mirror,
cold (first use: the mirror clones from the origin, then serves) and warm,
from the mirror's own listener (shell and in-process handler) and through
harbell's engine, each paired with a clone straight from `git http-backend`
on the same repository. The pairs run interleaved in one run; every clone
is checked to hold the origin's references and objects, and the ratio of
each pair is reported as min/median/max, with the in-process handler also
against the shell handler, in wall time and in the CPU time the clone cost
the client and the mirror together (steadier than wall time on a loaded
machine). Run by `make bench` from the benchmark build directory."""

import os
import pathlib
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = pathlib.Path("@HARBELL_SOURCE_DIR@")
BIN_DIR = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))
os.environ.setdefault("HARBELL_BINARY_DIR", str(BIN_DIR.parent.parent))

from mirror_peers import GIT_ENV, GitOrigin, Mirror, git, require  # noqa: E402


def reps_from_args() -> int:
    for a in sys.argv[1:]:
        if a.startswith("--benchmark_repetitions="):
            return max(1, int(a.split("=", 1)[1]))
    return 5


def make_history_repo(root: pathlib.Path, commits: int) -> pathlib.Path:
    """acme/base.git: commits on main, each changing a few of 200 text files
    (so that deltas matter), written by git fast-import and packed with a
    bitmap as a serving origin keeps it."""
    bare = root / "acme" / "base.git"
    git("init", "-q", "--bare", "-b", "main", bare, cwd=root)
    lines = []
    files = {}
    for i in range(commits):
        lines.append("commit refs/heads/main")
        lines.append(f"committer t <t@t> {1700000000 + i} +0000")
        msg = f"c{i}\n"
        lines.append(f"data {len(msg)}")
        lines.append(msg.rstrip("\n"))
        for k in range(3):
            name = f"src/f{(i * 7 + k * 13) % 200}.txt"
            files[name] = files.get(name, "") + f"line {i} {k} " + "x" * (i % 40) + "\n"
            body = files[name].encode()
            lines.append(f"M 100644 inline {name}")
            lines.append(f"data {len(body)}")
            lines.append(body.decode())
    stream = ("\n".join(lines) + "\n").encode()
    env = dict(os.environ, **GIT_ENV)
    subprocess.run(["git", "fast-import", "--quiet"], input=stream, cwd=bare, env=env, check=True, capture_output=True)
    git("repack", "-adq", "--write-bitmap-index", cwd=bare)
    return bare


def refs_of(repo: pathlib.Path) -> str:
    """The references and every object they reach (the walk fails when one
    is missing), so two equal answers hold the same history."""
    refs = git("for-each-ref", "--format=%(objectname) %(refname)", "refs/heads", "refs/tags", cwd=repo).stdout
    objects = sorted(git("rev-list", "--objects", "--all", cwd=repo).stdout.splitlines())
    return refs + f"{len(objects)} objects\n" + "\n".join(objects)


def cpu_seconds(pid: int) -> float:
    """CPU time of a process and of the children it has waited for."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return sum(int(f) for f in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def children_cpu() -> float:
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timed_clone(url: str, dest: pathlib.Path, want: str, extra=(), server=None):
    """The clone's wall time, and, with the server's process id, the CPU
    time of the client and the server for it."""
    env = dict(os.environ, **GIT_ENV)
    server_before = cpu_seconds(server) if server else 0.0
    client_before = children_cpu()
    start = time.monotonic()
    subprocess.run(["git", *extra, "clone", "-q", "--bare", url, str(dest)], env=env, check=True, capture_output=True)
    took = time.monotonic() - start
    cpu = children_cpu() - client_before
    got = refs_of(dest)
    shutil.rmtree(dest)
    assert got == want, f"clone of {url} differs from the origin"
    # Read after the check, so that the server has reaped its git processes.
    if server:
        cpu += cpu_seconds(server) - server_before
    return took, cpu


def start_harbell(tmp: pathlib.Path, origin_url: str, storage: pathlib.Path):
    from conftest import free_port
    from test_engine_runs import wait_running
    from test_service import Harbell

    yaml = f"""\
virtual_registry:
  registries:
    - name: code
      default: true
      routes:
        - ecosystems: [git]
      remotes:
        - url: {origin_url}
tarrow:
  address: 127.0.0.1
  port: {free_port()}
  storage: {storage}
"""
    h = Harbell(tmp, extra_yaml=yaml)
    h.start()
    wait_running(h)
    return h


def report(name: str, direct, other, base="http-backend", what=""):
    ratios = sorted(o / d for d, o in zip(direct, other))
    print(f"{name:<34} {what}ratio to {base} min {ratios[0]:.2f} median {statistics.median(ratios):.2f} "
          f"max {ratios[-1]:.2f}  ({statistics.median(other) * 1000:.0f} ms vs {statistics.median(direct) * 1000:.0f} ms,"
          f" {len(ratios)} pairs)")


def main():
    require("git")
    reps = reps_from_args()
    commits = int(os.environ.get("MIRROR_BENCH_COMMITS", "4000"))
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="mirror-bench-"))
    harbell = None
    try:
        (tmp / "origin").mkdir()
        (tmp / "w").mkdir()
        base = make_history_repo(tmp / "origin", commits)
        want = refs_of(base)
        # One copy per cold clone, so that each first use really clones.
        kinds = ["mirror", "native", "engine"]
        names = {k: [f"{k}{i}" for i in range(reps)] for k in kinds}
        for n in sum(names.values(), []):
            shutil.copytree(base, tmp / "origin" / "acme" / f"{n}.git")
        origin = GitOrigin(tmp / "origin")
        (tmp / "wn").mkdir()
        m = Mirror(tmp / "w", ["--handler", "shell", "--remote", origin.url])
        mn = Mirror(tmp / "wn", ["--handler", "native", "--remote", origin.url])
        (tmp / "h").mkdir()
        harbell = start_harbell(tmp / "h", origin.url, tmp / "h-storage")
        via = ["-c", f"http.extraHeader=HB-Remote-URL: {origin.url}"]
        base_url = {"mirror": m.url, "native": mn.url, "engine": f"http://127.0.0.1:{harbell.http_port}"}
        extra = {"mirror": via, "native": via, "engine": []}
        server = {"mirror": m.proc.pid, "native": mn.proc.pid, "engine": None}
        for k in kinds:  # the warm repositories
            timed_clone(f"{base_url[k]}/acme/base.git", tmp / "x", want, extra[k])
        runs = {"direct": []}
        cpu = {}
        for k in kinds:
            runs[f"{k}_cold"], runs[f"{k}_warm"] = [], []
            cpu[f"{k}_cold"], cpu[f"{k}_warm"] = [], []
        for i in range(reps):
            runs["direct"].append(timed_clone(f"{origin.url}/acme/base.git", tmp / "d", want)[0])
            for k in kinds:
                for t, name in [("cold", names[k][i]), ("warm", "base")]:
                    took, used = timed_clone(f"{base_url[k]}/acme/{name}.git", tmp / f"clone-{t}", want, extra[k], server[k])
                    runs[f"{k}_{t}"].append(took)
                    cpu[f"{k}_{t}"].append(used)
        load = " ".join(f"{x:.1f}" for x in os.getloadavg())
        print(f"repository: {commits} commits, clones of {reps} rounds, interleaved; load average {load}")
        for k in kinds:
            for t in ["cold", "warm"]:
                report(f"clone_{k}_{t}", runs["direct"], runs[f"{k}_{t}"])
        for t in ["cold", "warm"]:
            report(f"clone_native_{t}", runs[f"mirror_{t}"], runs[f"native_{t}"], base="shell handler")
            # The cold clone's CPU includes the mirror's own clone from the origin.
            report(f"clone_native_{t}", cpu[f"mirror_{t}"], cpu[f"native_{t}"], base="shell handler", what="CPU ")
        mn.stop()
        m.stop()
        origin.close()
    finally:
        if harbell is not None:
            harbell.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

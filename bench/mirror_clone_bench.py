#!/usr/bin/python3
"""Clone of a 50 MB repository through a warm mirror, side by side with a
clone straight from `git http-backend`, in one run; prints the medians and
their ratio. Run by `make bench` from the benchmark build directory."""

import os
import pathlib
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

from mirror_peers import GIT_ENV, GitOrigin, Mirror, git  # noqa: E402


def reps_from_args() -> int:
    for a in sys.argv[1:]:
        if a.startswith("--benchmark_repetitions="):
            return max(1, int(a.split("=", 1)[1]))
    return 5


def make_big_repo(root: pathlib.Path, megabytes: int) -> pathlib.Path:
    work = root / "work"
    git("init", "-q", "-b", "main", work, cwd=root)
    per_commit = 5
    for c in range(megabytes // per_commit):
        for f in range(per_commit):
            (work / f"blob-{c}-{f}.bin").write_bytes(os.urandom(1 << 20))
        git("add", ".", cwd=work)
        git("commit", "-qm", f"c{c}", cwd=work)
    bare = root / "acme" / "big.git"
    bare.parent.mkdir(parents=True)
    git("clone", "-q", "--bare", work, bare, cwd=root)
    # Serve the origin from a pack, as a real server does, so that both
    # sides send stored objects instead of compressing loose ones.
    git("repack", "-adq", cwd=bare)
    return bare


def timed_clone(url: str, dest: pathlib.Path, extra=()) -> float:
    env = dict(os.environ, **GIT_ENV)
    start = time.monotonic()
    subprocess.run(["git", *extra, "clone", "-q", "--bare", url, str(dest)], env=env, check=True, capture_output=True)
    took = time.monotonic() - start
    shutil.rmtree(dest)
    return took


def main():
    reps = reps_from_args()
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="mirror-bench-"))
    try:
        (tmp / "origin").mkdir()
        (tmp / "w").mkdir()
        make_big_repo(tmp / "origin", 50)
        origin = GitOrigin(tmp / "origin")
        m = Mirror(tmp / "w", ["--handler", os.environ.get("MIRROR_HANDLER", "shell"), "--remote", origin.url])
        via = ["-c", f"http.extraHeader=HB-Remote-URL: {origin.url}"]
        timed_clone(f"{m.url}/acme/big.git", tmp / "warm", via)  # first use clones the mirror
        direct, mirrored = [], []
        for _ in range(reps):
            direct.append(timed_clone(f"{origin.url}/acme/big.git", tmp / "d"))
            mirrored.append(timed_clone(f"{m.url}/acme/big.git", tmp / "m", via))
        d, w = statistics.median(direct), statistics.median(mirrored)
        print(f"clone_50MB_direct_http_backend  median {d * 1000:.0f} ms over {reps}")
        print(f"clone_50MB_warm_mirror          median {w * 1000:.0f} ms over {reps}")
        print(f"ratio mirror/direct             {w / d:.2f}")
        m.stop()
        origin.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

"""Peers of the repository mirror tests: git origins served by
`git http-backend` behind a small threaded HTTP server on loopback, the
mirror binary itself, and git helpers."""

import itertools
import os
import pathlib
import shutil
import socket
import subprocess
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from conftest import BINARY_DIR, daemon_started, free_port, stop_daemon

GIT_ENV = {
    "GIT_CONFIG_NOSYSTEM": "1",
    "GIT_AUTHOR_NAME": "t",
    "GIT_AUTHOR_EMAIL": "t@t",
    "GIT_COMMITTER_NAME": "t",
    "GIT_COMMITTER_EMAIL": "t@t",
    "GIT_TERMINAL_PROMPT": "0",
}


def require(tool: str) -> str:
    """The tool's path; a missing tool fails the test (never skips)."""
    p = shutil.which(tool)
    assert p, f"{tool} is not installed (scripts/install-deps.sh installs it)"
    return p


# Commits and tags the helpers make carry explicit dates, one second apart
# and increasing in the order they are made. git orders history by commit
# date (a client offers its newest haves first), and commits made within
# the same second would tie, so a test could depend on the second it ran in.
_DATES = itertools.count(1_700_000_000)


def commit_dates(n: int = 1) -> list:
    """The next n commit dates, as GIT_COMMITTER_DATE takes them."""
    return [f"@{next(_DATES)} +0000" for _ in range(n)]


def _subcommand(args):
    """git's subcommand among args (after options such as -c k=v or -C dir)."""
    it = iter(map(str, args))
    for a in it:
        if a in ("-c", "-C"):
            next(it, None)
        elif not a.startswith("-"):
            return a
    return None


def git(*args, cwd=None, env=None, check=True, timeout=120) -> subprocess.CompletedProcess:
    full = dict(os.environ)
    full.pop("GIT_DIR", None)
    full.update(GIT_ENV)
    if _subcommand(args) in ("commit", "tag"):
        date = commit_dates()[0]
        full.update({"GIT_COMMITTER_DATE": date, "GIT_AUTHOR_DATE": date})
    full["HOME"] = str(cwd or os.getcwd())
    if env:
        full.update(env)
    r = subprocess.run(["git", *map(str, args)], cwd=cwd, env=full, capture_output=True, text=True, timeout=timeout)
    if check:
        assert r.returncode == 0, f"git {' '.join(map(str, args))} failed:\n{r.stdout}\n{r.stderr}"
    return r


def make_repo(root: pathlib.Path, name: str, commits: int = 3, size: int = 0) -> pathlib.Path:
    """A bare repository root/name (name ends in .git) with commits on main
    and a tag; size adds a file of that many random bytes."""
    work = root / ("work-" + name.replace("/", "_"))
    git("init", "-q", "-b", "main", work, cwd=root)
    for i in range(commits):
        (work / f"f{i}.txt").write_text(f"content {i}\n" * (i + 1))
        git("add", ".", cwd=work)
        git("commit", "-qm", f"c{i}", cwd=work)
    if size:
        (work / "big.bin").write_bytes(os.urandom(size))
        git("add", ".", cwd=work)
        git("commit", "-qm", "big", cwd=work)
    git("tag", "-a", "v1", "-m", "v1", cwd=work)
    bare = root / name
    bare.parent.mkdir(parents=True, exist_ok=True)
    git("clone", "-q", "--bare", work, bare, cwd=root)
    return bare


def add_commits(bare: pathlib.Path, n: int, branch: str = "main", prefix: str = "n") -> str:
    """Adds n commits to branch of the bare repository; returns the new tip."""
    work = bare.parent / (bare.name + f"-edit-{prefix}")
    if not work.exists():
        git("clone", "-q", bare, work, cwd=bare.parent)
    git("fetch", "-q", "origin", cwd=work)
    git("checkout", "-q", "-B", branch, f"origin/{branch}", cwd=work, check=False)
    for i in range(n):
        (work / f"{prefix}{i}.txt").write_text(f"{prefix} {i} {time.time()}\n")
        git("add", ".", cwd=work)
        git("commit", "-qm", f"{prefix}{i}", cwd=work)
    git("push", "-q", "origin", f"HEAD:refs/heads/{branch}", cwd=work)
    return git("rev-parse", "HEAD", cwd=work).stdout.strip()


def local_commits(work: pathlib.Path, n: int):
    """n empty commits in the work tree, in one shell, each newer than the last."""
    env = dict(os.environ, **GIT_ENV)
    script = "".join(f'GIT_COMMITTER_DATE="{d}" GIT_AUTHOR_DATE="{d}" git commit -q --allow-empty -m "local {i}" || exit 1\n'
                     for i, d in enumerate(commit_dates(n), 1))
    subprocess.run(["sh", "-c", script], cwd=work, env=env, check=True, capture_output=True)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def _body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                line = self.rfile.readline().strip()
                n = int(line.split(b";")[0], 16)
                if n == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(n)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _serve(self):
        srv = self.server
        srv.seen.append({"path": self.path, "headers": dict(self.headers)})
        body = self._body()
        if srv.stalled.is_set():
            # An origin that accepted the request and never answers (until
            # the test releases it, then the connection just closes).
            srv.released.wait(120)
            self.close_connection = True
            return
        path, _, query = self.path.partition("?")
        env = {
            "PATH": os.environ["PATH"],
            "GIT_PROJECT_ROOT": str(srv.root),
            "GIT_HTTP_EXPORT_ALL": "1",
            "REQUEST_METHOD": self.command,
            "PATH_INFO": path,
            "QUERY_STRING": query,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
            "REMOTE_ADDR": self.client_address[0],
            "GIT_CONFIG_NOSYSTEM": "1",
            "HOME": str(srv.root),
        }
        if self.headers.get("Git-Protocol"):
            env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
        p = subprocess.Popen(["git", "http-backend"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        threading.Thread(target=lambda: (p.stdin.write(body), p.stdin.close()), daemon=True).start()
        status, headers = 200, []
        while True:
            line = p.stdout.readline().rstrip(b"\r\n")
            if not line:
                break
            k, _, v = line.decode().partition(":")
            if k.lower() == "status":
                status = int(v.strip().split()[0])
            else:
                headers.append((k, v.strip()))
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        while True:
            chunk = p.stdout.read1(65536)
            if not chunk:
                break
            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        self.wfile.write(b"0\r\n\r\n")
        p.wait()

    do_GET = _serve
    do_POST = _serve


class GitOrigin:
    """`git http-backend` over the repositories below root, on loopback.
    seen records each request's path and headers."""

    def __init__(self, root: pathlib.Path):
        require("git")
        self.root = root
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.httpd.daemon_threads = True
        self.httpd.root = root
        self.httpd.seen = []
        self.httpd.stalled = threading.Event()
        self.httpd.released = threading.Event()
        self.port = self.httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def seen(self):
        return self.httpd.seen

    def stall(self):
        """From now on requests are read and never answered."""
        self.httpd.released.clear()
        self.httpd.stalled.set()

    def close(self):
        self.httpd.stalled.clear()
        self.httpd.released.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class StalledOrigin:
    """A listener on loopback whose connections the kernel accepts and
    nobody ever reads or answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"

    def close(self):
        self.sock.close()


def descendants(pid: int) -> list:
    """The processes below pid (children, their children, ...)."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for task in pathlib.Path(f"/proc/{p}/task").glob("*"):
            try:
                kids = [int(k) for k in (task / "children").read_text().split()]
            except OSError:
                continue
            out += kids
            todo += kids
    return out


def listening_inodes(port: int) -> set:
    """Socket inodes listening on the loopback TCP port."""
    found = set()
    for table in ["/proc/net/tcp", "/proc/net/tcp6"]:
        with open(table) as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                    found.add(cols[9])
    return found


def socket_inodes(pid: int) -> set:
    """Inodes of the sockets the process holds open."""
    found = set()
    for fd in pathlib.Path(f"/proc/{pid}/fd").glob("*"):
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            found.add(target[len("socket:["):-1])
    return found


def mirror_bin() -> pathlib.Path:
    p = BINARY_DIR / "tarrow" / "mirrorer" / "tarrow-mirror"
    assert p.exists(), f"binary not built: {p}"
    return p


class Mirror:
    """The mirror binary with its log captured in a file."""

    def __init__(self, workdir: pathlib.Path, args, env=None, wait_port=None):
        self.port = free_port()
        self.log_path = workdir / f"mirror-{self.port}.log"
        self.storage = workdir / "storage"
        # "{port}" in an argument stands for the mirror's HTTP port.
        args = [str(a).replace("{port}", str(self.port)) for a in args]
        cmd = [str(mirror_bin()), "--storage", str(self.storage), "--port", str(self.port), "--debug", *args]
        full = dict(os.environ)
        full.update(GIT_ENV)
        if env:
            full.update(env)
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT, env=full, cwd=workdir)
        daemon_started(self.proc, "tarrow-mirror", [self.log_path])
        self.url = f"http://127.0.0.1:{self.port}"
        # A sanitized mirror on a loaded two-core machine may take a while.
        for port in [self.port] + ([wait_port] if wait_port else []):
            deadline = time.monotonic() + 60
            while True:
                assert self.proc.poll() is None, "mirror exited early:\n" + self.log_text()
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                    break
                except OSError:
                    assert time.monotonic() < deadline, "mirror did not listen:\n" + self.log_text()
                    time.sleep(0.05)

    def log_text(self) -> str:
        self.log.flush()
        return self.log_path.read_text()

    def get(self, path, headers=None, method="GET", data=None):
        req = urllib.request.Request(self.url + path, headers=headers or {}, method=method, data=data)
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.read(), dict(r.headers)
        except urllib.error.HTTPError as e:
            return e.code, e.read(), dict(e.headers)

    def stop(self):
        """SIGTERM; fails on an unclean exit or a sanitizer report."""
        try:
            stop_daemon(self.proc, "tarrow-mirror", [self.log_path])
        finally:
            self.log.close()

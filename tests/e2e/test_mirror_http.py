"""The repository mirror over smart HTTP: real git clients clone and fetch
through it from a `git http-backend` origin on loopback."""

import gzip
import http.client
import os
import pathlib
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import stop_all
from mirror_peers import (GIT_ENV, GitOrigin, Mirror, StalledOrigin, add_commits, descendants, git, listening_inodes,
                          local_commits, make_repo, socket_inodes)

HANDLERS = ["shell", "native"]


@pytest.fixture
def origin(tmp_path):
    root = tmp_path / "origin"
    root.mkdir()
    o = GitOrigin(root)
    o.repo = make_repo(root, "acme/tool.git", commits=4)
    yield o
    o.close()


def start(workdir, origin, handler="shell", extra=(), env=None):
    return Mirror(workdir, ["--handler", handler, "--remote", origin.url, *extra], env=env)


@pytest.fixture
def mirrors():
    made = []
    yield made
    stop_all(made)


def via(m, origin, *headers):
    """git options that send the mirror's request headers."""
    opts = ["-c", f"http.extraHeader=HB-Remote-URL: {origin.url}"]
    for h in headers:
        opts += ["-c", f"http.extraHeader={h}"]
    return opts


def fsck_clean(repo):
    r = git("fsck", "--full", "--strict", cwd=repo)
    assert "missing" not in r.stdout + r.stderr and "error" not in (r.stdout + r.stderr).lower()


@pytest.mark.parametrize("handler", HANDLERS)
def test_clone_first_use_then_existing_mirror(workdir, origin, mirrors, handler):
    m = start(workdir, origin, handler)
    mirrors.append(m)
    for i, name in enumerate(["tool.git", "tool"]):
        dest = workdir / f"c{i}"
        git(*via(m, origin), "clone", "-q", f"{m.url}/acme/{name}", dest, cwd=workdir)
        fsck_clean(dest)
        assert git("rev-parse", "HEAD", cwd=dest).stdout == git("rev-parse", "main", cwd=origin.repo).stdout
        assert "v1" in git("tag", cwd=dest).stdout
    log = m.log_text()
    assert log.count('msg="mirroring new repository"') == 1
    assert 'msg="found existing mirror"' in log
    assert (m.storage / f"127.0.0.1:{origin.port}" / "acme" / "tool.git" / "HEAD").exists()
    # Only the one clone reached the origin.
    assert sum(1 for s in origin.seen if "/info/refs" in s["path"]) == 1


@pytest.mark.parametrize("handler", HANDLERS)
def test_refresh_only_when_asked(workdir, origin, mirrors, handler):
    m = start(workdir, origin, handler)
    mirrors.append(m)
    dest = workdir / "c"
    git(*via(m, origin), "clone", "-q", f"{m.url}/acme/tool.git", dest, cwd=workdir)
    git("push", "-q", origin.repo, "main:refs/heads/gone", cwd=dest)
    tip = add_commits(origin.repo, 2)
    git(*via(m, origin), "fetch", "-q", "origin", cwd=dest)
    assert git("rev-parse", "origin/main", cwd=dest).stdout.strip() != tip
    git(*via(m, origin, "BAC-Uncacheable: true"), "fetch", "-q", "origin", cwd=dest)
    assert git("rev-parse", "origin/main", cwd=dest).stdout.strip() == tip
    # A reference deleted at the origin disappears from the mirror.
    git("update-ref", "-d", "refs/heads/gone", cwd=origin.repo)
    git(*via(m, origin, "BAC-Uncacheable: true"), "ls-remote", f"{m.url}/acme/tool.git", cwd=workdir)
    refs = git(*via(m, origin), "ls-remote", f"{m.url}/acme/tool.git", cwd=workdir).stdout
    assert "refs/heads/gone" not in refs
    git(*via(m, origin, "BAC-Uncacheable: true"), "ls-remote", f"{m.url}/acme/tool.git", cwd=workdir)
    assert 'msg="repository already up to date"' in m.log_text()
    fsck_clean(dest)


@pytest.mark.parametrize("handler", HANDLERS)
def test_shallow_clone_and_deepen(workdir, origin, mirrors, handler):
    m = start(workdir, origin, handler)
    mirrors.append(m)
    dest = workdir / "s"
    git(*via(m, origin), "clone", "-q", "--depth", "1", f"{m.url}/acme/tool.git", dest, cwd=workdir)
    assert git("rev-list", "--count", "HEAD", cwd=dest).stdout.strip() == "1"
    assert (dest / ".git" / "shallow").exists()
    fsck_clean(dest)
    tip = add_commits(origin.repo, 2)
    git(*via(m, origin, "BAC-Uncacheable: true"), "fetch", "-q", "--depth", "2", "origin", "main", cwd=dest)
    assert git("rev-parse", "FETCH_HEAD", cwd=dest).stdout.strip() == tip
    assert git("rev-list", "--count", "FETCH_HEAD", cwd=dest).stdout.strip() == "2"
    fsck_clean(dest)
    git(*via(m, origin), "fetch", "-q", "--unshallow", "origin", cwd=dest)
    assert not (dest / ".git" / "shallow").exists()
    assert git("rev-list", "--count", "origin/main", cwd=dest).stdout.strip() == "6"
    fsck_clean(dest)


@pytest.mark.parametrize("handler", HANDLERS)
def test_incremental_fetch_over_several_rounds(workdir, origin, mirrors, handler):
    m = start(workdir, origin, handler)
    mirrors.append(m)
    dest = workdir / "c"
    git(*via(m, origin), "clone", "-q", f"{m.url}/acme/tool.git", dest, cwd=workdir)
    # Many local commits the mirror has never seen make the client offer
    # its haves in several rounds before it reaches common history.
    local_commits(dest, 40)
    tip = add_commits(origin.repo, 3)
    r = git(*via(m, origin, "BAC-Uncacheable: true"), "fetch", "origin", cwd=dest, env={"GIT_TRACE_PACKET": "1"})
    assert git("rev-parse", "origin/main", cwd=dest).stdout.strip() == tip
    fsck_clean(dest)
    if handler == "shell":
        rounds = sum(1 for line in r.stderr.splitlines() if "> command=fetch" in line)
    else:
        log = m.log_text()
        rounds = len([n for n in re.findall(r'msg="parsed upload haves" haves=(\d+)', log) if int(n) > 0])
        # The common commit was acknowledged before the final request.
        assert re.search(r"< ACK [0-9a-f]{40} common", r.stderr)
    assert rounds >= 2, "expected several negotiation rounds"


def test_health_paths_and_refusals(workdir, origin, mirrors):
    m = start(workdir, origin)
    mirrors.append(m)
    for path in ["/healthz", "/readyz"]:
        status, body, _ = m.get(path)
        assert (status, body) == (200, b"ready\n")
    cases = [
        ("/healthz?probe=1", {}, None, 400, b"Bad request\n"),
        ("/acme/tool.git/info/refs", {"Git-Protocol": "version=0"}, None, 400, b"git protocol v2 required\n"),
        ("/acme/tool.git/info/refs", {"Git-Protocol": "version=2:x"}, None, 400, b"git protocol v2 required\n"),
        ("/acme/tool.git/info/refs", {}, None, 400, b"Missing origin\n"),
        ("/acme/new.git/git-receive-pack", {"HB-Remote-URL": origin.url}, b"0000", 403,
         b"Push not supported - read-only mirror\n"),
        ("/acme/tool.git/info/refs", {"HB-Remote-URL": "http://127.0.0.1:1"}, None, 500, b"Failed to mirror repository\n"),
        ("/acme/missing.git/info/refs", {"HB-Remote-URL": origin.url}, None, 500, b"Failed to mirror repository\n"),
        ("/acme/tool.git/git-upload-pack", {"HB-Remote-URL": origin.url, "Content-Encoding": "gzip"}, b"not gzip", 400,
         b"Failed to decompress request\n"),
    ]
    for path, headers, data, want_status, want_body in cases:
        status, body, hdrs = m.get(path, headers=headers, data=data, method="POST" if data else "GET")
        assert (status, body) == (want_status, want_body), path
        if status >= 400:
            assert hdrs["Content-Type"] == "text/plain; charset=utf-8"
    host_dir = m.storage / f"127.0.0.1:{origin.port}" / "acme"
    # The push to an unknown repository cloned nothing; the failed clone left nothing.
    assert not (host_dir / "new.git").exists()
    assert not (host_dir / "missing.git").exists()
    assert [p.name for p in host_dir.iterdir() if p.name.startswith(".")] == []
    # An origin outside the configured remotes is never contacted.
    assert not (m.storage / "127.0.0.1:1").exists()
    log = m.log_text()
    assert 'msg="push attempt rejected"' in log
    # The body that could not be decompressed was never served.
    assert 'msg="upload-pack completed"' not in log


def test_push_through_the_mirror_fails(workdir, origin, mirrors):
    m = start(workdir, origin)
    mirrors.append(m)
    dest = workdir / "c"
    git(*via(m, origin), "clone", "-q", f"{m.url}/acme/tool.git", dest, cwd=workdir)
    (dest / "x").write_text("x")
    git("add", ".", cwd=dest)
    git("commit", "-qm", "x", cwd=dest)
    before = git("rev-parse", "main", cwd=origin.repo).stdout
    r = git(*via(m, origin), "push", "origin", "HEAD:main", cwd=dest, check=False)
    # The push to the mirrored repository is refused with the reason the
    # client shows, and the origin is unchanged.
    assert r.returncode != 0 and "Push not supported - read-only mirror" in r.stderr, r.stderr
    assert git("rev-parse", "main", cwd=origin.repo).stdout == before
    # A push to a repository the mirror has never seen is refused before
    # anything is cloned, and the client shows why.
    make_repo(origin.root, "acme/other.git", commits=1)
    r = git(*via(m, origin), "push", f"{m.url}/acme/other.git", "HEAD:main", cwd=dest, check=False)
    assert r.returncode != 0 and "Push not supported - read-only mirror" in r.stderr, r.stderr
    assert not (m.storage / f"127.0.0.1:{origin.port}" / "acme" / "other.git").exists()


def test_gzip_body_and_service_query(workdir, origin, mirrors):
    m = start(workdir, origin, "native")
    mirrors.append(m)
    h = {"HB-Remote-URL": origin.url}
    # The receive-pack advertisement is a push: refused without a clone,
    # and refused the same once the repository is mirrored.
    status, body, _ = m.get("/acme/tool.git/info/refs?service=git-receive-pack", headers=h)
    assert (status, body) == (403, b"Push not supported - read-only mirror\n")
    assert not (m.storage / f"127.0.0.1:{origin.port}").exists()
    assert m.get("/acme/tool.git/info/refs", headers=h)[0] == 200
    status, body, hdrs = m.get("/acme/tool.git/info/refs?service=git-receive-pack", headers=h)
    assert (status, body) == (403, b"Push not supported - read-only mirror\n")
    tip = git("rev-parse", "main", cwd=origin.repo).stdout.strip()
    req = f"0032want {tip}\n".encode() + b"00000009done\n"
    status, body, hdrs = m.get("/acme/tool.git/git-upload-pack", headers={**h, "Content-Encoding": "gzip"},
                               data=gzip.compress(req), method="POST")
    assert status == 200 and body.startswith(b"0008NAK\nPACK")
    assert hdrs["Content-Type"] == "application/x-git-upload-pack-result"


def test_path_with_dot_segments_is_redirected(workdir, origin, mirrors):
    m = start(workdir, origin)
    mirrors.append(m)
    c = http.client.HTTPConnection("127.0.0.1", m.port, timeout=10)
    c.request("GET", "/x/../acme//tool.git/info/refs")
    r = c.getresponse()
    r.read()
    assert r.status == 301 and r.getheader("Location") == "/acme/tool.git/info/refs"


def test_token_goes_to_the_origin_only_and_never_to_the_log(workdir, origin, mirrors):
    m = start(workdir, origin, env={"MIRROR_TOKEN": "s3cr3t-token"}, extra=["--token-env", "MIRROR_TOKEN"])
    mirrors.append(m)
    git(*via(m, origin), "clone", "-q", f"{m.url}/acme/tool.git", workdir / "c", cwd=workdir)
    auths = {s["headers"].get("Authorization") for s in origin.seen}
    assert auths == {"Bearer s3cr3t-token"}
    assert "s3cr3t" not in m.log_text()


def test_user_information_stays_out_of_the_log(workdir, origin, mirrors):
    m = start(workdir, origin)
    mirrors.append(m)
    url = origin.url.replace("http://", "http://user:pa55word@")
    status, _, _ = m.get("/acme/tool.git/info/refs", headers={"HB-Remote-URL": url})
    assert status == 200
    assert "pa55word" not in m.log_text()


def test_listens_on_loopback_by_default(workdir, origin, mirrors):
    m = start(workdir, origin)
    mirrors.append(m)
    want = f"0100007F:{m.port:04X}"
    with open("/proc/net/tcp") as f:
        listening = [line.split()[1] for line in f.readlines()[1:] if line.split()[3] == "0A"]
    assert want in listening


def test_slow_request_headers_are_cut_off(workdir, origin, mirrors):
    m = start(workdir, origin, extra=["--header-timeout-ms", "800", "--idle-timeout-ms", "1500"])
    mirrors.append(m)
    for first in [b"GET /healthz HTTP/1.1\r\nHost: x\r\n", b""]:
        s = socket.create_connection(("127.0.0.1", m.port), timeout=10)
        s.sendall(first)
        start_t = time.monotonic()
        got = s.recv(4096)
        waited = time.monotonic() - start_t
        s.close()
        # The server closes (maybe after a 408 answer) instead of waiting.
        assert waited < 5 and (got == b"" or got.startswith(b"HTTP/1.1 408")), (first, got)


def test_protocol_version_0_clients_get_version_0(workdir, origin, mirrors):
    m = start(workdir, origin, "shell")
    mirrors.append(m)
    v0 = ["-c", "protocol.version=0"]
    dest = workdir / "c"
    git(*v0, *via(m, origin), "clone", "-q", f"{m.url}/acme/tool.git", dest, cwd=workdir)
    fsck_clean(dest)
    tip = add_commits(origin.repo, 2)
    git(*v0, *via(m, origin, "BAC-Uncacheable: true"), "fetch", "-q", "origin", cwd=dest)
    assert git("rev-parse", "origin/main", cwd=dest).stdout.strip() == tip


def test_token_never_follows_a_redirect_to_another_origin(workdir, origin, mirrors):
    import threading
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    seen = []

    class Redirect(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            seen.append(self.headers.get("Authorization"))
            self.send_response(302)
            self.send_header("Location", origin.url + self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()

        do_POST = do_GET

    srv = ThreadingHTTPServer(("127.0.0.1", 0), Redirect)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    try:
        remote = f"http://127.0.0.1:{srv.server_address[1]}"
        m = Mirror(workdir, ["--remote", remote, "--token-env", "MIRROR_TOKEN"], env={"MIRROR_TOKEN": "s3cr3t-token"})
        mirrors.append(m)
        status, body, _ = m.get("/acme/tool.git/info/refs", headers={"HB-Remote-URL": remote})
        # The configured remote got the token; the origin it points to got
        # no request with it (git would carry the header to the new base URL).
        assert seen and set(seen) == {"Bearer s3cr3t-token"}
        assert all(s["headers"].get("Authorization") is None for s in origin.seen)
        assert (status, body) == (500, b"Failed to mirror repository\n")
        assert not (m.storage / f"127.0.0.1:{srv.server_address[1]}" / "acme" / "tool.git").exists()
    finally:
        srv.shutdown()
        srv.server_close()


def _wait(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


def _runs_own_program(pid, parent):
    """Whether pid has left the parent's program for one of its own (or is gone)."""
    try:
        return os.readlink(f"/proc/{pid}/exe") != os.readlink(f"/proc/{parent}/exe")
    except OSError:
        return True


def _in_background(fn):
    out = {}

    def run():
        try:
            out["result"] = fn()
        except OSError as e:  # the server went away, as some tests want
            out["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, out


def test_a_stalled_origin_is_given_up_and_its_git_holds_no_listener(workdir, mirrors):
    stalled = StalledOrigin()
    try:
        m = Mirror(workdir, ["--remote", stalled.url, "--git-deadline-ms", "4000", "--lock-wait-ms", "500"])
        mirrors.append(m)
        h = {"HB-Remote-URL": stalled.url}
        t, first = _in_background(lambda: m.get("/acme/tool.git/info/refs", headers=h))
        # A child caught between its spawn and its exec still has a copy of
        # the mirror's descriptors until the spawn closes them: what counts
        # is what git holds once it runs.
        _wait(lambda: descendants(m.proc.pid) and all(_runs_own_program(p, m.proc.pid)
                                                       for p in descendants(m.proc.pid)), 20, "the git clone")
        running = descendants(m.proc.pid)
        # The git processes hold none of the mirror's listening sockets, so
        # a restart after a crash can listen again.
        listeners = listening_inodes(m.port)
        assert listeners
        for pid in running:
            assert not socket_inodes(pid) & listeners, f"git process {pid} holds the listener"
        # Another request for the repository waits a bounded time for its
        # lock, and the listener keeps answering.
        status, body, hdrs = m.get("/acme/tool.git/info/refs", headers=h)
        assert (status, body) == (503, b"Repository is being mirrored, try again later\n")
        assert hdrs["Retry-After"] == "10"
        assert m.get("/healthz")[0] == 200
        t.join(30)
        assert not t.is_alive(), "the clone of a stalled origin was not given up"
        assert first["result"][:2] == (500, b"Failed to mirror repository\n")
        assert "did not finish within 4s" in m.log_text()
        # Nothing of the failed clone stays, no folder either.
        assert list(m.storage.iterdir()) == []
    finally:
        stalled.close()


def test_sigterm_stops_the_mirror_while_git_waits_on_an_origin(workdir):
    stalled = StalledOrigin()
    try:
        m = Mirror(workdir, ["--remote", stalled.url])
        h = {"HB-Remote-URL": stalled.url}
        t, _ = _in_background(lambda: m.get("/acme/tool.git/info/refs", headers=h))
        _wait(lambda: len(descendants(m.proc.pid)) >= 2, 20, "git and its helper")
        children = descendants(m.proc.pid)
        start_t = time.monotonic()
        m.stop()
        assert time.monotonic() - start_t < 20
        # git's helpers went with it.
        _wait(lambda: not any(pathlib.Path(f"/proc/{p}").exists() and "Z" not in _state(p) for p in children), 10,
              "the git processes to end")
    finally:
        stalled.close()


def _state(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "Z"


@pytest.mark.parametrize("handler", HANDLERS)
def test_reads_of_a_stored_mirror_do_not_wait_for_its_refresh(workdir, origin, mirrors, handler):
    m = start(workdir, origin, handler)
    mirrors.append(m)
    git(*via(m, origin), "clone", "-q", f"{m.url}/acme/tool.git", workdir / "c0", cwd=workdir)
    origin.stall()
    refresh = subprocess.Popen(["git", *via(m, origin, "BAC-Uncacheable: true"), "ls-remote", f"{m.url}/acme/tool.git"],
                               cwd=workdir, env={**os.environ, **GIT_ENV}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        _wait(lambda: "FetchUpdates" in m.log_text(), 20, "the refresh to start")
        # Served from what is stored while the refresh waits on the origin.
        dest = workdir / "c1"
        git(*via(m, origin), "clone", "-q", f"{m.url}/acme/tool.git", dest, cwd=workdir, timeout=30)
        assert git("rev-parse", "HEAD", cwd=dest).stdout == git("rev-parse", "main", cwd=origin.repo).stdout
        # A second refresh does not queue behind the first either.
        git(*via(m, origin, "BAC-Uncacheable: true"), "ls-remote", f"{m.url}/acme/tool.git", cwd=workdir, timeout=30)
        assert 'msg="refresh already running"' in m.log_text()
    finally:
        refresh.kill()
        refresh.wait()


def test_escaped_names_cannot_reach_another_repository(workdir, origin, mirrors):
    make_repo(origin.root, "teamB/org/tool.git", commits=1)
    m = start(workdir, origin)
    mirrors.append(m)
    h = {"HB-Remote-URL": origin.url}
    paths = [
        "/hb/..%252fteamB%252forg/tool.git/info/refs",
        "/hb/..%252FteamB%252Forg/tool.git/info/refs",
        "/hb/%252e%252e/teamB/org/tool.git/info/refs",
        "/hb/%25252e%25252e/teamB/org/tool.git/info/refs",
        "/hb/%2e%2e/teamB/org/tool.git/info/refs",
        "/hb/..%255cteamB/org/tool.git/info/refs",
        "/hb/..%5cteamB/org/tool.git/info/refs",
        "/hb%252f..%252fteamB/org/tool.git/info/refs",
        "/" + "/".join(["d"] * 300) + "/tool.git/info/refs",
    ]
    for path in paths:
        status, body, _ = m.get(path, headers=h)
        assert (status, body) == (400, b"Bad request\n"), path
    assert origin.seen == []
    assert list(m.storage.iterdir()) == []
    # Path lengths in log lines stay bounded.
    assert max(len(line) for line in m.log_text().splitlines()) < 2000


def test_store_is_keyed_on_the_remote_with_its_path(workdir, origin, mirrors):
    a = make_repo(origin.root, "teamA/org/tool.git", commits=2)
    b = make_repo(origin.root, "teamB/org/tool.git", commits=5)
    m = start(workdir, origin)
    mirrors.append(m)
    for team, bare in [("teamA", a), ("teamB", b), ("teamA", a)]:
        refs = git("-c", f"http.extraHeader=HB-Remote-URL: {origin.url}/{team}", "ls-remote", f"{m.url}/org/tool.git",
                   "refs/heads/main", cwd=workdir).stdout.split()[0]
        assert refs == git("rev-parse", "main", cwd=bare).stdout.strip(), team


def test_credentials_come_from_the_configured_remote_and_are_never_stored(workdir, origin, mirrors):
    import base64
    remote = origin.url.replace("http://", "http://alice:S3cretPass@")
    want = "Basic " + base64.b64encode(b"alice:S3cretPass").decode()
    m = start(workdir, origin, extra=["--remote", remote + "/acme"])
    mirrors.append(m)
    # The client names the origin without a credential, then with another
    # one: neither changes what the mirror sends.
    mallory = origin.url.replace("http://", "http://mallory:x@")
    for headers in [{"HB-Remote-URL": origin.url}, {"HB-Remote-URL": mallory, "BAC-Uncacheable": "true"}]:
        status, _, _ = m.get("/acme/tool.git/info/refs", headers=headers)
        assert status == 200
    assert len(origin.seen) >= 2  # the clone and the refresh
    assert {s["headers"].get("Authorization") for s in origin.seen} == {want}
    # After a restart the scheduled refresh still sends it, though no client
    # has named the repository since.
    m.stop()
    mirrors.remove(m)
    asked = len(origin.seen)
    m2 = start(workdir, origin, extra=["--remote", remote + "/acme", "--refresh-interval-s", "1"])
    mirrors.append(m2)
    _wait(lambda: len(origin.seen) > asked, 60, "the scheduled refresh after the restart")
    assert {s["headers"].get("Authorization") for s in origin.seen} == {want}
    stored = [p for p in m2.storage.rglob("*") if p.is_file()]
    assert stored and not any(b"S3cretPass" in p.read_bytes() for p in stored)
    assert "S3cretPass" not in m.log_path.read_text() + m2.log_text()


@pytest.mark.parametrize("path", ["/acme/missing.git/info/refs?service=git-upload-pack", "/acme/missing.git/git-upload-pack"])
def test_a_flood_for_an_unknown_repository_asks_the_origin_once(workdir, origin, mirrors, path):
    m = start(workdir, origin)
    mirrors.append(m)
    h = {"HB-Remote-URL": origin.url, "Content-Type": "application/x-git-upload-pack-request"}
    method, data = ("POST", b"0000") if path.endswith("upload-pack") else ("GET", None)
    for _ in range(20):
        status, _, _ = m.get(path, headers=h, method=method, data=data)
        assert status == 500
    asked = [s for s in origin.seen if "missing.git" in s["path"]]
    assert len(asked) == 1, asked
    # A repository that exists is still cloned and served meanwhile.
    status, _, _ = m.get("/acme/tool.git/info/refs?service=git-upload-pack", headers=h)
    assert status == 200
    assert list(m.storage.rglob("missing.git")) == []


def test_a_client_that_stops_reading_ends_its_git_process(workdir, tmp_path, mirrors):
    root = tmp_path / "big-origin"
    root.mkdir()
    o = GitOrigin(root)
    try:
        make_repo(root, "acme/big.git", commits=1, size=24 << 20)
        m = Mirror(workdir, ["--remote", o.url, "--idle-timeout-ms", "1500"])
        mirrors.append(m)
        h = {"HB-Remote-URL": o.url}
        assert m.get("/acme/big.git/info/refs", headers=h)[0] == 200
        tip = git("rev-parse", "main", cwd=root / "acme/big.git").stdout.strip()
        body = f"0032want {tip}\n".encode() + b"00000009done\n"
        s = socket.create_connection(("127.0.0.1", m.port), timeout=10)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"POST /acme/big.git/git-upload-pack HTTP/1.1\r\nHost: x\r\nHB-Remote-URL: " + o.url.encode() +
                  b"\r\nContent-Type: application/x-git-upload-pack-request\r\nContent-Length: " +
                  str(len(body)).encode() + b"\r\n\r\n" + body)
        assert s.recv(1024).startswith(b"HTTP/1.1 200")
        # The client reads no more: the git processes serving it end once
        # the server's write deadline passes, the connection still open.
        _wait(lambda: descendants(m.proc.pid), 20, "git upload-pack")
        _wait(lambda: not [p for p in descendants(m.proc.pid) if _state(p) != "Z"], 30,
              "the git processes of the silent client to end")
        s.close()
    finally:
        o.close()


@pytest.mark.parametrize("version", ["0", "2"])
def test_listings_older_than_the_refresh_age_refresh_the_mirror(workdir, origin, mirrors, version):
    m = start(workdir, origin, extra=["--refresh-age-s", "1"])
    mirrors.append(m)
    opts = ["-c", f"protocol.version={version}", *via(m, origin)]
    dest = workdir / "c"
    git(*opts, "clone", "-q", f"{m.url}/acme/tool.git", dest, cwd=workdir)
    tip = add_commits(origin.repo, 2)
    time.sleep(1.5)
    git(*opts, "fetch", "-q", "origin", cwd=dest)
    assert git("rev-parse", "origin/main", cwd=dest).stdout.strip() == tip
    fsck_clean(dest)


@pytest.mark.parametrize("handler", HANDLERS)
def test_clone_checks_out_the_origins_default_branch(workdir, origin, mirrors, handler):
    # A branch sorted before main at main's commit: a client that is not
    # told where HEAD points picks it.
    git("branch", "aaa", "main", cwd=origin.repo)
    m = start(workdir, origin, handler)
    mirrors.append(m)
    dest = workdir / "c"
    git("-c", "protocol.version=0", *via(m, origin), "clone", "-q", f"{m.url}/acme/tool.git", dest, cwd=workdir)
    assert git("symbolic-ref", "HEAD", cwd=dest).stdout.strip() == "refs/heads/main"


def test_stored_mirrors_follow_their_origin_on_the_schedule(workdir, origin, mirrors):
    m = start(workdir, origin, extra=["--refresh-interval-s", "1", "--refresh-age-s", "3600"])
    mirrors.append(m)
    git(*via(m, origin), "clone", "-q", f"{m.url}/acme/tool.git", workdir / "c", cwd=workdir)
    stored = m.storage / f"127.0.0.1:{origin.port}" / "acme" / "tool.git"
    asked = len(m.log_text().splitlines())
    tip = add_commits(origin.repo, 2)
    # No client asks: the schedule alone brings the commits in.
    _wait(lambda: git("rev-parse", "refs/heads/main", cwd=stored).stdout.strip() == tip, 60, "the scheduled refresh")
    assert 'msg="request completed"' not in "\n".join(m.log_text().splitlines()[asked:])
    # A mirror stored before a restart is refreshed on the schedule too.
    m.stop()
    mirrors.remove(m)
    m2 = start(workdir, origin, extra=["--refresh-interval-s", "1"])
    mirrors.append(m2)
    tip = add_commits(origin.repo, 1)
    _wait(lambda: git("rev-parse", "refs/heads/main", cwd=stored).stdout.strip() == tip, 60, "the refresh after a restart")
    fsck_clean(stored)


def test_sigterm_ends_a_scheduled_refresh_stuck_on_its_origin(workdir, origin):
    m = start(workdir, origin, extra=["--refresh-interval-s", "1"])
    try:
        git(*via(m, origin), "clone", "-q", f"{m.url}/acme/tool.git", workdir / "c", cwd=workdir)
        seen = len(origin.seen)
        origin.stall()
        # The scheduled fetch reached the origin, which never answers.
        _wait(lambda: len(origin.seen) > seen and descendants(m.proc.pid), 30, "the scheduled fetch")
        children = descendants(m.proc.pid)
        start_t = time.monotonic()
    finally:
        m.stop()
    # A clean exit 0 without sanitizer reports (stop checks both), in bounded time.
    assert time.monotonic() - start_t < 20
    _wait(lambda: not any(pathlib.Path(f"/proc/{p}").exists() and "Z" not in _state(p) for p in children), 10,
          "the git processes to end")

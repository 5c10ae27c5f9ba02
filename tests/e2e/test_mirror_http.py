"""The repository mirror over smart HTTP: real git clients clone and fetch
through it from a `git http-backend` origin on loopback."""

import gzip
import http.client
import re
import socket
import time

import pytest

from mirror_peers import GitOrigin, Mirror, add_commits, git, local_commits, make_repo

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
    for m in made:
        m.stop()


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
    assert 'msg="push attempt rejected"' in log and 'msg="upload-pack completed"' in log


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
    # The push is refused (the advertisement offers no receive-pack) and
    # the origin is unchanged.
    assert r.returncode != 0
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
    # Not mirrored yet, the receive-pack advertisement is a push: refused
    # without a clone. Once mirrored, it is the upload-pack advertisement.
    status, body, _ = m.get("/acme/tool.git/info/refs?service=git-receive-pack", headers=h)
    assert (status, body) == (403, b"Push not supported - read-only mirror\n")
    assert not (m.storage / f"127.0.0.1:{origin.port}").exists()
    assert m.get("/acme/tool.git/info/refs", headers=h)[0] == 200
    status, body, hdrs = m.get("/acme/tool.git/info/refs?service=git-receive-pack", headers=h)
    assert status == 200 and body.startswith(b"001e# service=git-upload-pack\n0000")
    assert hdrs["Content-Type"] == "application/x-git-upload-pack-advertisement"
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

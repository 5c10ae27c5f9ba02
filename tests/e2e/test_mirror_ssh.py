"""The mirror's SSH front end with the real OpenSSH client: clones and
fetches through it, LFS answers, refused commands and clients."""

import os
import re
import socket
import time
import stat
import subprocess

import pytest

from conftest import free_port
from mirror_peers import GitOrigin, Mirror, add_commits, git, local_commits, make_repo, require


@pytest.fixture
def origin(tmp_path):
    root = tmp_path / "origin"
    root.mkdir()
    o = GitOrigin(root)
    o.repo = make_repo(root, "acme/tool.git", commits=4)
    yield o
    o.close()


class SshSetup:
    def __init__(self, workdir, origin, handler="shell", extra_routes=(), extra_args=()):
        self.extra_routes = list(extra_routes)
        self.extra_args = list(extra_args)
        require("ssh")
        require("ssh-keygen")
        self.workdir = workdir
        self.origin = origin
        self.handler = handler
        self.key = workdir / "id_client"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(self.key)], check=True)
        self.other_key = workdir / "id_other"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(self.other_key)], check=True)
        self.authorized = workdir / "authorized_keys"
        self.authorized.write_text("# clients\n" + (workdir / "id_client.pub").read_text())
        self.host_key = workdir / "ssh_host_key"
        self.ssh_port = free_port()
        self.mirror = None
        self.start()

    def start(self):
        args = [
            "--handler", self.handler, "--remote", self.origin.url, "--default-origin", self.origin.url,
            "--ssh-port", self.ssh_port, "--host-key", self.host_key, "--authorized-keys", self.authorized,
            "--route", "main,1,http://127.0.0.1:{port},main.test,https://main.test",
            "--route", "Packages,0,http://127.0.0.1:{port},packages.test,https://packages.test/git",
        ]
        for r in self.extra_routes:
            args += ["--route", r]
        args += self.extra_args
        self.mirror = Mirror(self.workdir, args, wait_port=self.ssh_port)
        pub = subprocess.run(["ssh-keygen", "-y", "-f", str(self.host_key)], capture_output=True, text=True, check=True)
        self.known_hosts = self.workdir / "known_hosts"
        self.known_hosts.write_text(f"[127.0.0.1]:{self.ssh_port} {pub.stdout}")

    def ssh_opts(self, key=None):
        return ["-i", str(key or self.key), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                "-o", f"UserKnownHostsFile={self.known_hosts}", "-o", "StrictHostKeyChecking=yes",
                "-o", "LogLevel=ERROR"]

    def git_env(self):
        return {"GIT_SSH_COMMAND": "ssh " + " ".join(self.ssh_opts())}

    def url(self, user="git", path="acme/tool"):
        return f"ssh://{user}@127.0.0.1:{self.ssh_port}/{path}"

    def run(self, command, user="git", key=None):
        return subprocess.run(["ssh", *self.ssh_opts(key), "-p", str(self.ssh_port), f"{user}@127.0.0.1", command],
                              capture_output=True, text=True, timeout=60)

    def refresh(self):
        status, _, _ = self.mirror.get("/acme/tool.git/info/refs", headers={"BAC-Uncacheable": "true"})
        assert status == 200

    def stop(self):
        if self.mirror:
            self.mirror.stop()


@pytest.fixture
def ssh_setup(workdir, origin, request):
    s = SshSetup(workdir, origin, getattr(request, "param", "shell"))
    yield s
    s.stop()


def fsck_clean(repo):
    git("fsck", "--full", "--strict", cwd=repo)


@pytest.mark.parametrize("ssh_setup", ["shell", "native"], indirect=True)
def test_clone_shallow_and_incremental_fetch(ssh_setup, workdir, origin):
    s = ssh_setup
    env = s.git_env()
    full = workdir / "full"
    git("clone", "-q", s.url(), full, cwd=workdir, env=env)
    fsck_clean(full)
    assert git("rev-parse", "HEAD", cwd=full).stdout == git("rev-parse", "main", cwd=origin.repo).stdout
    shallow = workdir / "shallow"
    git("clone", "-q", "--depth", "1", s.url(path="acme/tool.git"), shallow, cwd=workdir, env=env)
    assert git("rev-list", "--count", "HEAD", cwd=shallow).stdout.strip() == "1"
    fsck_clean(shallow)

    local_commits(full, 40)
    tip = add_commits(origin.repo, 3)
    s.refresh()
    r = git("fetch", "origin", cwd=full, env={**env, "GIT_TRACE_PACKET": "1"})
    assert git("rev-parse", "origin/main", cwd=full).stdout.strip() == tip
    fsck_clean(full)
    if s.handler == "shell":
        rounds = len(re.findall(r"> command=fetch", r.stderr))
    else:
        rounds = len(re.findall(r"< NAK", r.stderr))
    assert rounds >= 2, "expected several negotiation rounds"

    git("fetch", "-q", "--depth", "2", "origin", "main", cwd=shallow, env=env)
    assert git("rev-list", "--count", "FETCH_HEAD", cwd=shallow).stdout.strip() == "2"
    fsck_clean(shallow)
    assert 'msg="SSH connection established" registry=main' in s.mirror.log_text()


def test_host_key_is_made_once_and_kept_private(ssh_setup):
    s = ssh_setup
    mode = stat.S_IMODE(os.stat(s.host_key).st_mode)
    assert mode == 0o600
    before = s.host_key.read_bytes()
    known = s.known_hosts.read_text()
    s.stop()
    s.start()
    assert s.host_key.read_bytes() == before
    assert s.known_hosts.read_text() == known
    # The client accepts the restarted server under strict host key checking.
    r = s.run("git-lfs-authenticate 'acme/tool' download")
    assert r.returncode == 0, r.stderr


def test_lfs_answers_and_refusals(ssh_setup):
    s = ssh_setup
    cases = [
        # (user, command, exit status, stdout, stderr)
        ("git", "git-lfs-authenticate '/acme/tool' download", 0, '{"href":"https://main.test/acme/tool.git/info/lfs"}', ""),
        ("GIT", "git-lfs-authenticate 'acme/tool.git' upload", 0, '{"href":"https://main.test/acme/tool.git/info/lfs"}', ""),
        ("Packages", "git-lfs-authenticate 'x/y' download", 0, '{"href":"https://packages.test/git/x/y.git/info/lfs"}', ""),
        ("git", "ls /", 1, "", "unknown command: ls\n"),
        # An exec that cannot be parsed is refused outright; OpenSSH then
        # ends with 255 without waiting for the exit status.
        ("git", "git-upload-pack 'a/../b'", 255, "", "exec request failed on channel 0\n"),
        ("git", "git-upload-pack 'a$b'", 255, "", "exec request failed on channel 0\n"),
        ("git", "git-upload-pack", 255, "", "exec request failed on channel 0\n"),
        ("git", "git-lfs-authenticate 'acme/tool'", 255, "", "exec request failed on channel 0\n"),
    ]
    for user, command, code, out, err in cases:
        r = s.run(command, user=user)
        assert r.returncode == code, (command, r.stderr)
        assert r.stdout == out, command
        if err:
            assert r.stderr == err, command


def test_clients_must_present_a_listed_key_and_a_known_registry(ssh_setup):
    s = ssh_setup
    for user, key in [("nobody", None), ("git", s.other_key)]:
        r = s.run("git-lfs-authenticate 'acme/tool' download", user=user, key=key)
        assert r.returncode == 255, (user, r.stdout, r.stderr)
        assert "Permission denied" in r.stderr
    # The "none" method gets nobody in.
    r = subprocess.run(["ssh", "-o", "BatchMode=yes", "-o", f"UserKnownHostsFile={s.known_hosts}",
                        "-o", "PreferredAuthentications=none", "-o", "PubkeyAuthentication=no", "-p", str(s.ssh_port),
                        "git@127.0.0.1", "git-lfs-authenticate 'a' download"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 255


def test_ssh_listens_on_loopback_by_default(ssh_setup):
    want = f"0100007F:{ssh_setup.ssh_port:04X}"
    with open("/proc/net/tcp") as f:
        listening = [line.split()[1] for line in f.readlines()[1:] if line.split()[3] == "0A"]
    assert want in listening


def test_silent_clients_are_cut_off(workdir, origin):
    port = free_port()
    key = workdir / "k"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    m = Mirror(workdir, ["--remote", origin.url, "--ssh-port", port, "--host-key", workdir / "hk",
                         "--authorized-keys", workdir / "k.pub", "--ssh-handshake-timeout-ms", "1000",
                         "--route", "main,1,http://127.0.0.1:{port},main.test,https://main.test"], wait_port=port)
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=10)
        start_t = time.monotonic()
        data = b""
        while True:
            chunk = c.recv(4096)
            if not chunk:
                break
            data += chunk
        c.close()
        assert data.startswith(b"SSH-2.0-")
        assert time.monotonic() - start_t < 6
    finally:
        m.stop()


def test_ssh_bind_failure_stops_the_whole_mirror(workdir, origin):
    from mirror_peers import mirror_bin

    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    port = busy.getsockname()[1]
    key = workdir / "k"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    try:
        r = subprocess.run([str(mirror_bin()), "--storage", str(workdir / "st"), "--port", str(free_port()),
                            "--remote", origin.url, "--ssh-port", str(port), "--host-key", str(workdir / "hk"),
                            "--authorized-keys", str(workdir / "k.pub"),
                            "--route", "main,1,http://127.0.0.1:1,main.test,https://main.test"],
                           capture_output=True, text=True, timeout=30)
    finally:
        busy.close()
    assert r.returncode == 1
    assert f"listen 127.0.0.1:{port}" in r.stderr


def test_missing_authorized_keys_file_refuses_to_start(workdir, origin):
    from mirror_peers import mirror_bin

    r = subprocess.run([str(mirror_bin()), "--storage", str(workdir / "st"), "--port", str(free_port()),
                        "--ssh-port", str(free_port()), "--host-key", str(workdir / "hk"),
                        "--authorized-keys", str(workdir / "nope"),
                        "--route", "main,1,http://127.0.0.1:1,main.test,https://main.test"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert "failed to initialize SSH server: read authorized keys" in r.stderr


def test_engine_failures_reach_the_client(workdir, origin):
    import http.server
    import threading

    seen = []

    class Engine(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            seen.append((self.path, self.headers.get("Host"), self.headers.get("Git-Protocol")))
            body = b"engine says no\n"
            self.send_response(502)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    engine = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Engine)
    threading.Thread(target=engine.serve_forever, daemon=True).start()
    closed = free_port()
    s = SshSetup(workdir, origin, extra_routes=[
        f"rec,0,http://127.0.0.1:{engine.server_address[1]},rec.test,https://rec.test",
        f"down,0,http://127.0.0.1:{closed},down.test,https://down.test",
    ])
    try:
        r = s.run("git-upload-pack 'acme/tool'", user="rec")
        assert (r.returncode, r.stderr) == (1, "engine says no\n")
        assert seen == [("/acme/tool.git/info/refs?service=git-upload-pack", "rec.test", "version=2")]
        r = s.run("git-upload-pack 'acme/tool'", user="down")
        assert (r.returncode, r.stderr) == (1, "cache temporarily unavailable\n")
        assert 'msg="SSH\u2192HTTP translation failed"' in s.mirror.log_text()
    finally:
        s.stop()
        engine.shutdown()


def test_authorized_keys_options_are_enforced_or_refuse_the_line(workdir, origin):
    keys = {}
    for name in ["anywhere", "here", "elsewhere", "expired", "forced", "future"]:
        k = workdir / f"id_{name}"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(k)], check=True)
        keys[name] = k
    pub = {n: (workdir / f"id_{n}.pub").read_text().strip() for n in keys}
    s = SshSetup(workdir, origin)
    try:
        s.stop()
        s.authorized.write_text("\n".join([
            pub["anywhere"],
            f'from="127.0.0.0/8",no-pty {pub["here"]}',
            f'from="10.9.9.9" {pub["elsewhere"]}',
            f'expiry-time="20200101" {pub["expired"]}',
            f'from="10.9.9.9",no-pty,command="/bin/false" {pub["forced"]}',
            f'expiry-time="29991231Z",restrict {pub["future"]}',
        ]) + "\n")
        s.start()
        log = s.mirror.log_text()
        assert 'msg="authorized key refused"' in log and "option command cannot be honoured" in log
        for name, allowed in [("anywhere", True), ("here", True), ("future", True), ("elsewhere", False),
                              ("expired", False), ("forced", False)]:
            r = s.run("git-lfs-authenticate 'acme/tool' download", key=keys[name])
            assert (r.returncode == 0) == allowed, (name, r.stderr)
            if not allowed:
                assert "Permission denied" in r.stderr, name
    finally:
        s.stop()


def test_from_patterns_hold_for_ipv4_clients_of_an_ipv6_listener(workdir, origin):
    # An IPv6 socket takes IPv4 clients as ::ffff:a.b.c.d; the patterns are
    # written for a.b.c.d, and a negated one must still keep the client out.
    keys = {}
    for name in ["negated", "network", "elsewhere"]:
        k = workdir / f"id_{name}"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(k)], check=True)
        keys[name] = k
    pub = {n: (workdir / f"id_{n}.pub").read_text().strip() for n in keys}
    s = SshSetup(workdir, origin, extra_args=["--address", "::ffff:127.0.0.1"])
    try:
        s.stop()
        s.authorized.write_text("\n".join([
            f'from="*,!127.0.0.1" {pub["negated"]}',
            f'from="127.0.0.0/8" {pub["network"]}',
            f'from="10.0.0.0/8" {pub["elsewhere"]}',
        ]) + "\n")
        s.start()
        for name, allowed in [("negated", False), ("network", True), ("elsewhere", False)]:
            r = s.run("git-lfs-authenticate 'acme/tool' download", key=keys[name])
            assert (r.returncode == 0) == allowed, (name, r.stderr)
    finally:
        s.stop()


def test_pushes_are_refused_with_a_message_git_prints(workdir, origin):
    import http.server
    import threading

    class ReadOnlyRegistry(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            body = b"<html><head><title>403 This registry is read-only</title></head><body><h1>403</h1></body></html>\n"
            self.send_response(403)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    engine = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ReadOnlyRegistry)
    threading.Thread(target=engine.serve_forever, daemon=True).start()
    s = SshSetup(workdir, origin, extra_routes=[f"ro,0,http://127.0.0.1:{engine.server_address[1]},ro.test,https://ro.test"])
    try:
        env = s.git_env()
        dest = workdir / "c"
        git("clone", "-q", s.url(), dest, cwd=workdir, env=env)
        (dest / "x").write_text("x")
        git("add", ".", cwd=dest)
        git("commit", "-qm", "x", cwd=dest)
        for user, says in [("ro", "This registry is read-only"), ("git", "Push not supported - read-only mirror")]:
            r = git("push", s.url(user=user), "HEAD:main", cwd=dest, env=env, check=False)
            assert r.returncode != 0
            assert f"remote error: {says}" in r.stderr, r.stderr
            assert "<" not in r.stderr, r.stderr
    finally:
        s.stop()
        engine.shutdown()
        engine.server_close()

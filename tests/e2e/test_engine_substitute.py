"""Black-box tests of the substitute engine: a Python admin server (written
from the wire format, independently of harbell's C++ one) drives the built
rovarir binary over loopback."""

import hashlib
import http.client
import json
import os
import signal
import socket
import subprocess
import time

import pytest

from conftest import daemon_started, free_port, json_lines, stop_all, stop_daemon


class Admin:
    """harbell's end of the reverse admin channel."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(10)
        self.port = self.listener.getsockname()[1]
        self.conn = None

    def accept(self):
        self.conn, _ = self.listener.accept()
        self.conn.settimeout(10)
        self.reader = self.conn.makefile("rb")

    def reply(self):
        header = self.reader.read(13)
        assert len(header) == 13, header
        assert header[3:4] == b" " and header[12:13] == b"\n", header
        length = int(header[4:12])
        body = self.reader.read(length + 1)
        assert body.endswith(b"\n")
        return int(header[:3]), body[:-1].decode()

    def send(self, line):
        self.conn.sendall(line.encode() + b"\n")
        return self.reply()

    def authenticate(self, secret):
        status, payload = self.reply()
        assert status == 107
        challenge = payload.split("\n")[0].encode()
        digest = hashlib.sha256(challenge + b"\n" + secret + challenge + b"\n").hexdigest()
        return self.send("auth " + digest)

    def close(self):
        if self.conn:
            self.conn.close()
        self.listener.close()


@pytest.fixture
def engine(engine_bin, workdir):
    """Starts rovarir against a fresh admin server; yields a handle."""
    procs = []
    admins = []

    class Handle:
        secret = os.urandom(32)
        control = workdir / "control.json"
        transcript = workdir / "transcript.jsonl"
        out = workdir / "engine.out"
        err = workdir / "engine.err"
        exit_seen = False

        def start(self, *extra, control=None):
            (workdir / "secret").write_bytes(self.secret)
            (workdir / "tmp").mkdir(exist_ok=True)
            self.control.write_text(json.dumps(control or {}))
            self.admin = Admin()
            admins.append(self.admin)
            env = dict(os.environ, ROVARIR_CONTROL=str(self.control), ROVARIR_TRANSCRIPT=str(self.transcript))
            args = [str(engine_bin), "-S", str(workdir / "secret"), "-M", f"localhost:{self.admin.port}",
                    "-n", str(workdir / "inst"), "-F", "-f", "", *extra]
            with open(self.out, "w") as out, open(self.err, "w") as err:
                self.proc = subprocess.Popen(args, env=env, stdout=out, stderr=err)
            daemon_started(self.proc, "rovarir", [self.err, self.out])
            procs.append(self)
            self.admin.accept()
            return self.admin

        def wait(self, timeout=10):
            """The exit status; the test has taken it, so stopping checks
            only the output."""
            rc = self.proc.wait(timeout=timeout)
            self.exit_seen = True
            return rc

        def stop(self):
            stop_daemon(self.proc, "rovarir", [self.err, self.out], exit_seen=self.exit_seen)

        def commands(self):
            return json_lines(self.transcript)

    yield Handle()
    try:
        stop_all(procs)
    finally:
        for a in admins:
            a.close()


def test_version_and_bad_command_line(engine_bin):
    out = subprocess.run([str(engine_bin), "-V"], capture_output=True, text=True, timeout=10)
    assert out.returncode == 0
    assert out.stdout.splitlines()[0] == "rovarir (brumel-7.5.0 substitute)"
    bad = subprocess.run([str(engine_bin), "-S", "/nonexistent", "-M", "localhost:1"], capture_output=True, text=True,
                         timeout=10)
    assert bad.returncode == 2
    assert "Error:" in bad.stderr
    unknown = subprocess.run([str(engine_bin), "-Z"], capture_output=True, text=True, timeout=10)
    assert unknown.returncode == 2


def test_authentication_and_commands(engine, workdir):
    admin = engine.start("-p reuseport=on")
    status, banner = admin.authenticate(engine.secret)
    assert status == 200
    assert "brumel-7.5.0 substitute" in banner
    prog = workdir / "root.bcl"
    prog.write_text("bcl 4.1;\nbackend default none;\n")
    table = [
        ("ping", 200, "PONG "),
        ("status", 200, "Child in state stopped"),
        ("start", 300, "No BCL available"),
        (f"bcl.load root_g1 {prog}", 200, ""),
        (f"bcl.load root_g1 {prog}", 106, "Already a BCL named root_g1"),
        (f"bcl.load other_g1 {workdir}/missing.bcl", 106, "Message from BCC-compiler"),
        ("bcl.label label_x nothing", 106, "No BCL named nothing"),
        ("bcl.label label_root root_g1", 200, ""),
        ("bcl.discard root_g1", 106, "Cannot discard active"),
        ("param.set reuseport off", 200, ""),
        ("param.set gzip_level nine", 106, "Invalid number"),
        ("param.set cc_command \"exec gcc \\\"a\\\"\"", 200, ""),
        ("frobnicate", 101, "Unknown request"),
        ("start", 200, ""),
        ("status", 200, "Child in state running"),
    ]
    for line, want_status, want_text in table:
        status, payload = admin.send(line)
        assert (status, want_text in payload) == (want_status, True), (line, status, payload)
    status, payload = admin.send("param.show -j cc_command")
    assert json.loads(payload)[-1]["value"] == 'exec gcc "a"'
    status, listing = admin.send("bcl.list")
    assert "label_root -> root_g1" in listing and "root_g1 (1 label)" in listing
    recorded = engine.commands()
    assert recorded[0] == {"event": "connected"}
    assert [r["command"] for r in recorded[1:3]] == ["auth", "ping"]
    assert recorded[-1]["command"] == "bcl.list" and recorded[-1]["status"] == 200


def test_wrong_secret_is_refused(engine):
    admin = engine.start()
    status, _ = admin.authenticate(b"x" * 32)
    assert status == 107
    assert admin.reader.read(1) == b""  # the engine hung up
    admin.accept()  # and comes back
    assert admin.authenticate(engine.secret)[0] == 200


def test_misbehaviour_switches(engine, workdir):
    admin = engine.start(control={"first_status": 200, "delay_ms": 300, "delay_commands": ["status"]})
    assert admin.reply()[0] == 200  # the wrong first status
    engine.control.write_text(json.dumps({"delay_ms": 300, "delay_commands": ["status"], "exit_after": 2,
                                          "exit_code": 7}))
    assert admin.authenticate(engine.secret)[0] == 200
    begin = time.monotonic()
    assert admin.send("status")[0] == 200
    assert time.monotonic() - begin >= 0.3
    assert admin.send("ping")[0] == 200
    assert engine.wait(timeout=10) == 7


def test_sigterm_and_readiness(engine, workdir):
    port = free_port()
    admin = engine.start("-a", f"127.0.0.1:{port},http", control={"ignore_sigterm": True})
    assert admin.authenticate(engine.secret)[0] == 200

    def get(path):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request("GET", path)
        r = c.getresponse()
        r.read()
        c.close()
        return r.status

    assert get("/healthz") == 503  # worker not started
    prog = workdir / "p.bcl"
    prog.write_text("bcl 4.1;\n")
    assert admin.send(f"bcl.load p {prog}")[0] == 200
    assert admin.send("start")[0] == 200
    assert (get("/healthz"), get("/readyz"), get("/other")) == (200, 200, 404)
    (workdir / "tmp" / "not-ready").write_text("")
    assert (get("/healthz"), get("/readyz")) == (200, 503)

    engine.proc.send_signal(signal.SIGTERM)
    # Told to ignore it: it says so, and keeps running.
    deadline = time.monotonic() + 30
    while "ignoring it as the control file asks" not in engine.out.read_text():
        assert engine.proc.poll() is None and time.monotonic() < deadline, engine.out.read_text()
        time.sleep(0.02)
    assert engine.proc.poll() is None
    engine.control.write_text("{}")
    engine.proc.send_signal(signal.SIGTERM)
    assert engine.wait(timeout=10) == 0
    out = engine.out.read_text()
    assert "Info: Manager got SIGTERM (not-ready marker present)" in out
    assert "said Child starts" in out


def test_sigterm_ends_the_connections_still_open(engine, workdir):
    """The engine joins its connection threads before it exits: an idle
    keep-alive connection, a request still coming in and a client that
    reads no answer must not hold it there."""
    port = free_port()
    admin = engine.start("-a", f"127.0.0.1:{port},http")
    assert admin.authenticate(engine.secret)[0] == 200
    prog = workdir / "p.bcl"
    prog.write_text("bcl 4.1;\n")
    assert admin.send(f"bcl.load p {prog}")[0] == 200
    assert admin.send("start")[0] == 200
    idle = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    idle.request("GET", "/healthz")
    r = idle.getresponse()
    r.read()
    assert r.status == 200
    partial = socket.create_connection(("127.0.0.1", port), timeout=10)
    partial.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
    # A client that sends requests and reads none of the answers: the
    # engine's thread ends up blocked writing to it.
    stuck = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.connect(("127.0.0.1", port))
    stuck.setblocking(False)
    request = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n" * 256
    sent, deadline = 0, time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            sent += stuck.send(request)
        except BlockingIOError:
            time.sleep(0.2)
            try:
                sent += stuck.send(request)
            except BlockingIOError:
                break
    assert time.monotonic() < deadline, f"the engine read {sent} bytes and never stopped reading"
    started = time.monotonic()
    engine.proc.send_signal(signal.SIGTERM)
    assert engine.wait(timeout=20) == 0
    assert time.monotonic() - started < 15
    # The request never completed: at most a refusal of it, then the end.
    rest = b""
    while chunk := partial.recv(4096):
        rest += chunk
    assert rest == b"" or rest.startswith(b"HTTP/1.1 400 "), rest
    assert idle.sock.recv(1024) == b""
    partial.close()
    idle.close()
    stuck.close()


# Host fields the engine's listener refuses: HTTP/1.1 asks for exactly one,
# of `host [":" port]`, and routing by a value no route can name would hand
# the request to the default program path while a server behind may read
# it as the name it spells.
BAD_HOSTS = [
    ("two Hosts", b"Host: npm.corp.example\r\nHost: npm.corp.example\r\n"),
    ("another Host first", b"Host: other\r\nHost: npm.corp.example\r\n"),
    ("two Hosts in two cases", b"host: npm.corp.example\r\nHOST: other\r\n"),
    ("a name in brackets", b"Host: [npm.corp.example]\r\n"),
    ("a future address in brackets", b"Host: [v1.npm]\r\n"),
    ("an unclosed bracket", b"Host: [::1\r\n"),
    ("bytes after the brackets", b"Host: [::1]x\r\n"),
    ("a user part", b"Host: user@npm.corp.example\r\n"),
    ("an escaped dot", b"Host: npm%2Ecorp.example\r\n"),
    ("a space inside", b"Host: npm corp.example\r\n"),
    ("a letter in the port", b"Host: npm.corp.example:8o\r\n"),
    ("two ports", b"Host: npm.corp.example:80:81\r\n"),
    ("a port past 65535", b"Host: npm.corp.example:65536\r\n"),
    ("a byte past ASCII", "Host: npm.corp.examplE\u0130\r\n".encode()),
    ("none at all", b""),
]

GOOD_HOSTS = [
    ("a name", b"Host: npm.corp.example\r\n"),
    ("capitals, a final dot and a port", b"Host: NPM.Corp.Example.:8080\r\n"),
    ("an IPv4 address", b"Host: 127.0.0.1:65535\r\n"),
    ("an IPv6 address", b"Host: [::1]:8080\r\n"),
    ("a mapped IPv6 address", b"Host: [::ffff:127.0.0.1]\r\n"),
    ("the marks a name may hold", b"Host: a_b~c-d.example\r\n"),
    ("an empty port", b"Host: npm.corp.example:\r\n"),
    ("an empty value", b"Host:\r\n"),
]


def test_a_request_with_no_single_valid_host_is_refused_and_the_connection_closed(engine, workdir):
    port = free_port()
    admin = engine.start("-a", f"127.0.0.1:{port},http")
    assert admin.authenticate(engine.secret)[0] == 200
    prog = workdir / "p.bcl"
    prog.write_text("bcl 4.1;\n")
    assert admin.send(f"bcl.load p {prog}")[0] == 200
    assert admin.send("start")[0] == 200

    def exchange(data):
        """Everything the engine sends back until it closes."""
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(data)
        got = b""
        while chunk := s.recv(65536):
            got += chunk
        s.close()
        return got

    # A request after the refused one stays unanswered: nothing past a
    # refused head is read as a request.
    follow = b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    wrong = []
    for name, fields in BAD_HOSTS:
        for version in [b"1.1"] + ([b"1.0"] if fields else []):
            got = exchange(b"GET /healthz HTTP/" + version + b"\r\n" + fields + b"\r\n" + follow)
            if not got.startswith(b"HTTP/1.1 400 ") or got.count(b"HTTP/1.1 ") != 1:
                wrong.append(f"{name} over HTTP/{version.decode()}: {got[:200]!r}")
    for name, fields in GOOD_HOSTS + [("none over HTTP/1.0", None)]:
        for version in [b"1.1", b"1.0"] if fields is not None else [b"1.0"]:
            got = exchange(b"GET /healthz HTTP/" + version + b"\r\n" + (fields or b"") + b"Connection: close\r\n\r\n")
            if not got.startswith(b"HTTP/1.1 200 "):
                wrong.append(f"{name} over HTTP/{version.decode()}: {got[:200]!r}")
    assert not wrong, "\n".join(wrong)

"""The daemon end to end: the built harbell runs the substitute engine as its
child on loopback, in a temporary work directory, with a real datagram
socket as the service manager. Checks the engine's command line, the work
directory, the service-manager notices, the stop sequence, the exit
statuses and the health probe."""

import json
import os
import pathlib
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest

from conftest import (STOP_SECONDS, SOURCE_DIR, binary, daemon_started, free_port, json_lines, run, stop_all,
                      stop_daemon)

REGISTRIES = """\
virtual_registry:
  registries:
    - name: npm
      default: true
      routes:
        - ecosystems: [npm]
      remotes:
        - url: https://registry.npmjs.org
"""


# Waits span a sanitized harbell and engine starting, loading programs or
# reconnecting; on a loaded 2-core machine that takes far longer than on an
# idle one, and a wait ends as soon as its condition holds.
def wait_for(cond, timeout=60.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


class NotifySocket:
    """A service manager's notification socket: collects every datagram."""

    def __init__(self, path: pathlib.Path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if path.exists():
            path.unlink()
        self.sock.bind(str(path))
        self.sock.settimeout(0.1)
        self.messages = []
        self._stop = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stop:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self.messages.extend(data.decode().splitlines())

    def drain(self):
        """Every notice sent so far, once the sender has exited: the reader
        stops, and what it had not read yet is read here (a datagram is
        queued when it is sent)."""
        self._stop = True
        self._thread.join()
        self.sock.setblocking(False)
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return self.messages
            self.messages.extend(data.decode().splitlines())

    def close(self):
        self._stop = True
        self._thread.join()
        self.sock.close()


class Harbell:
    """One harbell process with its configuration, engine transcript,
    engine control file and notification socket in tmp."""

    def __init__(self, tmp: pathlib.Path, extra_yaml: str = REGISTRIES, engine=None, control=None, params="",
                 tag=""):
        self.tmp = tmp
        self.work = tmp / "work"
        self.instance = tmp / "instance"
        self.admin_port = free_port()
        self.http_port = free_port()
        self.transcript = tmp / f"{tag}transcript.jsonl"
        self.control = tmp / f"{tag}control.json"
        self.log = tmp / f"{tag}harbell.log"
        self.stdout_path = tmp / f"{tag}stdout.txt"
        self.engine = str(engine or binary("engine", "rovarir", "rovarir"))
        if control is not None:
            self.control.write_text(json.dumps(control))
        self.config = tmp / f"{tag}harbell.yaml"
        self.config.write_text(
            f"""\
harbell:
  work_dir: {self.work}
  log_level: debug
  log_output: {self.log}
  config_watch:
    enabled: false
brumel:
  path: {self.engine}
  work_dir: {self.instance}
  admin_port: {self.admin_port}
  params:
    shutdown_delay: 0
{params}
  http:
    - address: 127.0.0.1
      port: {self.http_port}
{extra_yaml}"""
        )
        self.notify = NotifySocket(tmp / f"{tag}notify.sock")
        self.proc = None
        self.exit_seen = False

    def env(self):
        env = dict(os.environ)
        env.update(
            {
                "HARBELL_CONFIG": str(self.config),
                "NOTIFY_SOCKET": str(self.notify.path),
                "ROVARIR_TRANSCRIPT": str(self.transcript),
                "ROVARIR_CONTROL": str(self.control),
                "PATH": f"{binary('engine', 'mkfs_kessa4', 'mkfs.kessa4').parent}:{os.environ.get('PATH', '')}",
            }
        )
        return env

    def rewrite(self, extra_yaml):
        """Replaces the registries part of the configuration file."""
        text = self.config.read_text()
        head = text[: text.index("virtual_registry:")] if "virtual_registry:" in text else text
        self.config.write_text(head + extra_yaml)

    def start(self, **extra_env):
        self._out = open(self.stdout_path, "w")
        env = self.env()
        env.update(extra_env)
        self.proc = subprocess.Popen([binary("src", "harbell")], env=env, stdout=self._out,
                                     stderr=subprocess.STDOUT)
        daemon_started(self.proc, "harbell", [self.stdout_path, self.log])
        return self

    def wait(self, timeout=STOP_SECONDS):
        """The exit status; the test has taken it, so closing checks only the output."""
        rc = self.proc.wait(timeout=timeout)
        self.exit_seen = True
        self._out.close()
        return rc

    def stop(self, sig=signal.SIGTERM, timeout=STOP_SECONDS):
        self.proc.send_signal(sig)
        return self.wait(timeout)

    def close(self):
        """Stops harbell (and with it the engine) with SIGTERM unless the test
        did; fails on an unclean exit or a sanitizer report of either."""
        try:
            if self.proc:
                stop_daemon(self.proc, "harbell", [self.stdout_path, self.log], exit_seen=self.exit_seen)
        finally:
            if self.proc:
                self._out.close()
            self.notify.close()

    def stdout(self):
        return self.stdout_path.read_text()

    def log_text(self):
        return self.log.read_text() if self.log.exists() else ""

    def records(self):
        """The engine transcript: commands and connection events in order."""
        return json_lines(self.transcript)

    def commands(self):
        return [r["command"] for r in self.records() if "command" in r]

    def wait_started(self):
        # An instrumented harbell on a loaded 2-core machine may take a while
        # to generate and load its first programs.
        wait_for(lambda: "start" in self.commands(), timeout=60, what="the engine's start command")

    def engine_pid(self):
        def child():
            for task in pathlib.Path(f"/proc/{self.proc.pid}/task").iterdir():
                kids = (task / "children").read_text().split()
                if kids:
                    return int(kids[0])
            return None

        return wait_for(child, what="the engine process")


@pytest.fixture
def harbell(tmp_path):
    made = []

    def make(**kw):
        h = Harbell(tmp_path, **kw)
        made.append(h)
        return h

    yield make
    stop_all(made, lambda h: h.close())


def test_start_runs_engine_reports_ready_and_stops_cleanly(harbell):
    h = harbell().start()
    wait_for(lambda: "READY=1" in h.notify.messages, what="READY=1")
    h.wait_started()
    pid = h.engine_pid()
    argv = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]
    assert [a.decode() for a in argv[1:]] == [
        "-S", str(h.work / "secret"), "-M", f"localhost:{h.admin_port}", "-n", str(h.instance), "-F", "-f", "",
        "-a", f"127.0.0.1:{h.http_port},http", "-s", "kessa4",
    ]

    # The work directory: folders with their modes, a fresh 32-byte secret
    # only the owner can read.
    for sub in ["", "bcl", "tls", "logs", "acme", "kessa4", "nodes", "tmp", "ecr"]:
        st = os.stat(h.work / sub)
        assert stat.S_ISDIR(st.st_mode), sub
        assert stat.S_IMODE(st.st_mode) == 0o755, sub
    secret = os.stat(h.work / "secret")
    assert stat.S_IMODE(secret.st_mode) == 0o600
    assert secret.st_size == 32
    assert sorted(os.listdir(h.work / "bcl")) == ["g1"]
    assert not (h.work / "lorrin_probe.bcl").exists()

    assert h.stop() == 0
    assert h.stdout() == ""
    # The engine was marked not ready before it got SIGTERM, and the marker
    # is gone once it exited.
    assert "Manager got SIGTERM (not-ready marker present)" in h.log_text()
    assert not (h.work / "tmp" / "not-ready").exists()
    wait_for(lambda: "STOPPING=1" in h.notify.messages, what="STOPPING=1")
    assert h.notify.messages.index("READY=1") < h.notify.messages.index("STOPPING=1")


def test_a_book_moving_device_extends_the_start_timeout(harbell, tmp_path):
    # The storage set-up copies a book that moved to another file system
    # (/dev/shm is a tmpfs) and tells the service manager to wait longer.
    store = tmp_path / "store"
    store.mkdir()
    shm = pathlib.Path("/dev/shm") / f"harbell-e2e-{os.getpid()}-{tmp_path.name}"
    shm.mkdir()
    try:
        storage = f"  storage:\n    stores:\n      - name: s\n        path: {store}\n        size: 100G\n"
        h = harbell(params=storage).start()
        h.wait_started()
        assert h.stop() == 0
        conf = (h.work / "kessa4" / "kessa4.conf").read_text()
        book = store / "s_book"
        assert str(book) in conf
        if not book.exists():
            book.write_bytes(b"k" * (1 << 20))
        h.close()

        h2 = harbell(params=storage + f"        book_path: {shm}\n", tag="second-")
        h2.start()
        h2.wait_started()
        assert (shm / "s_book").exists()
        assert any(m.startswith("EXTEND_TIMEOUT_USEC=") for m in h2.notify.messages), h2.notify.messages
        first_extend = next(i for i, m in enumerate(h2.notify.messages) if m.startswith("EXTEND_TIMEOUT_USEC="))
        wait_for(lambda: "READY=1" in h2.notify.messages, what="READY=1")
        assert first_extend < h2.notify.messages.index("READY=1")
        assert h2.stop() == 0
    finally:
        subprocess.run(["rm", "-rf", str(shm)])


def test_a_stop_during_the_connect_handling_is_a_clean_stop(harbell):
    # The engine holds its answer to "start"; SIGTERM arrives meanwhile and
    # fails the command under way. That is still a requested stop: exit 0.
    h = harbell(control={"delay_commands": ["start"], "delay_ms": 5000}).start()
    # The programs are loaded between "status" and "start", which takes a
    # sanitized harbell on a loaded machine well over a second: the stop
    # waits for the start command to be on its way.
    wait_for(lambda: "status" in h.commands(), what="the status command before start")
    wait_for(lambda: 'msg="starting Brumel"' in h.log_text(), what="the start command")
    assert h.stop() == 0, h.stdout()
    assert "error:" not in h.stdout()
    assert "start" not in h.commands()


def test_sigint_stops_too(harbell):
    h = harbell().start()
    h.wait_started()
    assert h.stop(signal.SIGINT) == 0
    assert "Manager got SIGTERM" in h.log_text()


# Asked to stop, the engine's exit status is logged, and one that fails its
# stop makes harbell fail too: a lost stop must not read as success to the
# service manager.
@pytest.mark.parametrize("exit_code, rc, level, msg", [
    (0, 0, "INFO", "Brumel process stopped"),
    (3, 1, "ERROR", "Brumel process did not stop cleanly"),
])
def test_the_engine_exit_status_at_stop_is_reported(harbell, exit_code, rc, level, msg):
    h = harbell(control={"exit_code": exit_code}).start()
    h.wait_started()
    assert h.stop() == rc, h.stdout()
    assert h.stdout() == ("" if rc == 0 else f"error: brumel process failed: exit status {exit_code}\n")
    log = h.log_text()
    assert "Manager got SIGTERM" in log
    lines = [line for line in log.splitlines() if 'msg="Brumel process' in line]
    assert len(lines) == 1, lines
    assert f'level={level} msg="{msg}"' in lines[0], lines[0]
    assert f'status="exit status {exit_code}"' in lines[0], lines[0]
    assert not (h.work / "tmp" / "not-ready").exists()
    wait_for(lambda: "STOPPING=1" in h.notify.messages, what="STOPPING=1")


def test_ready_is_sent_even_when_the_engine_never_connects(harbell, tmp_path):
    # An "engine" that runs but never dials the admin port.
    fake = tmp_path / "silent-engine"
    fake.write_text("#!/bin/sh\nexec sleep 60\n")
    fake.chmod(0o755)
    h = harbell(engine=fake).start()
    wait_for(lambda: "READY=1" in h.notify.messages, what="READY=1")
    assert h.stop() == 0
    assert h.commands() == []


def test_engine_failure_stops_the_program_with_exit_1(harbell):
    h = harbell().start()
    h.wait_started()
    # The engine records "start" before harbell has read its answer; a kill
    # in between fails that command first, which is a different error. Kill
    # only once harbell has taken the answer.
    wait_for(lambda: "successfully started Brumel child process" in h.log_text(), what="the start command's answer")
    os.kill(h.engine_pid(), signal.SIGKILL)
    assert h.wait() == 1
    out = h.stdout()
    assert out == "error: brumel process failed: signal: killed\n", out
    assert out.count("\n") == 1
    wait_for(lambda: "STOPPING=1" in h.notify.messages, what="STOPPING=1")


# An engine that stops without being asked, even cleanly, leaves nothing
# listening: harbell must fail so that the service manager restarts it.
@pytest.mark.parametrize("how", ["sigterm-to-the-engine", "engine-exits-0"])
def test_engine_stopping_unasked_stops_the_program_with_exit_1(harbell, tmp_path, how):
    if how == "engine-exits-0":
        fake = tmp_path / "short-engine"
        fake.write_text("#!/bin/sh\nexit 0\n")
        fake.chmod(0o755)
        h = harbell(engine=fake).start()
    else:
        h = harbell().start()
        h.wait_started()
        os.kill(h.engine_pid(), signal.SIGTERM)
    assert h.wait(timeout=60) == 1
    out = h.stdout()
    assert out == "error: brumel process failed: exited without being asked to stop (exit status 0)\n", out
    log = h.log_text()
    assert 'level=ERROR msg="rovarir stopped unexpectedly"' in log, log
    wait_for(lambda: "STOPPING=1" in h.notify.messages, what="STOPPING=1")


def test_admin_port_in_use_ends_the_program(harbell):
    h = harbell()
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", h.admin_port))
        s.listen()
        h.start()
        assert h.wait() == 1
    assert h.stdout().startswith(f"error: net.Listen(port: {h.admin_port}): "), h.stdout()


def test_start_up_failure_sends_no_notices(harbell):
    h = harbell()
    h.work.mkdir()
    (h.work / "kessa4").write_text("not a directory")
    h.start()
    assert h.wait() == 1
    assert h.stdout().startswith(
        f"error: failed to prepare work directory: prepare directory {h.work / 'kessa4'}: "), h.stdout()
    assert h.notify.drain() == []


def test_storage_failure_aborts_start_up(harbell, tmp_path):
    store = tmp_path / "store"
    store.mkdir()
    h = harbell(params=f"  storage:\n    stores:\n      - name: s\n        path: {store}\n        size: 100G\n")
    h.start(MKFS_KESSA4_FAIL="configure")
    assert h.wait() == 1
    assert h.stdout().startswith("error: failed to configure components: storage setup failed: "), h.stdout()
    assert h.commands() == []
    assert h.notify.drain() == []


def test_config_load_failure(harbell, tmp_path):
    h = harbell()
    h.config.write_text("harbell:\n  no_such_key: 1\n")
    h.start()
    assert h.wait() == 1
    assert h.stdout().startswith("error: config.Load: "), h.stdout()


# ---- the health probe ----


def probe(config_text, tmp_path, timeout=60):
    cfg = tmp_path / "probe.yaml"
    cfg.write_text(config_text)
    return run([binary("src", "harbell"), "-healthcheck", "-config", cfg], timeout=timeout)


def test_healthcheck_against_the_running_engine(harbell, tmp_path):
    h = harbell().start()
    h.wait_started()
    r = run([binary("src", "harbell"), "-healthcheck"], env={"HARBELL_CONFIG": str(h.config)})
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert h.stop() == 0


def test_healthcheck_reports_a_503(tmp_path):
    # The substitute engine without a worker answers /healthz with 503.
    secret = tmp_path / "secret"
    secret.write_bytes(b"s" * 32)
    port = free_port()
    out = tmp_path / "engine.out"
    with open(out, "w") as f:
        eng = subprocess.Popen([binary("engine", "rovarir", "rovarir"), "-S", secret, "-M", f"localhost:{free_port()}",
                                "-F", "-a", f"127.0.0.1:{port},http"], stdout=f, stderr=subprocess.STDOUT)
    daemon_started(eng, "rovarir", [out])
    try:
        wait_for(lambda: "listening on" in out.read_text(), what="the engine's listener")
        r = probe(f"brumel:\n  http:\n    - address: 0.0.0.0:{port}\n", tmp_path)
        assert r.returncode == 1
        assert r.stderr == f"healthcheck: http://127.0.0.1:{port}/healthz answered 503 Service Unavailable\n"
    finally:
        stop_daemon(eng, "rovarir", [out])


def test_healthcheck_https_with_a_self_signed_certificate(tmp_path):
    key, crt = tmp_path / "key.pem", tmp_path / "crt.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                    "-days", "1", "-subj", "/CN=elsewhere.invalid"], check=True, capture_output=True)
    port = free_port()
    srv = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", crt, "-key", key, "-www",
                            "-quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def up():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    return True
            except OSError:
                return False

        wait_for(up, what="openssl s_server")
        # A plain listener that yields no URL comes first: the HTTPS one is
        # probed.
        r = probe(f"brumel:\n  http:\n    - address: /run/engine.sock\n  https:\n    - address: 127.0.0.1\n"
                  f"      port: {port}\n      certificates:\n        - self_signed: localhost\n", tmp_path)
        assert (r.returncode, r.stderr) == (0, "")
    finally:
        srv.terminate()
        srv.wait()


def test_healthcheck_times_out_after_4_seconds(tmp_path):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        s.listen(8)  # connections are accepted by the kernel, never answered
        port = s.getsockname()[1]
        start = time.monotonic()
        r = probe(f"brumel:\n  http:\n    - address: 127.0.0.1\n      port: {port}\n", tmp_path)
        took = time.monotonic() - start
    assert r.returncode == 1
    assert r.stderr.startswith(f'healthcheck: client.Get: Get "http://127.0.0.1:{port}/healthz": '), r.stderr
    # The upper bound only has to tell the 4-second limit from a hang; an
    # instrumented start on a loaded machine takes seconds of its own.
    assert 3.5 < took < 20


@pytest.mark.parametrize(
    "config_text,out,rc",
    [
        ("brumel:\n  http:\n    - address: /run/engine.sock\n",
         "healthcheck: no listener a TCP client can reach, nothing to check\n", 0),
    ],
)
def test_healthcheck_without_a_reachable_listener(tmp_path, config_text, out, rc):
    r = probe(config_text, tmp_path)
    assert (r.returncode, r.stdout) == (rc, out)


def test_healthcheck_without_configuration_files(tmp_path):
    env = {"HARBELL_CONFIG": ""}
    r = run([binary("src", "harbell"), "-healthcheck"], env=env)
    assert r.returncode == 1
    assert r.stderr == "healthcheck: no configuration files given, use --config or set HARBELL_CONFIG\n"


def test_healthcheck_without_listeners_probes_port_80(tmp_path):
    # Without listeners the probe asks port 80 of the loopback address. The
    # test answers there itself, so the outcome is known either way.
    seen = []
    try:
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", 80))
    except PermissionError:
        # Not root: nothing of ours can listen there, so the probe must fail
        # and name the URL it tried.
        srv.close()
        r = probe("harbell:\n  log_level: info\n", tmp_path)
        assert r.returncode == 1, (r.stdout, r.stderr)
        assert "http://127.0.0.1:80/healthz" in r.stderr, r.stderr
        return
    except OSError as e:
        srv.close()
        pytest.fail(f"port 80 of 127.0.0.1 is taken by another program, the probe's answer is unknown: {e}")
    srv.listen(4)

    def answer():
        conn, _ = srv.accept()
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            seen.append(data.decode(errors="replace"))
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")

    t = threading.Thread(target=answer, daemon=True)
    t.start()
    try:
        r = probe("harbell:\n  log_level: info\n", tmp_path)
    finally:
        srv.close()
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert seen and seen[0].startswith("GET /healthz HTTP/1.1\r\n"), seen
"""What the firewall's black-box tests share: the `sentrel` program on its
own configuration file, a static upstream on loopback, and the small HTTP
and process helpers around them."""

import base64
import hashlib
import http.server
import io
import os
import pathlib
import shutil
import signal
import subprocess
import threading
import time
import urllib.error
import urllib.request
import zipfile

import pytest

from conftest import binary, daemon_started, free_port, json_lines, stop_all, stop_daemon


def tool(name):
    """A client the test needs; missing is a failure (scripts/install-deps.sh
    installs every one)."""
    path = shutil.which(name)
    assert path, f"test peer missing: {name} (run scripts/install-deps.sh)"
    return path


def require(path):
    path = str(path)
    assert os.path.exists(path), f"test peer missing: {path} (run scripts/install-deps.sh)"
    return path


def get(url, headers=None, method="GET", timeout=10):
    """(status, headers, body) of one request; an HTTP error is an answer too."""
    req = urllib.request.Request(url, headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def wait_for(url, what, proc=None, timeout=60.0):
    """Waits for a 200 from url; fails at once when proc has exited. The
    bound is for a sanitized daemon starting on a loaded two-core machine."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"{what} exited with {proc.returncode}")
        try:
            status, _, _ = get(url, timeout=2)
            if status == 200:
                return
            last = status
        except OSError as e:
            last = e
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what} at {url} (last: {last})")


def stop(proc, timeout=15):
    """SIGTERM, then SIGKILL after timeout seconds; the exit code."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def run(cmd, cwd, env, timeout=180):
    return subprocess.run([str(c) for c in cmd], cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)


def rfc3339(days_ago=0.0):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - days_ago * 86400))


def http_date(days_ago):
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(time.time() - days_ago * 86400))


def wheel(name, version):
    """A pure-Python wheel whose module records its version."""
    dist = f"{name}-{version}.dist-info"
    files = {
        f"{name}/__init__.py": f"VERSION = {version!r}\n",
        f"{dist}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
        f"{dist}/WHEEL": "Wheel-Version: 1.0\nGenerator: harbell-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = "".join(
        f"{p},sha256={base64.urlsafe_b64encode(hashlib.sha256(t.encode()).digest()).rstrip(b'=').decode()},{len(t)}\n"
        for p, t in files.items()) + f"{dist}/RECORD,,\n"
    files[f"{dist}/RECORD"] = record
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for p, t in files.items():
            z.writestr(zipfile.ZipInfo(p, date_time=(2024, 1, 1, 0, 0, 0)), t)
    return buf.getvalue()


def wheel_name(name, version):
    return f"{name}-{version}-py3-none-any.whl"


class Files:
    """A static upstream on loopback: exact paths to bytes (with a content
    type and extra headers), then, when a directory is given, the files below
    it (with root_headers, such as the Last-Modified a static server would
    send); every other path is 404. GET and HEAD; keeps (method, path,
    Authorization) of every request."""

    def __init__(self, root=None, root_headers=None):
        self.files = {}
        self.asked = []
        files, asked = self.files, self.asked
        base = pathlib.Path(root).resolve() if root else None

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self, with_body):
                asked.append((self.command, self.path, self.headers.get("Authorization")))
                path = urllib.request.url2pathname(self.path.split("?", 1)[0])
                entry = files.get(path)
                if entry is None and base is not None:
                    # A directory may link elsewhere (Debian's Maven
                    # repository into /usr/share/java): the name must stay
                    # below the root, its target need not.
                    p = pathlib.Path(os.path.normpath(base / path.lstrip("/")))
                    if str(p).startswith(str(base) + os.sep) and p.is_file():
                        entry = (p.read_bytes(), dict(root_headers or {}))
                if entry is None:
                    self.send_error(404)
                    return
                body, headers = entry
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                for k, v in headers.items():
                    self.send_header(k, v)
                self.end_headers()
                if with_body:
                    self.wfile.write(body)

            def do_GET(self):
                self.answer(True)

            def do_HEAD(self):
                self.answer(False)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def put(self, path, body, ctype=None, **headers):
        if ctype:
            headers["Content-Type"] = ctype
        self.files[path] = (body if isinstance(body, bytes) else body.encode(), headers)

    def paths(self):
        """The paths asked for, in order."""
        return [p for _, p, _ in self.asked]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def one_registry(name, remote, ecosystem, base_url):
    """The `registries` list of one registry routed by the loopback host."""
    return (f"  - name: {name}\n    remote_url: {remote}\n    base_url: {base_url}/\n"
            f"    routes:\n      - host: 127.0.0.1\n        force_ecosystem: {ecosystem}\n")


class Sentrel:
    """The firewall program on its own configuration file, on loopback ports.

    Either `registries` (the text of the list) or `remote` and `ecosystem`
    (one registry routed by the loopback host to that upstream). `extra` is
    top-level configuration placed before the registries. `npm_signatures`
    maps the npm.signatures settings; without it the checks are off."""

    def __init__(self, tmp: pathlib.Path, rules: str, remote=None, ecosystem=None, quarantine_days=None,
                 extra="", registries=None, api_host="127.0.0.1", log_level="debug", env=None, wait=True,
                 npm_signatures=None):
        self.dir = tmp / "sentrel"
        self.dir.mkdir(exist_ok=True)
        (self.dir / "rules.yaml").write_text(rules)
        self.audit = self.dir / "audit.log"
        given_registries = registries
        # A port free_port found can be taken by another test's process
        # before the program binds it: such a start is tried again on fresh
        # ports, a few times at most.
        for attempt in range(3):
            self.port = free_port()
            self.api_port = free_port()
            registries = given_registries
            if registries is None:
                registries = one_registry(f"{ecosystem}-local", remote, ecosystem, self.url)
            self.config = self.dir / "sentrel.yaml"
            self.config.write_text(
                f"address: 127.0.0.1\nport: {self.port}\napi_address: {api_host}:{self.api_port}\n"
                f"work_dir: {self.dir / 'work'}\naudit_log_output: {self.audit}\n"
                + (f"log_level: {log_level}\n" if log_level else "")
                + (f"default_quarantine_days: {quarantine_days}\n" if quarantine_days is not None else "")
                + f"rulesets:\n  - path: {self.dir / 'rules.yaml'}\n"
                + "npm:\n  signatures:\n"
                + "".join(f"    {k}: {v}\n" for k, v in (npm_signatures or {"enabled": "false"}).items())
                + "otel:\n  metrics:\n    enabled: false\n  logs:\n    enabled: false\n"
                + f"{extra}"
                f"registries:\n{registries}")
            self.log_path = self.dir / "sentrel.log"
            self.log = open(self.log_path, "w")
            full_env = dict(os.environ, SENTREL_CONFIG=str(self.config), **(env or {}))
            self.proc = subprocess.Popen([str(binary("sentrel", "cmd", "sentrel"))], env=full_env, stdout=self.log,
                                         stderr=subprocess.STDOUT)
            self.exit_seen = False
            daemon_started(self.proc, "sentrel", [self.log_path])
            if not wait:
                return
            try:
                self.wait_ready()
                return
            except AssertionError as e:
                if attempt == 2 or "Address already in use" not in str(e):
                    raise

    def wait_ready(self):
        try:
            wait_for(f"{self.url}/readyz", "sentrel", proc=self.proc)
        except AssertionError as e:
            # The failure names the exit status, which a test of a refused
            # start expects: stopping it checks only its output.
            self.exit_seen = self.proc.poll() is not None
            try:
                self.stop()
            finally:
                self.exit_seen = True
            raise AssertionError(f"{e}\n{self.logs()}") from None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def logs(self):
        return self.log_path.read_text()

    def audit_entries(self):
        return json_lines(self.audit)

    def decisions(self):
        """Every decision of every audit entry, by package URL."""
        out = {}
        for entry in self.audit_entries():
            for d in entry.get("decisions") or []:
                out[d["purl"]] = d
        return out

    def wait(self, timeout=60):
        """The exit status of a sentrel that stops by itself; the test has
        taken it, so stopping checks only the output."""
        rc = self.proc.wait(timeout=timeout)
        self.exit_seen = True
        return rc

    def stop(self):
        """SIGTERM unless it has stopped; the exit code. Fails on an unclean
        exit or a sanitizer report."""
        try:
            stop_daemon(self.proc, "sentrel", [self.log_path], exit_seen=self.exit_seen)
        finally:
            self.log.close()
        return self.proc.returncode


@pytest.fixture
def started():
    """Things to stop at the end of a test, last started first."""
    things = []
    yield things
    stop_all(reversed(things))


VERDACCIO = pathlib.Path(__file__).resolve().parents[1] / "peers" / "node_modules" / ".bin" / "verdaccio"


class Verdaccio:
    """A verdaccio with no uplinks on a loopback port, which anyone may
    publish to; the tests add how packages reach it."""

    def __init__(self, tmp: pathlib.Path):
        require(VERDACCIO)
        self.dir = tmp / "verdaccio"
        (self.dir / "storage").mkdir(parents=True)
        self.port = free_port()
        (self.dir / "config.yaml").write_text(
            "storage: ./storage\nuplinks: {}\npackages:\n  '**':\n    access: $all\n    publish: $all\n"
            "log: { type: stdout, format: pretty, level: warn }\n")
        self.log = open(self.dir / "verdaccio.log", "w")
        self.proc = subprocess.Popen([str(VERDACCIO), "--config", str(self.dir / "config.yaml"), "--listen",
                                      f"127.0.0.1:{self.port}"], cwd=self.dir, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        wait_for(f"{self.url}/-/ping", "verdaccio", proc=self.proc)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        stop(self.proc)
        self.log.close()

"""Peers of the tests that send real clients through harbell's listener
while the substitute engine runs the generated programs: a local npm
registry (verdaccio from tests/peers), a PEP 503 simple index, and helpers
to start harbell on them."""

import base64
import hashlib
import http.server
import io
import json
import os
import pathlib
import shutil
import signal
import ssl
import subprocess
import tarfile
import threading
import time
import urllib.error
import urllib.request
import zipfile

from conftest import SOURCE_DIR, free_port

VERDACCIO = SOURCE_DIR / "tests" / "peers" / "node_modules" / ".bin" / "verdaccio"


def require_tool(path_or_name):
    """The tool, or a failure: under CI a missing peer is a fault, and
    elsewhere too (the set-up script installs every peer)."""
    p = shutil.which(str(path_or_name)) if not os.path.isabs(str(path_or_name)) else str(path_or_name)
    assert p and os.path.exists(p), f"test peer missing: {path_or_name} (run scripts/install-deps.sh)"
    return p


def npm_tarball(name, version, main_text):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for fname, text in (("package.json", json.dumps({"name": name, "version": version, "main": "index.js",
                                                          "license": "MIT"})),
                            ("index.js", main_text)):
            data = text.encode()
            info = tarfile.TarInfo("package/" + fname)
            info.size = len(data)
            info.mtime = 0
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


class Verdaccio:
    """A verdaccio holding the given packages in its storage, with no
    uplinks, on a loopback port; stop() ends it so that any later request
    to it fails."""

    def __init__(self, tmp: pathlib.Path, packages):
        require_tool(VERDACCIO)
        self.dir = tmp / "verdaccio"
        storage = self.dir / "storage"
        storage.mkdir(parents=True)
        self.port = free_port()
        for name, version, text in packages:
            tgz = npm_tarball(name, version, text)
            pdir = storage / name
            pdir.mkdir()
            (pdir / f"{name}-{version}.tgz").write_bytes(tgz)
            integrity = "sha512-" + base64.b64encode(hashlib.sha512(tgz).digest()).decode()
            doc = {
                "name": name,
                "versions": {version: {
                    "name": name, "version": version, "main": "index.js", "license": "MIT",
                    "dist": {"tarball": f"http://127.0.0.1:{self.port}/{name}/-/{name}-{version}.tgz",
                             "shasum": hashlib.sha1(tgz).hexdigest(), "integrity": integrity}}},
                "dist-tags": {"latest": version},
                "time": {"modified": "2024-01-01T00:00:00.000Z", "created": "2024-01-01T00:00:00.000Z",
                         version: "2024-01-01T00:00:00.000Z"},
                "_uplinks": {}, "_distfiles": {}, "_attachments": {}, "_rev": "1-0000000000000000", "readme": "",
            }
            (pdir / "package.json").write_text(json.dumps(doc))
        (self.dir / "config.yaml").write_text(
            "storage: ./storage\nuplinks: {}\npackages:\n  '**':\n    access: $all\n    publish: $all\n"
            "log: { type: stdout, format: pretty, level: warn }\n")
        self.log = open(self.dir / "verdaccio.log", "w")
        self.proc = subprocess.Popen([str(VERDACCIO), "--config", str(self.dir / "config.yaml"), "--listen",
                                      f"127.0.0.1:{self.port}"], cwd=self.dir, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        wait_http(f"http://127.0.0.1:{self.port}/-/ping", what="verdaccio")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def wheel(name, version):
    """A minimal pure-Python wheel."""
    dist = f"{name}-{version}.dist-info"
    buf = io.BytesIO()
    files = {
        f"{name}/__init__.py": "VALUE = 1\n",
        f"{dist}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
        f"{dist}/WHEEL": "Wheel-Version: 1.0\nGenerator: harbell-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = "".join(f"{p},sha256={base64.urlsafe_b64encode(hashlib.sha256(t.encode()).digest()).rstrip(b'=').decode()},{len(t)}\n"
                     for p, t in files.items()) + f"{dist}/RECORD,,\n"
    files[f"{dist}/RECORD"] = record
    with zipfile.ZipFile(buf, "w") as z:
        for p, t in files.items():
            z.writestr(zipfile.ZipInfo(p, date_time=(2024, 1, 1, 0, 0, 0)), t)
    return buf.getvalue()


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """A request handler that keeps connections open (HTTP/1.1) and writes
    no line to stderr for each request."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body=b"", content_type=None, headers=()):
        """One whole answer: the status, the headers given, a length and
        the body."""
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for k, v in dict(headers).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Served:
    """A stand-in service: a threaded HTTP server on a port of its own on
    host. __init__ names the port and url, so that what the handler serves
    may link to the server itself; serve(handler) starts it; stop() ends
    it."""

    def __init__(self, host="127.0.0.1"):
        self.port = free_port()
        self.url = f"http://{host}:{self.port}"
        self.host = host

    def serve(self, handler):
        self.server = http.server.ThreadingHTTPServer((self.host, self.port), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class SimpleIndex:
    """A PEP 503 simple index on loopback that counts the requests it gets."""

    def __init__(self, packages, absolute_links=True, tls=None):
        """tls: (certificate file, key file) to serve https."""
        self.files = {}
        self.pages = {}
        self.requests = []
        self.port = free_port()
        self.scheme = "https" if tls else "http"
        base = f"{self.scheme}://127.0.0.1:{self.port}" if absolute_links else ""
        for name, version in packages:
            fname = f"{name}-{version}-py3-none-any.whl"
            data = wheel(name, version)
            self.files[f"/files/{fname}"] = data
            sha = hashlib.sha256(data).hexdigest()
            self.pages[f"/simple/{name}/"] = (
                f'<!DOCTYPE html><html><body><a href="{base}/files/{fname}#sha256={sha}">{fname}</a></body></html>\n')
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                owner.requests.append(self.path)
                path = self.path.split("?")[0]
                if path in owner.pages:
                    body, ctype = owner.pages[path].encode(), "text/html"
                elif path in owner.files:
                    body, ctype = owner.files[path], "application/octet-stream"
                else:
                    body, ctype = b"not found\n", "text/plain"
                    self.send_response(404)
                    self.send_header("Content-Type", ctype)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def wait_http(url, status=200, timeout=30.0, what="server", headers=None):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            code, _, _ = request(url, headers=headers)
            if code == status:
                return
            last = code
        except OSError as e:
            last = e
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what} at {url} (last: {last})")


def request(url, method="GET", headers=None, body=None, timeout=30):
    """One HTTP request; returns (status, headers, body) for any status."""
    req = urllib.request.Request(url, method=method, headers=headers or {}, data=body)
    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(req, timeout=timeout) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *a, **kw):
        return None


def registry_yaml(*registries):
    """virtual_registry with registries given as (name, routes_yaml, remote_url[, extra])."""
    out = "virtual_registry:\n  registries:\n"
    for reg in registries:
        name, routes, remote = reg[:3]
        extra = reg[3] if len(reg) > 3 else ""
        out += f"    - name: {name}\n      routes:\n{routes}      remotes:\n        - url: {remote}\n{extra}"
    return out


def self_signed_certificate(d: pathlib.Path):
    """A certificate for 127.0.0.1 made with the openssl tool; returns
    (certificate, key)."""
    openssl = require_tool("openssl")
    cert, key = d / "cert.pem", d / "key.pem"
    subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return cert, key

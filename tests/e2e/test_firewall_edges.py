"""Edges where a reading of a request or an answer could differ between the
firewall and its peers, tried as an outside client would on loopback:
harbell's listener refuses a request body it cannot frame as chunked rather
than read it as no body (a front proxy that framed it otherwise would find
a second request inside it); the standalone firewall judges a Maven
version's descriptors, checksums and signatures as that version, and a
listing the upstream answers as not there reaches the client with its
status and without the upstream's body."""

import hashlib
import http.client
import http.server
import json
import socket
import threading
import time

import pytest

from engine_run_peers import registry_yaml
from test_engine_runs import PYPI_ROUTES, simple_index, started  # noqa: F401 (fixtures)
from sentrel_peers import Sentrel, get, started as sentrel_started  # noqa: F401 (fixture)
import test_eco_maven_go_oci as mgo
from test_firewall_routing import BYTES, NPM_EVIL, NPM_GOOD, NPM_UA, harbell, upstream  # noqa: F401 (fixtures)


# ---------------------------------------------------------------- framing

def exchange(port, data, limit=20.0):
    """Sends data at once and reads until the peer closes (or limit
    seconds pass); (what arrived, whether the peer closed)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=limit)
    try:
        s.sendall(data)
        got, end = b"", time.monotonic() + limit
        while time.monotonic() < end:
            s.settimeout(max(0.1, end - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return got, False
            except ConnectionResetError:
                return got, True
            if not chunk:
                return got, True
            got += chunk
        return got, False
    finally:
        s.close()


# The second request rides in the first one's body: a front proxy that reads
# the body by its framing forwards both as one request.
SMUGGLED = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def chunk(data):
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data)


# (Transfer-Encoding fields, version, the status expected). A framing that is
# not chunked alone is answered once and the connection closed, whatever
# the body holds.
REFUSED = [
    (["gzip"], "1.1", 400),
    (["identity"], "1.1", 400),
    (["chunked, gzip"], "1.1", 400),
    (["chunked, chunked"], "1.1", 400),
    (["chunked", "chunked"], "1.1", 400),
    (["chunked;ext=1"], "1.1", 400),
    ([""], "1.1", 400),
    (["x-frobnicate"], "1.1", 501),
    (["x-frobnicate, chunked"], "1.1", 501),
    (["gzip, chunked"], "1.1", 501),
    (["gzip", "chunked"], "1.1", 501),
    (["chunked"], "1.0", 400),
]


def test_a_body_framed_otherwise_than_chunked_alone_is_refused_and_the_connection_closed(started, simple_index):
    h = started(registry_yaml(("pypi", PYPI_ROUTES, simple_index().url)))
    for fields, version, want in REFUSED:
        head = f"POST /healthz HTTP/{version}\r\nHost: 127.0.0.1\r\n"
        head += "".join(f"Transfer-Encoding: {v}\r\n" for v in fields)
        for body in (SMUGGLED, chunk(SMUGGLED)):
            got, closed = exchange(h.http_port, head.encode() + b"\r\n" + body)
            case = (fields, version, body, got)
            assert got.startswith(b"HTTP/1.1 %d " % want), case
            assert got.count(b"HTTP/1.1 ") == 1 and closed, case
            assert b"connection: close" in got.lower(), case

    # Chunked alone, in any letter case, is read as its chunks say and the
    # connection kept: the request after it is answered on its own.
    for te in ("chunked", "Chunked", " CHUNKED "):
        request = (f"POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: {te}\r\n\r\n".encode()
                   + chunk(b"x=1") + b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        got, closed = exchange(h.http_port, request)
        assert got.count(b"HTTP/1.1 ") == 2 and closed, (te, got)
        assert got.split(b"HTTP/1.1 ")[2].startswith(b"200 "), (te, got)


# ---------------------------------------------------------------- Maven

MAVEN_RULES = """id: maven-rules
rules:
  - id: deny-lib-13
    priority: 5
    action: deny
    match:
      - purl: pkg:maven/com.acme/lib@1.3
"""

# Every file of a version's folder a client may fetch: descriptors, Gradle's
# module file, checksums and signatures of each.
VERSION_FILES = ["lib-{v}.pom", "lib-{v}.module", "lib-{v}.jar"] + [
    f"lib-{{v}}.{ext}.{side}" for ext in ("pom", "module", "jar") for side in ("md5", "sha1", "sha256", "sha512", "asc")]


def test_a_denied_maven_versions_descriptors_and_checksums_are_refused(tmp_path, sentrel_started):
    repo = mgo.maven_repo(tmp_path, ["1.1", "1.3"], {})
    sentrel_started.append(repo)
    for v in ("1.1", "1.3"):
        for name in VERSION_FILES:
            path = f"/com/acme/lib/{v}/{name.format(v=v)}"
            if path not in repo.files:
                repo.put(path, f"upstream {path}".encode())
    fw = Sentrel(tmp_path, MAVEN_RULES, repo.url, "maven")
    sentrel_started.append(fw)

    for name in VERSION_FILES:
        denied = f"/com/acme/lib/1.3/{name.format(v='1.3')}"
        status, headers, body = get(fw.url + denied)
        assert status == 403 and headers["Content-Type"] == "application/xml", (denied, status, body)
        assert b"deny-lib-13" in body, (denied, body)
        # Escaped as a client may send it, still the version's.
        status, _, _ = get(fw.url + denied.replace(".", "%2E", 1).replace("lib-", "lib%2D"))
        assert status == 403, denied
        allowed = f"/com/acme/lib/1.1/{name.format(v='1.1')}"
        assert get(fw.url + allowed)[::2] == (200, repo.files[allowed][0]), allowed
    assert not [p for p in repo.paths() if "/1.3/" in p], repo.paths()
    # The metadata document's own checksums describe the document served.
    status, _, body = get(fw.url + "/com/acme/lib/maven-metadata.xml")
    assert status == 200 and b"<version>1.3</version>" not in body, body
    assert get(fw.url + "/com/acme/lib/maven-metadata.xml.sha1")[::2] == (200, hashlib.sha1(body).hexdigest().encode())

    # The client asking for the denied version by name stops at its POM, and
    # nothing of that version reaches its local repository; the allowed
    # one resolves with its checksums checked.
    r, local = mgo.mvn_get(tmp_path, fw.url, "com.acme:lib:1.3")
    assert r.returncode != 0 and "403" in r.stdout, r.stdout[-4000:]
    kept = [p.name for p in (local / "com/acme/lib/1.3").glob("lib-1.3.*") if p.suffix != ".lastUpdated"]
    assert kept == [], kept
    r, local = mgo.mvn_get(tmp_path, fw.url, "com.acme:lib:1.1")
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-2000:]
    assert (local / "com/acme/lib/1.1/lib-1.1.pom").read_bytes() == repo.files["/com/acme/lib/1.1/lib-1.1.pom"][0]
    assert (local / "com/acme/lib/1.1/lib-1.1.jar").exists()


# ---------------------------------------------------------------- listings not served

class Answers:
    """An upstream on loopback answering exact paths with (status, body,
    content type)."""

    def __init__(self, answers):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                status, body, ctype = answers[self.path]
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                if 300 <= status < 400:
                    self.send_header("Location", "/elsewhere")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


LISTING_RULES = """id: listings
rules:
  - id: deny-evil
    priority: 5
    action: deny
    match:
      - purl: pkg:npm/evil-lib@1.1.0
      - purl: pkg:pypi/evilpy@1.1
"""


# Every answer but a success and "not modified": a client reads the status
# (and a redirect's Location), while the body may hold the whole document.
UNSERVED = (300, 301, 302, 303, 307, 308, 400, 401, 403, 404, 410, 451, 500, 502, 503)


def test_a_listing_answered_not_here_keeps_its_status_and_loses_the_upstreams_body(tmp_path, sentrel_started):
    def packument(url):
        return json.dumps({"name": "evil-lib", "dist-tags": {"latest": "1.1.0"}, "versions": {
            "1.1.0": {"name": "evil-lib", "version": "1.1.0",
                      "dist": {"tarball": f"{url}/evil-lib/-/evil-lib-1.1.0.tgz"}}}}).encode()

    def page(url):
        return f'<a href="{url}/files/evilpy-1.1-py3-none-any.whl">evilpy-1.1</a>'.encode()

    answers = {}
    up = Answers(answers)
    sentrel_started.append(up)
    up_url = up.url
    cases = [("/evil-lib", status, packument(up_url), "application/json") for status in UNSERVED]
    cases += [("/simple/evilpy/", status, page(up_url), "text/html") for status in UNSERVED]
    fw = Sentrel(tmp_path, LISTING_RULES,
                 registries=f"  - name: mixed\n    remote_url: {up_url}\n    routes:\n      - host: 127.0.0.1\n")
    sentrel_started.append(fw)
    for path, status, body, ctype in cases:
        answers[path] = (status, body, ctype)
        # Not followed: the redirect itself is the answer looked at.
        conn = http.client.HTTPConnection("127.0.0.1", fw.port, timeout=10)
        conn.request("GET", path)
        r = conn.getresponse()
        got, headers, text = r.status, dict(r.getheaders()), r.read()
        conn.close()
        # The upstream's document, with the denied version's link, stays
        # behind; the client reads the status as it would from the upstream.
        assert got == status and text == b"", (path, status, got, text)
        if 300 <= status < 400:
            assert headers["Location"] == "/elsewhere", headers


# ---------------------------------------------------------------- the Host

# Host fields that once routed a request for a guarded registry's host to
# the unguarded default: the first of two read, or a spelling of the name
# that no route matches. Each is refused, and nothing is served.
MISNAMED = [
    ("another Host first", b"Host: other\r\nHost: npm.corp.example\r\n"),
    ("the name twice", b"Host: npm.corp.example\r\nHost: npm.corp.example\r\n"),
    ("the name in brackets", b"Host: [npm.corp.example]\r\n"),
    ("a user part", b"Host: user@npm.corp.example\r\n"),
    ("an escaped dot", b"Host: npm%2Ecorp.example\r\n"),
    ("a letter for a port", b"Host: npm.corp.example:x\r\n"),
    ("no Host", b""),
]


def test_a_host_no_route_could_name_is_refused_not_sent_to_the_default(harbell):  # noqa: F811
    def ask(path, fields):
        return exchange(harbell.http_port, f"GET {path} HTTP/1.1\r\n".encode() + fields
                        + f"User-Agent: {NPM_UA}\r\nConnection: close\r\n\r\n".encode())[0]

    # The name itself reaches the guarded registry.
    assert ask(NPM_EVIL, b"Host: npm.corp.example\r\n").startswith(b"HTTP/1.1 403 ")
    assert ask(NPM_GOOD, b"Host: npm.corp.example\r\n").endswith(BYTES)
    wrong = []
    for name, fields in MISNAMED:
        for path in (NPM_EVIL, NPM_GOOD):
            got = ask(path, fields)
            if not got.startswith(b"HTTP/1.1 400 ") or BYTES in got:
                wrong.append(f"{name} {path}: {got[:160]!r}")
    assert not wrong, "\n".join(wrong)

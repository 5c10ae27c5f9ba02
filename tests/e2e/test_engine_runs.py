"""Real clients through harbell's listener while the substitute engine runs
the programs harbell generated: npm against a local registry, pip against a
local simple index, purges by tag, the health paths, and routing between
registries. Every peer listens on loopback."""

import http.client
import json
import re
import sys
import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import run, stop_all
from engine_run_peers import (SimpleIndex, Verdaccio, registry_yaml, request, require_tool, self_signed_certificate,
                              wait_http)
from test_service import Harbell, wait_for

NPM_ROUTES = "        - ecosystems: [npm]\n"


def wait_running(h):
    """Waits for the engine's worker and its listener; a loaded 2-core
    machine may take a while to start an instrumented harbell."""
    wait_for(lambda: "start" in h.commands(), timeout=90, what="the engine's start command")
    h.base = f"http://127.0.0.1:{h.http_port}"
    wait_http(h.base + "/healthz", timeout=60, what="the engine's listener")
PYPI_ROUTES = "        - ecosystems: [pypi]\n"


@pytest.fixture
def started(tmp_path):
    """Starts a harbell on the given registries and waits until the engine
    runs its programs (the root program answers /healthz)."""
    made = []

    def start(yaml, tag="", env=None, **kw):
        h = Harbell(tmp_path, extra_yaml=yaml, tag=tag, **kw)
        made.append(h)
        h.start(**(env or {}))
        wait_running(h)
        return h

    yield start
    stop_all(made, lambda h: h.close())


@pytest.fixture
def verdaccio_factory(tmp_path):
    made = []

    def make(packages, sub="v"):
        d = tmp_path / sub
        d.mkdir()
        v = Verdaccio(d, packages)
        made.append(v)
        return v

    yield make
    stop_all(made)


def npm_install(tmp, registry, pkg, tag):
    npm = require_tool("npm")
    proj = tmp / f"proj-{tag}"
    proj.mkdir()
    (proj / "package.json").write_text('{"name":"p","version":"1.0.0","private":true}')
    env = {"npm_config_cache": str(tmp / f"npmcache-{tag}"), "npm_config_registry": registry,
           "npm_config_audit": "false", "npm_config_fund": "false", "npm_config_update_notifier": "false",
           "npm_config_userconfig": str(tmp / "npmrc-none")}
    return run([npm, "install", "--no-package-lock", "--loglevel=http", pkg], env=env, cwd=proj, timeout=120), proj


def test_npm_install_is_served_from_the_cache_the_second_time(started, verdaccio_factory, tmp_path):
    v = verdaccio_factory([("hb-demo", "1.0.0", 'module.exports = "hb-demo";\n')])
    h = started(registry_yaml(("npm", NPM_ROUTES, v.url)))
    first, proj = npm_install(tmp_path, h.base + "/", "hb-demo", "1")
    assert first.returncode == 0, first.stdout + first.stderr + h.stdout()[-4000:]
    assert (proj / "node_modules" / "hb-demo" / "index.js").read_text() == 'module.exports = "hb-demo";\n'
    # The manifest sends the client back here for the tarball.
    status, _, body = request(h.base + "/hb-demo", headers={"Accept": "application/vnd.npm.install-v1+json",
                                                            "User-Agent": "npm/10.0.0 node/v20.0.0"})
    assert status == 200
    assert json.loads(body)["versions"]["1.0.0"]["dist"]["tarball"].startswith(h.base + "/")
    # The registry goes away: the second install (own npm cache) can only be
    # served by the engine's cache.
    v.stop()
    second, proj2 = npm_install(tmp_path, h.base + "/", "hb-demo", "2")
    assert second.returncode == 0, second.stdout + second.stderr + h.stdout()[-4000:]
    assert (proj2 / "node_modules" / "hb-demo" / "index.js").exists()



@pytest.fixture
def simple_index():
    made = []

    def make(packages=(("hbdemo", "1.0"),), **kw):
        s = SimpleIndex(packages, **kw)
        made.append(s)
        return s

    yield make
    for s in made:
        s.stop()


PIP_UA = "pip/23.0.1 {\"installer\":{\"name\":\"pip\",\"version\":\"23.0.1\"}}"


def pip_download(tmp, index_url, pkg, tag):
    dest = tmp / f"pip-{tag}"
    r = run([sys.executable, "-m", "pip", "download", "--no-deps", "--no-cache-dir", "--disable-pip-version-check",
             "--index-url", index_url, "-d", dest, pkg], timeout=120,
            env={"PIP_CONFIG_FILE": os.devnull, "PIP_NO_INPUT": "1"})
    return r, dest


def test_pip_download_through_the_rewritten_index(started, simple_index, tmp_path):
    idx = simple_index()
    h = started(registry_yaml(("pypi", PYPI_ROUTES, idx.url)))
    r, dest = pip_download(tmp_path, h.base + "/simple/", "hbdemo", "1")
    assert r.returncode == 0, r.stdout + r.stderr
    assert sorted(p.name for p in dest.iterdir()) == ["hbdemo-1.0-py3-none-any.whl"]
    assert (dest / "hbdemo-1.0-py3-none-any.whl").read_bytes() == idx.files["/files/hbdemo-1.0-py3-none-any.whl"]
    # The page pip read linked the file through this listener, not the index.
    status, _, page = request(h.base + "/simple/hbdemo/", headers={"User-Agent": PIP_UA})
    assert status == 200
    assert f'href="{h.base}/redirectz' in page.decode() and f"{idx.url}/files" not in page.decode()
    # The wheel was cached; the page is a manifest, fetched again once its
    # short lifetime is over.
    wheel = "/files/hbdemo-1.0-py3-none-any.whl"
    assert idx.requests.count(wheel) == 1
    r, _ = pip_download(tmp_path, h.base + "/simple/", "hbdemo", "2")
    assert r.returncode == 0, r.stdout + r.stderr
    assert idx.requests.count(wheel) == 1


def test_purge_by_tag_empties_the_cache(started, simple_index):
    idx = simple_index()
    h = started(registry_yaml(("pypi", PYPI_ROUTES, idx.url)))
    ua = {"User-Agent": PIP_UA}
    status, _, page = request(h.base + "/simple/hbdemo/", headers=ua)
    assert status == 200
    link = re.search(r'href="([^"#]*)', page.decode()).group(1)
    assert request(link, headers=ua)[0] == 200
    assert request(link, headers=ua)[0] == 200
    wheel = "/files/hbdemo-1.0-py3-none-any.whl"
    assert idx.requests.count(wheel) == 1
    cases = [
        # (headers, status, reason); the index page and the wheel are cached
        ({}, 400, "Missing Cache-Tags header"),
        ({"Cache-Tags": "registry_nothing"}, 200, "Invalidated 0 objects"),
        ({"Cache-Tags": "type_npm, registry_pypi"}, 200, "Invalidated 2 objects"),
        ({"Cache-Tags": "registry_pypi"}, 200, "Invalidated 0 objects"),
    ]
    for headers, status, reason in cases:
        conn = http.client.HTTPConnection("127.0.0.1", h.http_port, timeout=10)
        conn.request("PURGE", "/purgez", headers=headers)
        resp = conn.getresponse()
        resp.read()
        conn.close()
        assert (resp.status, resp.reason) == (status, reason), headers
    assert request(link, headers=ua)[0] == 200
    assert idx.requests.count(wheel) == 2


def test_health_and_readiness_follow_the_not_ready_marker(started, simple_index):
    idx = simple_index()
    h = started(registry_yaml(("pypi", PYPI_ROUTES, idx.url)))
    marker = h.work / "tmp" / "not-ready"
    marker.parent.mkdir(parents=True, exist_ok=True)
    for present, want in ((False, (200, 200)), (True, (200, 503)), (False, (200, 200))):
        if present:
            marker.write_text("")
        elif marker.exists():
            marker.unlink()
        got = (request(h.base + "/healthz")[0], request(h.base + "/readyz")[0])
        assert got == want, f"marker present: {present}"
    # The answers come from the root program, which names no registry.
    assert idx.requests == []


SIGNING = """\
  redirects:
    signing:
      enabled: true
      key_env: HB_TEST_SIGNING_KEY
"""


@pytest.mark.parametrize("signed", [False, True])
def test_redirectz_links_with_and_without_signing(started, simple_index, tmp_path, signed):
    idx = simple_index()
    key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
    yaml = registry_yaml(("pypi", PYPI_ROUTES, idx.url)) + (SIGNING if signed else "")
    h = started(yaml, env={"HB_TEST_SIGNING_KEY": key})
    status, _, page = request(h.base + "/simple/hbdemo/", headers={"User-Agent": PIP_UA})
    assert status == 200
    link = re.search(r'href="([^"#]*)', page.decode()).group(1)
    assert link.startswith(h.base + "/redirectz")
    assert (";sig=" in link) == signed
    status, _, body = request(link, headers={"User-Agent": PIP_UA})
    assert status == 200
    assert body == idx.files["/files/hbdemo-1.0-py3-none-any.whl"]
    # A link written by hand: served without signing, refused with it.
    forged = f"{h.base}/redirectz/http/127.0.0.1:{idx.port}/files/hbdemo-1.0-py3-none-any.whl?x=1"
    status, _, _ = request(forged, headers={"User-Agent": PIP_UA})
    assert status == (403 if signed else 200)
    if signed:
        tampered = link.replace("/files/", "/files/../files/")
        assert request(tampered, headers={"User-Agent": PIP_UA})[0] in (400, 403)


def test_requests_are_routed_by_host_and_by_path_prefix(started, verdaccio_factory, simple_index, tmp_path):
    v = verdaccio_factory([("hb-demo", "1.0.0", "module.exports = 1;\n")])
    idx = simple_index()
    user = tmp_path / "user"
    user.mkdir()
    (user / "main.bcl").write_text('bcl 4.1;\n\nsub bcl_recv {\n  return (synth(200, "user program " + req.url));\n}\n')
    bcls = (f"  bcls:\n    - name: mine\n      path: {user / 'main.bcl'}\n"
            "      routes:\n        - path: '/custom/*'\n")
    h = started(registry_yaml(("npm", "        - glob: 'npm.*'\n", v.url),
                              ("pypi", "        - glob: '*.pypi.test'\n", idx.url)), params=bcls)
    npm_accept = {"Accept": "application/json"}
    cases = [
        # (Host, path, headers, status, what must answer)
        ("npm.example.test", "/hb-demo", npm_accept, 200, "verdaccio"),
        (f"npm:{h.http_port}", "/hb-demo", npm_accept, 200, "verdaccio"),
        ("mirror.pypi.test", "/simple/hbdemo/", {"User-Agent": PIP_UA}, 200, "index"),
        ("mirror.pypi.test", "/custom/x", {}, 200, "user"),
        ("elsewhere.test", "/custom/y?q=1", {}, 200, "user"),
        ("elsewhere.test", "/hb-demo", npm_accept, 404, None),
        ("npmx.example.test", "/hb-demo", npm_accept, 404, None),
    ]
    for host, path, headers, status, who in cases:
        before = len(idx.requests)
        conn = http.client.HTTPConnection("127.0.0.1", h.http_port, timeout=10)
        conn.request("GET", path, headers=dict(headers, Host=host))
        resp = conn.getresponse()
        body = resp.read()
        conn.close()
        assert resp.status == status, (host, path, body[:200])
        if who == "verdaccio":
            assert json.loads(body)["name"] == "hb-demo"
        elif who == "index":
            assert len(idx.requests) == before + 1 and b"hbdemo-1.0" in body
        elif who == "user":
            assert resp.reason == "user program " + path, (host, path)


def test_two_harbells_as_a_cluster_fetch_each_object_through_its_primary(simple_index, tmp_path):
    # Which node is an object's primary follows from a hash over the
    # links, which hold the origin's (random) port: with six objects all
    # six had the first node as primary about one run in 64, and nothing was
    # self-routed. With 24 that is one run in some sixteen million.
    names = [f"hb{c}{d}" for c in "abcdef" for d in "wxyz"]
    idx = simple_index([(n, "1.0") for n in names])
    nodes = []
    try:
        for tag in ("a", "b"):
            d = tmp_path / tag
            d.mkdir()
            nodes.append(Harbell(d, extra_yaml=registry_yaml(("pypi", PYPI_ROUTES, idx.url))))
        peers = ", ".join(f"{{url: 'http://127.0.0.1:{n.http_port}'}}" for n in nodes)
        for n in nodes:
            n.rewrite(registry_yaml(("pypi", PYPI_ROUTES, idx.url, "      enable_cluster: true\n"))
                      + f"cluster:\n  token: cluster-test-token\n  trace: true\n  peers: [{peers}]\n")
            n.start()
        for n in nodes:
            wait_running(n)
        # Clients reach the cluster under one name, as behind a load
        # balancer: links written from the Host are part of the key.
        ua = {"User-Agent": PIP_UA, "Host": "cache.cluster.test"}
        links = {}
        for name in names:
            status, _, page = request(f"{nodes[0].base}/simple/{name}/", headers=ua)
            assert status == 200
            links[name] = re.search(r'href="[^"#]*(/redirectz[^"#]*)', page.decode()).group(1)
        traces = []
        for name in names:
            for n in nodes:
                status, headers, body = request(n.base + links[name], headers=ua)
                assert status == 200, (name, n.base, body[:200])
                assert body == idx.files[f"/files/{name}-1.0-py3-none-any.whl"]
                traces.append(headers.get("X-Cluster-Trace", ""))
        # Each wheel left the index once: the node that is not an object's
        # primary asked the primary instead of the origin.
        for name in names:
            assert idx.requests.count(f"/files/{name}-1.0-py3-none-any.whl") == 1, (name, idx.requests, traces)
        # Some objects were self-routed to the other node on their miss.
        assert any(t.count("->MISS") == 2 for t in traces), traces
    finally:
        stop_all(nodes, lambda n: n.close())


def test_pip_download_from_an_https_index(started, simple_index, tmp_path):
    cert, key = self_signed_certificate(tmp_path)
    idx = simple_index(tls=(str(cert), str(key)))
    h = started(registry_yaml(("pypi", PYPI_ROUTES, idx.url)), env={"ROVARIR_CA_FILE": str(cert)})
    r, dest = pip_download(tmp_path, h.base + "/simple/", "hbdemo", "tls")
    assert r.returncode == 0, r.stdout + r.stderr
    assert (dest / "hbdemo-1.0-py3-none-any.whl").read_bytes() == idx.files["/files/hbdemo-1.0-py3-none-any.whl"]
    assert idx.requests.count("/files/hbdemo-1.0-py3-none-any.whl") == 1


class BigOrigin:
    """A loopback origin answering every POST with `size` bytes written a
    block at a time (never held whole), with a length or chunked."""

    def __init__(self, size, chunked):
        import http.server
        import threading
        from conftest import free_port
        self.port = free_port()
        owner_size, owner_chunked = size, chunked
        block = b"x" * (1 << 20)

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                self.rfile.read(n)
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                if owner_chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                else:
                    self.send_header("Content-Length", str(owner_size))
                self.end_headers()
                left = owner_size
                while left > 0:
                    part = block[:min(left, len(block))]
                    if owner_chunked:
                        self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                    else:
                        self.wfile.write(part)
                    left -= len(part)
                if owner_chunked:
                    self.wfile.write(b"0\r\n\r\n")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def engine_pids(h):
    """The substitute engine processes harbell started."""
    pids = []
    for d in pathlib.Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            stat = (d / "stat").read_text()
            ppid = int(stat.rsplit(")", 1)[1].split()[1])
            if ppid == h.proc.pid and "rovarir" in os.readlink(d / "exe"):
                pids.append(int(d.name))
        except (OSError, ValueError, IndexError):
            continue
    return pids


def peak_rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


@pytest.mark.parametrize("chunked", [False, True])
def test_a_large_passed_answer_streams_in_bounded_memory(started, tmp_path, chunked):
    size = 64 << 20
    origin = BigOrigin(size, chunked)
    try:
        # A sanitizer build keeps freed memory aside for a while; without
        # that quarantine the peak shows what the engine holds at once.
        asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=1") if o)
        h = started(registry_yaml(("pypi", PYPI_ROUTES, origin.url)), env={"ASAN_OPTIONS": asan})
        pids = engine_pids(h)
        assert len(pids) == 1, pids
        before = peak_rss_kib(pids[0])
        conn = http.client.HTTPConnection("127.0.0.1", h.http_port, timeout=60)
        conn.request("POST", "/simple/big/", body=b"q=1", headers={"User-Agent": PIP_UA})
        resp = conn.getresponse()
        assert resp.status == 200, resp.read(2000)
        if chunked:
            assert resp.getheader("Transfer-Encoding") == "chunked"
        else:
            assert resp.getheader("Content-Length") == str(size)
        got = 0
        while True:
            part = resp.read(1 << 20)
            if not part:
                break
            assert part.count(b"x") == len(part)
            got += len(part)
        conn.close()
        assert got == size
        grown = peak_rss_kib(pids[0]) - before
        # The whole body would be 64 MiB at least once over; a stream
        # needs a few buffers.
        assert grown < 16 * 1024, f"peak grew by {grown} KiB"
    finally:
        origin.stop()

"""Package files on another host than the index, fetched through harbell's
own listener with the embedded firewall on and link signing off: the cache
follows its redirect links only to origins the firewall named for a page it
passed, never to one an upstream or a client names, nor to an internal
address. The index and the cache share one network namespace made for the
test; the files host sits in a second one, joined to it by a veth pair, so
that its address is neither loopback nor this host's own."""

import ctypes
import hashlib
import json
import re
import signal
import subprocess
import sys
import threading

import sentrel_peers
from conftest import free_port
from engine_run_peers import QuietHandler, Served, registry_yaml, request, wheel
from sentrel_peers import rfc3339, run, tool
from test_eco_npm_cargo_gem import build_crate, cargo_env, cargo_project, cargo_sparse_flags, demo_crate_lock
from test_engine_runs import PIP_UA, PYPI_ROUTES, pip_download, started  # noqa: F401 (fixture)
from test_firewall_bypass import Recorder, firewall_mode, firewall_yaml, raw
from test_service import wait_for

# Documentation addresses: the cache's end and the files host's end of the
# link between the two namespaces.
CACHE_SIDE = "203.0.113.1"
FILES_HOST = "203.0.113.9"


class Files(Served):
    """A plain HTTP file server that records the paths it is asked for."""

    def __init__(self, host, files):
        super().__init__(host)
        self.files = dict(files)
        self.asked = []
        owner = self

        class Handler(QuietHandler):
            def do_GET(self):
                owner.asked.append(self.path)
                body = owner.files.get(self.path)
                self.reply(200 if body is not None else 404, body if body is not None else b"not found\n",
                           "application/octet-stream")

        self.serve(Handler)


class Index(Served):
    """A simple index whose page links each file wherever it is given, and
    sends the response headers it is given."""

    def __init__(self, anchors, headers):
        super().__init__()
        self.asked = []
        owner = self
        page = ("<!DOCTYPE html><html><body>"
                + "".join(f'<a href="{url}">{url.rsplit("/", 1)[-1].split("#")[0]}</a>' for url in anchors)
                + "</body></html>\n").encode()

        class Handler(QuietHandler):
            def do_GET(self):
                owner.asked.append(self.path)
                found = self.path == "/simple/hbdemo/"
                self.reply(200 if found else 404, page if found else b"not found\n", "text/html", headers)

        self.serve(Handler)


def unshare_net():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET, for the calling thread alone
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")


def ip(*args):
    subprocess.run(["ip", *args], check=True, timeout=30)


def across_two_hosts(make_files, fn):
    """fn(what make_files returned) run in a thread inside a new network
    namespace; make_files() runs in a second one whose address FILES_HOST
    the first reaches over a veth pair. Every process, listener and
    connection stays in the two."""
    out, far = {}, {}
    ready, linked, served = threading.Event(), threading.Event(), threading.Event()

    def files_side():
        try:
            unshare_net()
            far["tid"] = threading.get_native_id()
            ready.set()
            if not linked.wait(60):
                raise AssertionError("the link between the namespaces was never made")
            ip("link", "set", "lo", "up")
            ip("addr", "add", FILES_HOST + "/24", "dev", "hbfiles1")
            ip("link", "set", "hbfiles1", "up")
            far["value"] = make_files()
        except BaseException as e:  # noqa: B902 - handed to the test's thread
            far["error"] = e
        finally:
            ready.set()
            served.set()

    def body():
        try:
            unshare_net()
            ip("link", "set", "lo", "up")
            t = threading.Thread(target=files_side)
            t.start()
            ready.wait(60)
            if "tid" in far:
                ip("link", "add", "hbfiles0", "type", "veth", "peer", "name", "hbfiles1", "netns", str(far["tid"]))
                ip("addr", "add", CACHE_SIDE + "/24", "dev", "hbfiles0")
                ip("link", "set", "hbfiles0", "up")
            linked.set()
            served.wait(120)
            if "error" in far:
                raise far["error"]
            out["value"] = fn(far["value"])
        except BaseException as e:  # noqa: B902
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join(600)
    assert not t.is_alive(), "the test's body did not finish"
    if "error" in out:
        raise out["error"]
    return out["value"]


WHEELS = {v: wheel("hbdemo", v) for v in ("1.0", "2.0", "3.0")}


def wheel_path(version):
    return f"/files/hbdemo-{version}-py3-none-any.whl"


def test_files_on_another_host_come_only_from_origins_the_firewall_named(started, tmp_path):
    def make_files():
        # The index's file host, and a second service there that no page
        # links to.
        return (Files(FILES_HOST, {wheel_path(v): WHEELS[v] for v in ("1.0", "2.0")}),
                Files(FILES_HOST, {"/secret": b"internal secret\n"}))

    def body(hosts):
        files, stranger = hosts
        loopback = Recorder()
        sha = {v: hashlib.sha256(w).hexdigest() for v, w in WHEELS.items()}
        idx = Index(
            [f"{files.url}{wheel_path('1.0')}#sha256={sha['1.0']}",
             # Denied by the rules.
             f"{files.url}{wheel_path('2.0')}#sha256={sha['2.0']}",
             # Allowed, but on a loopback service of this host.
             f"http://127.0.0.1:{loopback.port}{wheel_path('3.0')}#sha256={sha['3.0']}"],
            # The upstream tries to open an origin itself.
            {"FW-Link-Origins": f"http://{FILES_HOST}:{stranger.port}"})
        try:
            api = free_port()
            h = started(registry_yaml(("pypi", PYPI_ROUTES, idx.url, "      enable_firewall: true\n"))
                        + firewall_yaml(tmp_path, api))
            wait_for(lambda: firewall_mode(api) == 403, timeout=60, what="the firewall's evaluation API")

            # pip follows the page's link to the files host.
            r, dest = pip_download(tmp_path, h.base + "/simple/", "hbdemo==1.0", "allowed")
            assert r.returncode == 0, r.stdout + r.stderr
            assert (dest / "hbdemo-1.0-py3-none-any.whl").read_bytes() == WHEELS["1.0"]
            assert files.asked.count(wheel_path("1.0")) == 1, files.asked

            ua = {"User-Agent": PIP_UA}
            status, headers, page = request(h.base + "/simple/hbdemo/", headers=ua)
            assert status == 200, page[:300]
            assert not any(k.lower() == "fw-link-origins" for k in headers), headers
            links = re.findall(r'href="([^"#]*)', page.decode())
            assert [link.rsplit("/", 1)[-1] for link in links] == ["hbdemo-1.0-py3-none-any.whl",
                                                                   "hbdemo-3.0-py3-none-any.whl"], page
            assert all("/redirectz" in link for link in links), links

            cases = [
                # (path behind the listener, why it must not be served)
                (f"/redirectz;ptype=pypi/http/{FILES_HOST}:{files.port}{wheel_path('2.0')}",
                 "a denied file on a named origin"),
                (f"/redirectz;ptype=pypi/http/{FILES_HOST}:{stranger.port}/secret",
                 "an origin only the upstream named"),
                (f"/redirectz/http/{FILES_HOST}:{stranger.port}/secret", "the same without parameters"),
                (f"/redirectz;ptype=pypi/http/{CACHE_SIDE}:{files.port}{wheel_path('1.0')}",
                 "another address of the files host's port"),
                (links[1][len(h.base):], "a named origin on a loopback address"),
                (f"/redirectz;ptype=pypi/http/localhost:{loopback.port}{wheel_path('3.0')}",
                 "the loopback service under another name"),
            ]
            for path, why in cases:
                status, data = raw(h.http_port, "GET", path, headers=ua)
                assert status in (403, 404) and data not in WHEELS.values() and b"secret" not in data, \
                    (why, path, status, data[:200])
            assert wheel_path("2.0") not in files.asked, files.asked
            assert stranger.asked == [] and loopback.requests == [], (stranger.asked, loopback.requests)

            # The named origin still serves the allowed file to a second client.
            status, _, data = request(links[0], headers=ua)
            assert (status, data) == (200, WHEELS["1.0"])
        finally:
            idx.stop()
            loopback.stop()
            files.stop()
            stranger.stop()

    across_two_hosts(make_files, body)


def test_a_kept_page_names_its_origins_again_to_a_program_loaded_after_it(started, tmp_path):
    """The record of named origins lives in the registry's program; a page
    kept in the cache outlives it (a new generation, an engine that keeps
    its storage), and its links are followed from the kept copy."""
    def make_files():
        return Files(FILES_HOST, {wheel_path(v): WHEELS[v] for v in ("1.0", "3.0")})

    def body(files):
        sha = {v: hashlib.sha256(w).hexdigest() for v, w in WHEELS.items()}
        idx = Index([f"{files.url}{wheel_path(v)}#sha256={sha[v]}" for v in ("1.0", "3.0")], {})
        try:
            api = free_port()
            firewall = firewall_yaml(tmp_path, api)

            def registries(ttl):
                return (registry_yaml(("pypi", PYPI_ROUTES, idx.url,
                                       f"      enable_firewall: true\n      manifest_ttl: {ttl}\n"))
                        + firewall)

            h = started(registries(3600))
            wait_for(lambda: firewall_mode(api) == 403, timeout=60, what="the firewall's evaluation API")
            r, dest = pip_download(tmp_path, h.base + "/simple/", "hbdemo==1.0", "first")
            assert r.returncode == 0, r.stdout + r.stderr
            assert idx.asked.count("/simple/hbdemo/") == 1, idx.asked

            # Another lifetime: the registry's program is generated and
            # loaded anew, the page stays kept.
            h.rewrite(registries(3599))
            h.proc.send_signal(signal.SIGHUP)
            wait_for(lambda: "bcl.use root_g2" in h.commands(), timeout=90, what="the new generation")
            assert any(c.startswith("bcl.load pypi_g2 ") for c in h.commands()), h.commands()

            # A file of the kept page that was never fetched before.
            r, dest = pip_download(tmp_path, h.base + "/simple/", "hbdemo==3.0", "after")
            assert r.returncode == 0, r.stdout + r.stderr
            assert (dest / "hbdemo-3.0-py3-none-any.whl").read_bytes() == WHEELS["3.0"]
            assert idx.asked.count("/simple/hbdemo/") == 1, idx.asked
            assert files.asked.count(wheel_path("3.0")) == 1, files.asked
            # The kept copy says nothing of them to the client.
            status, headers, _ = request(h.base + "/simple/hbdemo/", headers={"User-Agent": PIP_UA})
            assert status == 200
            assert not any(k.lower() in ("fw-link-origins", "hb-link-origins-named") for k in headers), headers
        finally:
            idx.stop()
            files.stop()

    across_two_hosts(make_files, body)


CARGO_RULES = """id: local
rules:
  - id: no-demo-1.1
    action: deny
    match: [{purl: pkg:cargo/demo-crate@1.1.0}]
"""


def test_crates_on_another_host_than_the_index_come_through_the_named_origin(started, tmp_path):
    """A sparse index's config.json names the download host in dl, on
    another host than the index as crates.io's does: the firewall names
    that origin, and cargo fetches the allowed crate through it."""
    cargo = tool("cargo")
    crates = {v: build_crate(tmp_path, "demo-crate", v) for v in ("1.0.0", "1.1.0")}

    def crate_path(version):
        return f"/crates/demo-crate/{version}/download"

    def make_files():
        return Files(FILES_HOST, {crate_path(v): c for v, c in crates.items()})

    def body(files):
        index = sentrel_peers.Files()
        index.put("/config.json", json.dumps({"dl": f"{files.url}/crates", "api": index.url}), "application/json")
        index.put("/de/mo/demo-crate", "".join(
            json.dumps({"name": "demo-crate", "vers": v, "deps": [], "cksum": hashlib.sha256(c).hexdigest(),
                        "features": {}, "yanked": False, "pubtime": rfc3339(30)}, separators=(",", ":")) + "\n"
            for v, c in crates.items()), "text/plain")
        try:
            api = free_port()
            h = started(registry_yaml(("cargo", "        - ecosystems: [cargo]\n", index.url,
                                       "      enable_firewall: true\n      default: true\n"))
                        + firewall_yaml(tmp_path, api, rules=CARGO_RULES))
            wait_for(lambda: firewall_mode(api) in (200, 403), timeout=60, what="the firewall's evaluation API")
            flags, extra = cargo_sparse_flags(cargo)
            env = dict(cargo_env(tmp_path), **extra)

            proj = cargo_project(tmp_path, h.base)
            r = run([cargo, *flags, "generate-lockfile"], proj, env)
            assert r.returncode == 0, r.stderr
            assert re.search(r'name = "demo-crate"\nversion = "1.0.0"', (proj / "Cargo.lock").read_text())
            r = run([cargo, *flags, "fetch"], proj, env)
            assert r.returncode == 0, r.stderr
            assert files.asked.count(crate_path("1.0.0")) == 1, files.asked

            # Locked to the denied version: refused, and never asked for.
            lock = demo_crate_lock(h.base, "1.1.0", crates["1.1.0"])
            r = run([cargo, *flags, "fetch", "--locked"], cargo_project(tmp_path, h.base, lock=lock), env)
            assert r.returncode != 0
            assert "403" in r.stderr, r.stderr
            assert crate_path("1.1.0") not in files.asked, files.asked
        finally:
            index.stop()
            files.stop()

    across_two_hosts(make_files, body)

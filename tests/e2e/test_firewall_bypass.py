"""Ways around the firewall, tried as an outside client would through
harbell's own listener while the substitute engine runs the generated
programs: links through /redirectz to this host's own services, and
clients the programs do not recognise. Every peer listens on loopback."""

import base64
import ctypes
import hashlib
import hmac
import http.client
import json
import re
import subprocess
import threading
import urllib.parse

import pytest

from conftest import free_port
from engine_run_peers import QuietHandler, Served, registry_yaml, request
from test_engine_runs import (NPM_ROUTES, PIP_UA, PYPI_ROUTES, pip_download, simple_index, started,  # noqa: F401
                              verdaccio_factory)
from test_service import wait_for

DENY_EVIL = """\
id: local
rules:
  - id: no-evil-lib
    action: deny
    match: [{type: npm, name: evil-lib}]
  - id: no-hbdemo-2
    action: deny
    match: [{type: pypi, name: hbdemo, version: "vers:pypi/2.0"}]
"""

SIGNING_KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"


class Recorder(Served):
    """A plain HTTP service on loopback that answers every method with a
    secret and records what it was asked: a stand-in for an internal
    service no client of the cache may reach."""

    SECRET = b"internal secret\n"

    def __init__(self, host="127.0.0.1"):
        super().__init__(host)
        self.requests = []
        owner = self

        class Handler(QuietHandler):
            def answer(self):
                owner.requests.append((self.command, self.path))
                n = int(self.headers.get("Content-Length") or 0)
                if n:
                    self.rfile.read(n)
                self.reply(200, owner.SECRET)

            do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_PURGE = answer

        self.serve(Handler)


@pytest.fixture
def recorder():
    r = Recorder()
    yield r
    r.stop()


def raw(port, method, path, headers=None, body=None):
    """One request with exactly these headers (http.client adds no
    User-Agent); (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, data


def firewall_yaml(tmp_path, api, rules=DENY_EVIL):
    (tmp_path / "rules.yaml").write_text(rules)
    return f"""\
firewall:
  port: {free_port()}
  api_address: 127.0.0.1:{api}
  rulesets:
    - path: {tmp_path / 'rules.yaml'}
"""


def eval_status(api, query):
    """The status the firewall's evaluation API on port api gives query."""
    conn = http.client.HTTPConnection("127.0.0.1", api, timeout=10)
    conn.request("GET", "/api/eval?" + query)
    r = conn.getresponse()
    r.read()
    conn.close()
    return r.status


def firewall_mode(api):
    return eval_status(api, "type=npm&name=evil-lib&version=1.1.0&registry=npm")


def two_version_index(idx):
    from engine_run_peers import wheel
    anchors = []
    for version in ("1.0", "2.0"):
        fname = f"hbdemo-{version}-py3-none-any.whl"
        data = wheel("hbdemo", version)
        idx.files[f"/files/{fname}"] = data
        anchors.append(f'<a href="{idx.url}/files/{fname}#sha256={hashlib.sha256(data).hexdigest()}">{fname}</a>')
    idx.pages["/simple/hbdemo/"] = "<!DOCTYPE html><html><body>" + "".join(anchors) + "</body></html>\n"


def test_redirectz_reaches_only_the_registrys_remotes(started, simple_index, recorder, tmp_path):
    idx = simple_index()
    api = free_port()
    h = started(registry_yaml(("pypi", PYPI_ROUTES, idx.url, "      enable_firewall: true\n"))
                + firewall_yaml(tmp_path, api))
    wait_for(lambda: firewall_mode(api) == 403, timeout=30, what="the firewall's evaluation API")
    wheel_path = "/files/hbdemo-1.0-py3-none-any.whl"
    ua = {"User-Agent": PIP_UA}
    cases = [
        # (method, target behind /redirectz, extra headers, body, status)
        ("POST", f"/http/127.0.0.1:{api}/api/mode", {"Content-Type": "application/json"}, b'{"mode":"report"}', 405),
        ("PURGE", f"/http/127.0.0.1:{h.http_port}/purgez", {"Cache-Tags": "pypi"}, None, 405),
        ("PUT", f"/http/127.0.0.1:{recorder.port}/upload", {}, b"x", 405),
        ("GET", f"/http/127.0.0.1:{api}/api/eval?type=pypi&name=x&version=1&registry=pypi", {}, None, 403),
        ("GET", f"/http/127.0.0.1:{h.http_port}/healthz", {}, None, 403),
        ("GET", f"/http/127.0.0.1:{recorder.port}/secret", {}, None, 403),
        ("GET", f"/http/127.0.0.1%3A{recorder.port}/secret", {}, None, 403),
        ("HEAD", f"/http/127.0.0.1:{recorder.port}/secret", {}, None, 403),
        # The remote's own host name on another port, and another name for
        # the remote's address.
        ("GET", f"/http/localhost:{idx.port}{wheel_path}", {}, None, 403),
        ("GET", f"/https/127.0.0.1:{recorder.port}/secret", {}, None, 403),
        ("GET", f"/http/[::1]:{recorder.port}/secret", {}, None, 403),
    ]
    for method, target, headers, body, status in cases:
        got, data = raw(h.http_port, method, "/redirectz" + target, headers=dict(ua, **headers), body=body)
        assert got == status, (method, target, got, data[:200])
        assert Recorder.SECRET not in data and b"Invalidated" not in data, (method, target)
    assert recorder.requests == []
    # The firewall is still enforcing.
    assert firewall_mode(api) == 403
    # The registry's own remote is still reached through a link.
    status, _, body = request(f"{h.base}/redirectz/http/127.0.0.1:{idx.port}{wheel_path}", headers=ua)
    assert status == 200 and body == idx.files[wheel_path]


def test_a_signed_link_is_good_only_for_its_own_targets(started, simple_index, recorder, tmp_path):
    idx = simple_index()
    h = started(registry_yaml(("pypi", PYPI_ROUTES, idx.url))
                + "  redirects:\n    signing:\n      enabled: true\n      key_env: HB_TEST_SIGNING_KEY\n",
                env={"HB_TEST_SIGNING_KEY": SIGNING_KEY})
    ua = {"User-Agent": PIP_UA}
    status, _, page = request(h.base + "/simple/hbdemo/", headers=ua)
    assert status == 200
    link = re.search(r'href="([^"#]*)', page.decode()).group(1)
    assert ";sig=" in link
    assert request(link, headers=ua)[0] == 200
    origin = f"/http/127.0.0.1:{idx.port}/"
    assert origin in link
    for other in (f"/http/127.0.0.1:{recorder.port}/", f"/http/localhost:{recorder.port}/",
                  f"/http/127.0.0.1:{h.http_port}/"):
        status, _, body = request(link.replace(origin, other), headers=ua)
        assert status == 403, (other, status, body[:200])
    assert recorder.requests == []


NPM_PACKAGES = [("tiny-lib", "1.0.0", "module.exports = 'tiny';\n"), ("evil-lib", "1.1.0", "module.exports = 'evil';\n")]

def stored(v, name, version):
    """The tarball bytes verdaccio serves."""
    return (v.dir / "storage" / name / f"{name}-{version}.tgz").read_bytes()


UNKNOWN_CLIENTS = [
    {"User-Agent": "Wget/1.21.3"},
    {"User-Agent": "uv/0.5.11 {\"installer\":{\"name\":\"uv\"}}"},
    {"User-Agent": "Bazel/release 7.0.0"},
    {"User-Agent": "Deno/1.40.0"},
    {"User-Agent": "Mozilla/5.0 (X11)", "Accept": "text/html"},
    {},
]


def test_clients_the_programs_do_not_know_are_judged_as_the_registrys_ecosystem(started, verdaccio_factory,
                                                                               tmp_path):
    v = verdaccio_factory(NPM_PACKAGES)
    api = free_port()
    h = started(registry_yaml(("npm", NPM_ROUTES, v.url,
                               "      enable_firewall: true\n      default: true\n"))
                + firewall_yaml(tmp_path, api))
    wait_for(lambda: firewall_mode(api) == 403, timeout=30, what="the firewall's evaluation API")
    evil, tiny = stored(v, "evil-lib", "1.1.0"), stored(v, "tiny-lib", "1.0.0")
    for headers in UNKNOWN_CLIENTS:
        status, body = raw(h.http_port, "GET", "/evil-lib/-/evil-lib-1.1.0.tgz", headers=headers)
        assert status == 403, (headers, status, body[:200])
        assert body != evil
        status, body = raw(h.http_port, "GET", "/evil-lib", headers=headers)
        assert status != 200 or b"1.1.0" not in body, (headers, body[:300])
        assert v.url.encode() not in body, headers
        # An allowed package is still served to the same client.
        status, body = raw(h.http_port, "GET", "/tiny-lib/-/tiny-lib-1.0.0.tgz", headers=headers)
        assert (status, body) == (200, tiny), (headers, status, body[:200])


def test_a_request_of_no_type_the_registry_serves_is_refused(started, verdaccio_factory, tmp_path):
    v = verdaccio_factory(NPM_PACKAGES)
    api = free_port()
    h = started(registry_yaml(("mixed", "        - ecosystems: [npm, pypi]\n", v.url,
                               "      enable_firewall: true\n      default: true\n"))
                + firewall_yaml(tmp_path, api))
    wait_for(lambda: firewall_mode(api) == 403, timeout=30, what="the firewall's evaluation API")
    evil = stored(v, "evil-lib", "1.1.0")
    for headers in UNKNOWN_CLIENTS:
        for path in ("/evil-lib/-/evil-lib-1.1.0.tgz", "/evil-lib"):
            status, body = raw(h.http_port, "GET", path, headers=headers)
            assert status == 403, (headers, path, status, body[:200])
            assert body != evil and b"1.1.0" not in body
    # A client the programs know is judged as before.
    npm = {"User-Agent": "npm/10.0.0 node/v20.0.0"}
    assert raw(h.http_port, "GET", "/evil-lib/-/evil-lib-1.1.0.tgz", headers=npm)[0] == 403
    assert raw(h.http_port, "GET", "/tiny-lib/-/tiny-lib-1.0.0.tgz", headers=npm)[0] == 200


# Unsigned link parameters that would change what the firewall is asked:
# the type (one judged by repository path, or one the firewall judges none
# of) and the coordinates, in every spelling of the parameter segment.
UNSIGNED_CLAIMS = [
    ";pns=foo",
    "%3Bpns%3Dfoo",
    ";ptype=jfrog-generic",
    "%3Bptype%3Djfrog-generic",
    ";ptype=git",
    ";ptype=git-lfs",
    ";ptype=jfrog-ui",
    ";ptype=argocd-ui",
    ";ptype=terraform;pns=foo;pname=tiny-lib;pver=1.0.0",
    ";pname=tiny-lib;pver=1.0.0",
]


def test_unsigned_link_claims_never_decide_the_verdict(started, verdaccio_factory, tmp_path):
    v = verdaccio_factory(NPM_PACKAGES)
    api = free_port()
    h = started(registry_yaml(("npm", NPM_ROUTES, v.url, "      enable_firewall: true\n      default: true\n"))
                + firewall_yaml(tmp_path, api))
    wait_for(lambda: firewall_mode(api) == 403, timeout=30, what="the firewall's evaluation API")
    evil, tiny = stored(v, "evil-lib", "1.1.0"), stored(v, "tiny-lib", "1.0.0")
    npm = {"User-Agent": "npm/10.0.0 node/v20.0.0"}
    remote = f"/http/127.0.0.1:{v.port}"
    for params in UNSIGNED_CLAIMS:
        for headers in (npm, {}):
            for path in ("/evil-lib/-/evil-lib-1.1.0.tgz", "/evil-lib/-/@x/evil-lib-1.1.0.tgz"):
                status, body = raw(h.http_port, "GET", "/redirectz" + params + remote + path, headers=headers)
                assert status == 403 and evil not in body, (params, headers, path, status, body[:200])
            # The package document is filtered as ever.
            status, body = raw(h.http_port, "GET", "/redirectz" + params + remote + "/evil-lib", headers=headers)
            assert status != 200 or b"1.1.0" not in body, (params, headers, body[:300])
            assert v.url.encode() not in body, (params, headers)
        # An allowed tarball is still served through the same link.
        status, body = raw(h.http_port, "GET", "/redirectz" + params + remote + "/tiny-lib/-/tiny-lib-1.0.0.tgz",
                           headers=npm)
        assert (status, body) == (200, tiny), (params, status, body[:200])


def test_unsigned_link_claims_never_decide_a_wheels_verdict(started, simple_index, tmp_path):
    idx = simple_index()
    two_version_index(idx)
    api = free_port()
    h = started(registry_yaml(("pypi", PYPI_ROUTES, idx.url, "      enable_firewall: true\n      default: true\n"))
                + firewall_yaml(tmp_path, api))
    wait_for(lambda: firewall_mode(api) == 403, timeout=30, what="the firewall's evaluation API")
    ua = {"User-Agent": PIP_UA}
    wheels = f"/redirectz{{}}/http/127.0.0.1:{idx.port}/files/hbdemo-{{}}-py3-none-any.whl"
    for params in (";pns=x", "%3Bpns%3Dx", ";pname=other;pver=1", ";ptype=jfrog-generic", ";ptype=git"):
        status, body = raw(h.http_port, "GET", wheels.format(params, "2.0"), headers=ua)
        assert status == 403, (params, status, body[:200])
        assert body != idx.files["/files/hbdemo-2.0-py3-none-any.whl"]
        status, body = raw(h.http_port, "GET", wheels.format(params, "1.0"), headers=ua)
        assert (status, body) == (200, idx.files["/files/hbdemo-1.0-py3-none-any.whl"]), (params, status)


# A registry routed by its host alone names no ecosystem: a client's agent,
# or a link's type, that reads as git must not let a package file of its
# remote through unjudged.
GIT_CLAIMS = [
    ("", {"User-Agent": "git/2.40.1"}),
    ("", {"User-Agent": "git-lfs/3.4.0"}),
    ("/redirectz;ptype=git", {}),
    ("/redirectz;ptype=git-lfs", {}),
    ("/redirectz;ptype=git-lfs;caddr=1", {"User-Agent": "git-lfs/3.4.0"}),
]


def test_git_agents_and_links_never_exempt_a_package_file(started, verdaccio_factory, tmp_path):
    v = verdaccio_factory(NPM_PACKAGES)
    api = free_port()
    h = started(registry_yaml(("npm", "        - glob: \"127.0.0.1*\"\n", v.url,
                               "      enable_firewall: true\n      default: true\n"))
                + firewall_yaml(tmp_path, api))
    wait_for(lambda: firewall_mode(api) == 403, timeout=30, what="the firewall's evaluation API")
    evil = stored(v, "evil-lib", "1.1.0")
    for prefix, headers in GIT_CLAIMS:
        via = prefix + f"/http/127.0.0.1:{v.port}" if prefix else ""
        status, body = raw(h.http_port, "GET", via + "/evil-lib/-/evil-lib-1.1.0.tgz", headers=headers)
        assert status == 403 and evil not in body, (prefix, headers, status, body[:200])
        status, body = raw(h.http_port, "GET", via + "/evil-lib", headers=headers)
        assert status == 403 and b"1.1.0" not in body, (prefix, headers, status, body[:200])
        assert v.url.encode() not in body, (prefix, headers)
    # A repository's own endpoints still go on to the remote, which has no
    # such repository.
    git = {"User-Agent": "git/2.40.1"}
    status, body = raw(h.http_port, "GET", "/acme/app.git/info/refs?service=git-upload-pack", headers=git)
    assert status == 404, (status, body[:200])


def test_a_legacy_file_name_that_splits_in_two_places_is_judged_by_each(started, simple_index, tmp_path):
    # "ambigpkg-1.0-1.tar.gz" is project ambigpkg at 1.0-1 as much as
    # "ambigpkg-1.0" at 1: a rule on ambigpkg refuses it.
    idx = simple_index()
    idx.files["/files/ambigpkg-1.0-1.tar.gz"] = b"ambiguous sdist"
    idx.files["/files/otherpkg-1.0-1.tar.gz"] = b"other sdist"
    rules = "id: local\nrules:\n  - id: no-ambigpkg\n    action: deny\n    match:\n      - purl: pkg:pypi/ambigpkg\n"
    api = free_port()
    h = started(registry_yaml(("pypi", PYPI_ROUTES, idx.url, "      enable_firewall: true\n      default: true\n"))
                + firewall_yaml(tmp_path, api, rules=rules))
    wait_for(lambda: firewall_mode(api) in (200, 403), timeout=30, what="the firewall's evaluation API")
    ua = {"User-Agent": PIP_UA}
    status, body = raw(h.http_port, "GET", "/files/ambigpkg-1.0-1.tar.gz", headers=ua)
    assert status == 403 and b"ambiguous sdist" not in body, (status, body[:200])
    assert b"no-ambigpkg" in body, body[:200]
    assert "/files/ambigpkg-1.0-1.tar.gz" not in idx.requests
    status, body = raw(h.http_port, "GET", "/files/otherpkg-1.0-1.tar.gz", headers=ua)
    assert (status, body) == (200, b"other sdist")


def param_signature(params):
    """The signature this cache writes for link parameters alone."""
    mac = hmac.new(bytes.fromhex(SIGNING_KEY), params.encode(), hashlib.sha256).digest()[:16]
    return base64.urlsafe_b64encode(mac).rstrip(b"=").decode()


def test_a_signed_lfs_link_exempts_only_an_lfs_object(started, verdaccio_factory, tmp_path):
    # Every LFS object link carries the same parameters, so their signature
    # is the same on every link and vouches for no target: put before a
    # package file of another remote it must not make that file unjudged.
    v = verdaccio_factory(NPM_PACKAGES)
    api = free_port()
    h = started(registry_yaml(("npm", "        - glob: \"127.0.0.1*\"\n", v.url,
                               "      enable_firewall: true\n      default: true\n"))
                + firewall_yaml(tmp_path, api)
                + "  redirects:\n    signing:\n      enabled: true\n      key_env: HB_TEST_SIGNING_KEY\n",
                env={"HB_TEST_SIGNING_KEY": SIGNING_KEY})
    wait_for(lambda: firewall_mode(api) == 403, timeout=30, what="the firewall's evaluation API")
    evil = stored(v, "evil-lib", "1.1.0")
    params = ";cttl=100y;caddr=1;ptype=git-lfs;auth=redirected"
    link = f"/redirectz{params};sig={param_signature(params)}/http/127.0.0.1:{v.port}"
    for path in ("/evil-lib/-/evil-lib-1.1.0.tgz", "/evil-lib"):
        status, body = raw(h.http_port, "GET", link + path, headers={"User-Agent": "git-lfs/3.4.0"})
        assert status == 403 and evil not in body and b"1.1.0" not in body, (path, status, body[:200])
        # Refused for what it asks, not for its signature.
        assert b"signature" not in body, (path, body[:200])


def oci_image(label):
    config = json.dumps({"architecture": "amd64", "os": "linux", "label": label}).encode()
    manifest = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
                           "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                                      "digest": "sha256:" + hashlib.sha256(config).hexdigest(),
                                      "size": len(config)}, "layers": []}).encode()
    return manifest, "sha256:" + hashlib.sha256(manifest).hexdigest()


class Registry(Served):
    """A container registry on loopback: manifests by tag and digest, blobs,
    and a record of every path asked. A tag can be moved."""

    def __init__(self):
        super().__init__()
        self.manifests, self.blobs, self.asked = {}, {}, []
        owner = self

        class Handler(QuietHandler):
            def do_GET(self):
                owner.asked.append((self.command, self.path))
                headers, body = {"Content-Type": "application/json"}, b"{}"
                status = 200 if self.path == "/v2/" else 404
                if self.path in owner.manifests:
                    body = owner.manifests[self.path]
                    headers = {"Content-Type": "application/vnd.oci.image.manifest.v1+json",
                               "Docker-Content-Digest": "sha256:" + hashlib.sha256(body).hexdigest()}
                    status = 200
                elif self.path in owner.blobs:
                    status, body = 200, owner.blobs[self.path]
                    headers = {"Content-Type": "application/octet-stream"}
                self.send_response(status)
                for k, val in headers.items():
                    self.send_header(k, val)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            do_HEAD = do_GET

        self.serve(Handler)


def test_an_image_denied_by_digest_or_repository_is_refused_by_tag_and_blob(started, tmp_path):
    good, good_digest = oci_image("good")
    bad, bad_digest = oci_image("bad")
    blob = "sha256:" + "cd" * 32
    reg = Registry()
    try:
        for repo in ("acme/app", "acme/evil"):
            reg.manifests[f"/v2/{repo}/manifests/{good_digest}"] = good
            reg.manifests[f"/v2/{repo}/manifests/{bad_digest}"] = bad
            reg.blobs[f"/v2/{repo}/blobs/{blob}"] = b"layer bytes"
        reg.manifests["/v2/acme/app/manifests/stable"] = good
        reg.manifests["/v2/acme/app/manifests/denied"] = bad
        # The same bytes named by a digest of another algorithm.
        bad512 = "sha512:" + hashlib.sha512(bad).hexdigest()
        good512 = "sha512:" + hashlib.sha512(good).hexdigest()
        reg.manifests[f"/v2/acme/app/manifests/{bad512}"] = bad
        reg.manifests[f"/v2/acme/app/manifests/{good512}"] = good
        rules = ("id: local\nrules:\n  - id: no-bad-image\n    action: deny\n    match:\n"
                 f"      - purl: pkg:oci/acme/app@{bad_digest}\n"
                 "  - id: no-evil\n    action: deny\n    match:\n      - {type: oci, namespace: acme, name: evil}\n")
        api = free_port()
        h = started(registry_yaml(("oci", "        - ecosystems: [oci]\n", reg.url,
                                   "      enable_firewall: true\n      default: true\n"))
                    + firewall_yaml(tmp_path, api, rules=rules))
        wait_for(lambda: firewall_mode(api) in (200, 403), timeout=30, what="the firewall's evaluation API")
        accept = {"Accept": "application/vnd.oci.image.manifest.v1+json", "User-Agent": "containers/5.0"}
        # (method, path, status, body served, whether the registry may be asked)
        cases = [
            ("GET", f"/v2/acme/app/manifests/{bad_digest}", 403, None, False),
            ("GET", "/v2/acme/app/manifests/denied", 403, None, True),
            ("HEAD", "/v2/acme/app/manifests/denied", 403, None, True),
            ("GET", f"/v2/acme/app/manifests/{bad512}", 403, None, True),
            ("HEAD", f"/v2/acme/app/manifests/{bad512}", 403, None, True),
            ("GET", f"/v2/acme/app/manifests/{good512}", 200, good, True),
            ("GET", f"/v2/acme/evil/blobs/{blob}", 403, None, False),
            ("HEAD", f"/v2/acme/evil/blobs/{blob}", 403, None, False),
            ("GET", "/v2/acme/app/manifests/stable", 200, good, True),
            ("HEAD", "/v2/acme/app/manifests/stable", 200, b"", True),
            ("GET", f"/v2/acme/app/blobs/{blob}", 200, b"layer bytes", True),
        ]
        for method, path, status, served, asks in cases:
            asked = len(reg.asked)
            got, body = raw(h.http_port, method, path, headers=accept)
            assert got == status, (method, path, got, body[:200])
            if served is not None:
                assert body == served, (method, path, body[:200])
            else:
                assert bad not in body and b"layer bytes" not in body, (method, path, body[:200])
            if not asks:
                assert reg.asked[asked:] == [], (method, path, reg.asked[asked:])
        # The tag moves onto the denied image: neither a kept copy nor the
        # new one is served.
        reg.manifests["/v2/acme/app/manifests/stable"] = bad
        for method in ("GET", "HEAD"):
            got, body = raw(h.http_port, method, "/v2/acme/app/manifests/stable", headers=accept)
            assert got == 403 and bad not in body and good not in body, (method, got, body[:200])
    finally:
        reg.stop()



def test_a_uv_like_client_downloads_from_a_relative_link_index(started, simple_index, tmp_path):
    idx = simple_index(absolute_links=False)
    two_version_index(idx)
    # Relative links, as many indexes write them.
    idx.pages["/simple/hbdemo/"] = idx.pages["/simple/hbdemo/"].replace(idx.url + "/files/", "../../files/")
    api = free_port()
    h = started(registry_yaml(("pypi", PYPI_ROUTES, idx.url, "      enable_firewall: true\n      default: true\n"))
                + firewall_yaml(tmp_path, api))
    wait_for(lambda: firewall_mode(api) == 403, timeout=30, what="the firewall's evaluation API")
    uv = {"User-Agent": "uv/0.5.11 {\"installer\":{\"name\":\"uv\",\"version\":\"0.5.11\"}}"}
    page_url = h.base + "/simple/hbdemo/"
    status, _, page = request(page_url, headers=uv)
    assert status == 200, page[:300]
    text = page.decode()
    assert "hbdemo-1.0-py3" in text and "hbdemo-2.0-py3" not in text, text
    href = re.search(r'href="([^"#]*hbdemo-1\.0[^"#]*)', text).group(1)
    assert "hb-sha256-" in href
    status, _, body = request(urllib.parse.urljoin(page_url, href), headers=uv)
    assert status == 200, body[:300]
    assert body == idx.files["/files/hbdemo-1.0-py3-none-any.whl"]
    # The denied file is refused however it is asked for.
    for path in ("/files/hbdemo-2.0-py3-none-any.whl",):
        status, _, body = request(h.base + path, headers=uv)
        assert status == 403 and body != idx.files[path], (path, status)


DOT_SHAPES = [
    "/tiny-lib/..;/evil-lib/-/evil-lib-1.1.0.tgz",
    "/tiny-lib/..;x=1/evil-lib/-/evil-lib-1.1.0.tgz",
    "/tiny-lib/%2e%2e;/evil-lib/-/evil-lib-1.1.0.tgz",
    "/tiny-lib/..%3b/evil-lib/-/evil-lib-1.1.0.tgz",
    "/tiny-lib/..\\evil-lib/-/evil-lib-1.1.0.tgz",
    "/tiny-lib\\..\\evil-lib/-/evil-lib-1.1.0.tgz",
    "/tiny-lib/..%5cevil-lib/-/evil-lib-1.1.0.tgz",
    "/tiny-lib/%2e%2e%5cevil-lib/-/evil-lib-1.1.0.tgz",
    "/tiny-lib/.;/../evil-lib",
    "/tiny-lib/..;/evil-lib",
]


def test_dot_segments_in_every_spelling_are_refused(started, verdaccio_factory, tmp_path):
    v = verdaccio_factory(NPM_PACKAGES)
    api = free_port()
    h = started(registry_yaml(("npm", NPM_ROUTES, v.url, "      enable_firewall: true\n      default: true\n"))
                + firewall_yaml(tmp_path, api))
    wait_for(lambda: firewall_mode(api) == 403, timeout=30, what="the firewall's evaluation API")
    evil = stored(v, "evil-lib", "1.1.0")
    npm = {"User-Agent": "npm/10.0.0 node/v20.0.0"}
    for path in DOT_SHAPES:
        status, body = raw(h.http_port, "GET", path, headers=npm)
        assert status == 400, (path, status, body[:200])
        assert body != evil and b"1.1.0" not in body, path
    # A dot that is part of a name is not a dot segment.
    assert raw(h.http_port, "GET", "/tiny-lib/-/tiny-lib-1.0.0.tgz", headers=npm)[0] == 200


class FakeEvalAPI(Served):
    """A firewall's evaluation API on loopback that gives whatever answer
    the test sets: a status and body, a raw byte string, or a closed
    connection. Records the paths it was asked."""

    def __init__(self):
        super().__init__()
        self.answer = (200, b'{"action":"allow"}')
        self.asked = []
        owner = self

        class Handler(QuietHandler):
            def do_GET(self):
                owner.asked.append(self.path)
                answer = owner.answer
                if answer == "close":
                    self.close_connection = True
                    return
                if isinstance(answer, bytes):
                    self.wfile.write(answer)
                    self.close_connection = True
                    return
                status, body = answer
                self.reply(status, body, "application/json" if body.startswith(b"{") else "text/plain")

        self.serve(Handler)


@pytest.fixture
def fake_eval_api():
    api = FakeEvalAPI()
    yield api
    api.stop()


NOT_SERVED = b"Cannot evaluate path: repository gen is generic, which this firewall does not serve"

# (path, the API's answer, status to the client, served): whatever the API
# cannot decide, or answers in a way the program cannot read, is refused.
EVAL_ANSWERS = [
    ("/files/hbdemo-1.0-py3-none-any.whl", (200, b'{"action":"allow"}'), 200, True),
    ("/files/hbdemo-1.0-py3-none-any.whl", (400, b"Invalid target parameters: name is empty\n"), 403, False),
    ("/files/hbdemo-1.0-py3-none-any.whl", (400, b"Unsupported package type: pypi"), 403, False),
    # The text that lets a repository's file pass holds for repository paths only.
    ("/files/hbdemo-1.0-py3-none-any.whl", (400, NOT_SERVED), 403, False),
    ("/files/hbdemo-1.0-py3-none-any.whl", (403, b'{"error":"package blocked by firewall","action":"deny"}'), 403, False),
    ("/files/hbdemo-1.0-py3-none-any.whl", (500, b'{"action":"quarantine"}'), 500, False),
    ("/files/hbdemo-1.0-py3-none-any.whl", (503, b"No policy loaded yet"), 503, False),
    ("/files/hbdemo-1.0-py3-none-any.whl", "close", 503, False),
    ("/files/hbdemo-1.0-py3-none-any.whl", b"not an HTTP answer\r\n\r\n", 503, False),
    ("/artifactory/gen/tool.bin", (400, b'Cannot evaluate path: "tool.bin" is not a maven package file'), 403, False),
    ("/artifactory/gen/tool.bin", (400, b"Cannot evaluate path: this firewall does not read Artifactory repository types"), 403, False),
    ("/artifactory/gen/tool.bin", (400, b"Invalid target parameters: " + NOT_SERVED), 403, False),
    ("/artifactory/gen/tool.bin", (400, NOT_SERVED + b": and more"), 403, False),
    ("/artifactory/gen/tool.bin", (400, NOT_SERVED), 200, True),
]


def test_an_evaluation_that_does_not_allow_is_a_refusal(started, simple_index, fake_eval_api):
    idx = simple_index()
    idx.files["/artifactory/gen/tool.bin"] = b"generic tool\n"
    h = started(registry_yaml(("pypi", PYPI_ROUTES, idx.url, "      enable_firewall: true\n      default: true\n"))
                + f"firewall:\n  remote_address: 127.0.0.1:{fake_eval_api.port}\n"
                + f"  remote_api_address: 127.0.0.1:{fake_eval_api.port}\n")
    ua = {"User-Agent": PIP_UA}
    for path, answer, status, served in EVAL_ANSWERS:
        fake_eval_api.answer = answer
        asked = len(fake_eval_api.asked)
        got, body = raw(h.http_port, "GET", path, headers=ua)
        assert len(fake_eval_api.asked) > asked, (path, answer)
        assert got == status, (path, answer, got, body[:200])
        assert (body == idx.files[path]) == served, (path, answer, body[:200])
        if status == 403 and isinstance(answer, tuple) and answer[0] == 400:
            # The client learns why, in the firewall's own form of refusal.
            assert answer[1].strip().decode() in json.loads(body)["error"], (path, body[:200])


# Paths with runs of slashes, which an upstream that merges them reads as
# the single-slash path: (path, status, the tarball served or None).
SLASH_SHAPES = [
    ("//evil-lib/-/evil-lib-1.1.0.tgz", 403, None),
    ("/evil-lib//-/evil-lib-1.1.0.tgz", 403, None),
    ("/evil-lib/-///evil-lib-1.1.0.tgz", 403, None),
    ("/tiny-lib//-//tiny-lib-1.0.0.tgz", 200, ("tiny-lib", "1.0.0")),
]


def test_runs_of_slashes_are_judged_and_forwarded_as_one(started, verdaccio_factory, tmp_path):
    v = verdaccio_factory(NPM_PACKAGES)
    api = free_port()
    h = started(registry_yaml(("npm", NPM_ROUTES, v.url, "      enable_firewall: true\n      default: true\n"))
                + firewall_yaml(tmp_path, api))
    wait_for(lambda: firewall_mode(api) == 403, timeout=30, what="the firewall's evaluation API")
    evil = stored(v, "evil-lib", "1.1.0")
    npm = {"User-Agent": "npm/10.0.0 node/v20.0.0"}
    for path, status, served in SLASH_SHAPES:
        got, body = raw(h.http_port, "GET", path, headers=npm)
        assert got == status, (path, got, body[:200])
        assert body != evil, path
        if served:
            assert body == stored(v, *served), path


# A documentation address, which only this test's own network namespace
# gives to its loopback interface: an address of this host outside the
# loopback range, as a host's public address is.
OWN_ADDRESS = "198.51.100.7"


def in_own_network(fn):
    """fn() run in a thread of its own inside a new network namespace whose
    loopback also holds OWN_ADDRESS; every process, listener and connection
    it makes stays in there. Returns what fn returns."""
    out = {}

    def body():
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET, for this thread alone
                raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
            for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", OWN_ADDRESS + "/32", "dev", "lo"]):
                subprocess.run(cmd, check=True, timeout=30)
            out["value"] = fn()
        except BaseException as e:  # noqa: B902 - handed to the test's thread
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join(300)
    assert not t.is_alive(), "the test's body did not finish"
    if "error" in out:
        raise out["error"]
    return out["value"]


class Redirecting(Served):
    """An index on loopback whose one file answers with a redirect to a
    given URL."""

    def __init__(self, location):
        super().__init__()
        owner = self
        self.page = (f'<!DOCTYPE html><html><body><a href="{self.url}/files/hbdemo-1.0-py3-none-any.whl">'
                     "hbdemo-1.0-py3-none-any.whl</a></body></html>\n").encode()

        class Handler(QuietHandler):
            def do_GET(self):
                if self.path == "/simple/hbdemo/":
                    self.reply(200, owner.page, "text/html")
                else:
                    self.reply(302, headers={"Location": location})

        self.serve(Handler)


def test_this_hosts_own_addresses_are_no_redirect_target(started):
    # An upstream redirects a download to this host's own address, where an
    # internal service listens: the redirect is not followed there.
    def body():
        secret = Recorder(host="0.0.0.0")
        idx = Redirecting(f"http://{OWN_ADDRESS}:{secret.port}/secret")
        try:
            h = started(registry_yaml(("pypi", PYPI_ROUTES, idx.url)))
            ua = {"User-Agent": PIP_UA}
            status, _, page = request(h.base + "/simple/hbdemo/", headers=ua)
            assert status == 200, page[:300]
            link = re.search(r'href="([^"#]*)', page.decode()).group(1)
            status, _, data = request(link, headers=ua)
            return status, data, list(secret.requests)
        finally:
            idx.stop()
            secret.stop()

    status, data, asked = in_own_network(body)
    assert status == 403, (status, data[:200])
    assert Recorder.SECRET not in data
    assert asked == []


def test_pip_never_fetches_a_denied_wheel_a_page_hides_from_an_html5_reading(started, tmp_path):
    from sentrel_peers import Files, wheel_name
    from test_eco_pypi import HIDING_SHAPES, hiding_index, hiding_rules
    up = Files()
    try:
        hiding_index(up)
        api = free_port()
        rules = hiding_rules("  - id: no-evil-lib\n    action: deny\n    match: [{type: npm, name: evil-lib}]\n")
        h = started(registry_yaml(("pypi", PYPI_ROUTES, up.url, "      enable_firewall: true\n      default: true\n"))
                    + firewall_yaml(tmp_path, api, rules=rules))
        wait_for(lambda: firewall_mode(api) == 403, timeout=30, what="the firewall's evaluation API")
        for name in HIDING_SHAPES:
            r, dest = pip_download(tmp_path, h.base + "/simple/", f"{name}==2.0", f"{name}-denied")
            assert r.returncode != 0, (name, r.stdout + r.stderr)
            assert not dest.exists() or not any(dest.iterdir()), name
            r, dest = pip_download(tmp_path, h.base + "/simple/", name, f"{name}-allowed")
            assert r.returncode == 0, (name, r.stdout + r.stderr)
            assert [p.name for p in dest.iterdir()] == [wheel_name(name, "1.0")], name
        assert not [p for p in up.paths() if "-2.0-" in p], up.paths()
    finally:
        up.stop()


class Manager(Served):
    """A repository manager on loopback that serves files below
    /artifactory/<repo>/ and fails to say what type a repository is: the
    connection is closed, or the answer is larger than a configuration."""

    def __init__(self, files):
        super().__init__()
        self.files = dict(files)
        owner = self

        class Handler(QuietHandler):
            def do_GET(self):
                if self.path == "/artifactory/api/repositories/big":
                    body = b" " * ((1 << 20) + 1)
                elif self.path.startswith("/artifactory/api/"):
                    self.close_connection = True
                    return
                else:
                    body = owner.files.get(self.path, b"not found\n")
                self.reply(200 if self.path in owner.files or self.path.startswith("/artifactory/api/") else 404,
                           body, "application/octet-stream")

        self.serve(Handler)


# (the registry's host, repository-manager path, the reason the refusal
# gives): a remote the firewall does not know as an Artifactory, and one it
# knows but cannot ask.
UNREADABLE_REPOSITORIES = [
    ("elsewhere.test", "/artifactory/gen/tool.bin", "the remote is not an Artifactory this firewall is configured for"),
    ("known.test", "/artifactory/gen/tool.bin", "repository gen: the Artifactory could not be asked for its type"),
    ("known.test", "/artifactory/big/tool.bin",
     "repository big: reading the configuration: the answer is larger than 1048576 bytes"),
]


def test_a_refusal_names_what_was_refused_not_where_the_remote_lives(started, tmp_path):
    files = {path: b"generic tool\n" for _, path, _ in UNREADABLE_REPOSITORIES}
    known, elsewhere = Manager(files), Manager(files)
    try:
        api = free_port()
        guarded = "      enable_firewall: true\n"
        h = started(registry_yaml(("known", "        - glob: 'known.*'\n", known.url, guarded),
                                  ("elsewhere", "        - glob: 'elsewhere.*'\n", elsewhere.url, guarded))
                    + firewall_yaml(tmp_path, api)
                    + f"  artifactory:\n    url: {known.url}\n    password_env: HB_TEST_ARTIFACTORY_TOKEN\n",
                    env={"HB_TEST_ARTIFACTORY_TOKEN": "token-of-the-test"})
        wait_for(lambda: firewall_mode(api) == 403, timeout=60, what="the firewall's evaluation API")
        for host, path, reason in UNREADABLE_REPOSITORIES:
            # A second request finds the failed look-up remembered.
            for attempt in range(2):
                status, body = raw(h.http_port, "GET", path, headers={"User-Agent": PIP_UA, "Host": host})
                assert status == 403 and body != files[path], (host, path, attempt, status, body[:300])
                text = json.loads(body)["error"]
                for manager in (known, elsewhere):
                    assert "127.0.0.1" not in text and str(manager.port) not in text, (host, path, text)
                if attempt == 0:
                    assert text.endswith(": Cannot evaluate path: " + reason), (host, path, text)
    finally:
        known.stop()
        elsewhere.stop()


# Paths a client's agent does not type, which the path rules read as a web
# interface's: on a registry whose routes name no ecosystem they may still
# be a package the remote serves (an npm package named "ui").
WEB_INTERFACE_PATHS = [
    "/ui/-/ui-1.0.0.tgz",
    "/ui",
    "/ui/1.0.0",
    "/api/version",
    "/auth/callback",
    "/api/v1/session",
]


def test_web_interface_paths_of_a_registry_without_ecosystems_are_judged(started, verdaccio_factory, tmp_path):
    v = verdaccio_factory(NPM_PACKAGES + [("ui", "1.0.0", "module.exports = 'ui';\n")])
    api = free_port()
    rules = DENY_EVIL + "  - id: no-ui\n    action: deny\n    match: [{type: npm, name: ui}]\n"
    h = started(registry_yaml(("npm", "        - glob: '*'\n", v.url, "      enable_firewall: true\n      default: true\n"))
                + firewall_yaml(tmp_path, api, rules=rules))
    wait_for(lambda: firewall_mode(api) == 403, timeout=30, what="the firewall's evaluation API")
    ui = stored(v, "ui", "1.0.0")
    for headers in ({"User-Agent": "Wget/1.21.3"}, {}):
        for path in WEB_INTERFACE_PATHS:
            status, body = raw(h.http_port, "GET", path, headers=headers)
            assert status == 403, (headers, path, status, body[:200])
            assert body != ui and b'"1.0.0"' not in body, (headers, path, body[:200])
    # A client the programs know is judged by its ecosystem, as before.
    npm = {"User-Agent": "npm/10.0.0 node/v20.0.0"}
    assert raw(h.http_port, "GET", "/ui/-/ui-1.0.0.tgz", headers=npm)[0] == 403
    assert raw(h.http_port, "GET", "/tiny-lib/-/tiny-lib-1.0.0.tgz", headers=npm) == (200, stored(v, "tiny-lib", "1.0.0"))

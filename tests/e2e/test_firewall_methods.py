"""Every request method on a firewall-enabled registry, sent through
harbell's own listener (and the firewall's standalone program) to a
stand-in upstream that answers any method on any path with the same bytes,
as a plain static file server does. Every peer listens on loopback."""

import gzip
import http.client
import json
import os
import re

import pytest

from conftest import free_port
from engine_run_peers import QuietHandler, Served, request
from sentrel_peers import Sentrel, Verdaccio, run, tool
from test_engine_runs import started  # noqa: F401 (fixture: harbell running its programs)
from test_firewall_bypass import eval_status, firewall_yaml
from test_service import wait_for

RULES = """\
id: local
rules:
  - id: no-evil
    action: deny
    match:
      - purl: pkg:npm/evil-lib
      - purl: pkg:pypi/evil-pkg
      - purl: pkg:maven/com.evil/bad
      - purl: pkg:oci/evilimg
      - purl: pkg:cargo/evilcrate
      - purl: pkg:cargo/ev
      - purl: pkg:nuget/Evil.Pkg
      - purl: pkg:gem/evilgem
      - purl: pkg:golang/example.com/evil
      - purl: pkg:conda/main/evilpkg
      - purl: pkg:rpm/evilrpm
      - purl: pkg:terraform/evil/widget
"""

BYTES = b"bytes of whatever the path names\n"

# Headers with which some servers take another path or method than the
# request line's.
OVERRIDES = {
    "X-Original-URL": "/evil-lib/-/evil-lib-1.0.0.tgz",
    "X-Rewrite-URL": "/evil-lib/-/evil-lib-1.0.0.tgz",
    "X-HTTP-Method-Override": "DELETE",
    "X-HTTP-Method": "DELETE",
    "X-Method-Override": "DELETE",
}


def npm_document(base, name):
    """A package document of one version, published long ago."""
    return {"name": name, "dist-tags": {"latest": "1.0.0"}, "time": {"1.0.0": "2020-01-01T00:00:00.000Z"},
            "versions": {"1.0.0": {"name": name, "version": "1.0.0",
                                   "dist": {"tarball": f"{base}/{name}/-/{name}-1.0.0.tgz"}}}}


class AnyMethod(Served):
    """Answers every method, a lower-case or unknown one too, with BYTES
    (a GET of an npm document with the document, and any method at /okdoc
    with that document) and records each request as (method, path,
    headers)."""

    def __init__(self):
        super().__init__()
        self.requests = []
        owner = self

        class Handler(QuietHandler):
            def answer(self):
                owner.requests.append((self.command, self.path, dict(self.headers)))
                n = int(self.headers.get("Content-Length") or 0)
                if n:
                    self.rfile.read(n)
                if self.path == "/okpkg" and self.command == "GET":
                    self.reply(200, json.dumps(npm_document(owner.url, "okpkg")).encode(), "application/json")
                elif self.path == "/okdoc":
                    # A static server's answer to any method: the document.
                    self.reply(200, json.dumps(npm_document(owner.url, "okdoc")).encode(), "application/json")
                elif self.path == "/okdocgz":
                    # The same compressed, whatever the client asked for.
                    body = gzip.compress(json.dumps(npm_document(owner.url, "okdocgz")).encode())
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Encoding", "gzip")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                elif self.path == "/okdoc500":
                    self.reply(500, json.dumps(npm_document(owner.url, "okdoc500")).encode(), "application/json")
                elif self.path == "/okver/1.0.0":
                    self.reply(200, json.dumps(npm_document(owner.url, "okver")["versions"]["1.0.0"]).encode(),
                               "application/json")
                else:
                    self.reply(200, BYTES, "application/octet-stream")

            def __getattr__(self, name):
                if name.startswith("do_"):
                    return self.answer
                raise AttributeError(name)

        self.serve(Handler)

    def asked(self, method, path):
        return any(m == method and p == path for m, p, _ in self.requests)


@pytest.fixture
def upstream():
    u = AnyMethod()
    yield u
    u.stop()


ECOSYSTEMS = {"npm": "npm", "pypi": "pypi", "maven": "maven", "oci": "oci", "cargo": "cargo",
              "nuget": "nuget", "rubygems": "rubygems", "vscode": "vscode-extension", "go": "go",
              "conda": "conda", "rpm": "rpm", "terraform": "terraform"}


@pytest.fixture
def guarded(started, upstream, tmp_path):  # noqa: F811
    """harbell with one firewall-enabled registry per ecosystem, each named
    after it and picked by the Host, all on the stand-in upstream."""
    api = free_port()
    regs = "".join(f"    - name: {name}\n      routes:\n        - ecosystems: [{eco}]\n"
                   f"      remotes:\n        - url: {upstream.url}\n      enable_firewall: true\n"
                   for name, eco in ECOSYSTEMS.items())
    # A registry of several ecosystems, typed by what the client says.
    regs += (f"    - name: multi\n      routes:\n        - glob: multi\n          ecosystems: [npm, pypi, maven]\n"
             f"      remotes:\n        - url: {upstream.url}\n      enable_firewall: true\n")
    # One that holds container images beside other ecosystems' packages.
    regs += (f"    - name: ocimulti\n      routes:\n        - glob: ocimulti\n"
             f"          ecosystems: [oci, rubygems, pypi]\n"
             f"      remotes:\n        - url: {upstream.url}\n      enable_firewall: true\n")
    h = started("virtual_registry:\n  registries:\n" + regs + firewall_yaml(tmp_path, api, RULES))
    wait_for(lambda: eval_status(api, "type=npm&name=evil-lib&version=1.0.0&registry=npm") == 403, timeout=30,
             what="the firewall's evaluation API")
    return h


def send(port, host, method, path, headers=None):
    """One request with exactly this method and these headers; (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    body = b"{}" if method in ("POST", "PUT", "PATCH") else None
    conn.request(method, path, body=body, headers=dict(headers or {}, Host=host))
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, data


WRITES = ["POST", "PUT", "DELETE", "PATCH", "OPTIONS"]
# Outside HTTP's standard set, method names being case-sensitive.
OTHER_METHODS = ["PROPFIND", "MKCOL", "get", "Put"]

# (registry, a path of the denied package, the same of an allowed one)
PACKAGE_FILES = [
    ("npm", "/evil-lib/-/evil-lib-1.0.0.tgz", "/okpkg/-/okpkg-1.0.0.tgz"),
    ("pypi", "/packages/evil_pkg-1.0-py3-none-any.whl", "/packages/okpkg-1.0-py3-none-any.whl"),
    ("maven", "/com/evil/bad/1.0/bad-1.0.jar", "/com/acme/good/1.0/good-1.0.jar"),
    ("oci", "/v2/evilimg/manifests/latest", "/v2/okimg/manifests/latest"),
]

# Package documents are judged by their package.
PACKAGE_DOCUMENTS = [
    ("npm", "/evil-lib", "/okpkg"),
    ("npm", "/evil-lib/-rev/1-abc", None),
    ("pypi", "/simple/evil-pkg/", None),
    ("maven", "/com/evil/bad/maven-metadata.xml", "/com/acme/good/maven-metadata.xml"),
    ("oci", "/v2/evilimg/tags/list", None),
]


def written(reg, method, path):
    """What a client gets back from a write the firewall lets through to
    the stand-in: the answer at a package file, and none of it at a
    package document (a server that answers every method with the file
    there would hand over the document unfiltered), but for npm's small
    JSON answers, which its clients read."""
    documents = {allowed for _, _, allowed in PACKAGE_DOCUMENTS} | {"/v2/okimg/manifests/latest"}
    if path in documents and (reg != "npm" or method == "OPTIONS"):
        return b""
    return BYTES


def test_a_write_or_preflight_to_a_package_path_is_judged_as_its_read(guarded, upstream):
    port = guarded.http_port
    # (registry, method, path, status, reaches the upstream)
    cases = []
    for reg, denied, allowed in PACKAGE_FILES + PACKAGE_DOCUMENTS:
        cases.append((reg, "GET", denied, 403, False))
        cases += [(reg, m, denied, 403, False) for m in WRITES]
        cases += [(reg, m, denied, 405, False) for m in OTHER_METHODS]
        if allowed:
            cases += [(reg, m, allowed, 200, True) for m in WRITES]
            cases += [(reg, m, allowed, 405, False) for m in OTHER_METHODS]
    failed = []
    for reg, method, path, status, reaches in cases:
        got, body = send(port, reg, method, path)
        if got != status or upstream.asked(method, path) != reaches or (reaches and body != written(reg, method, path)):
            failed.append((reg, method, path, got, body[:120]))
    assert not failed, "\n".join(map(str, failed))


# Paths no parser can read (a trailing "/", a blank, a dot after the file
# name, a version after "@"): the read is refused, as no rule can be asked
# about them, while a static server answers any method there with the file.
UNREADABLE = [
    ("cargo", "/api/v1/crates/evilcrate/1.0.0/download/"),
    ("cargo", "/api/v1/crates/evilcrate/1.0.0/download%20"),
    ("nuget", "/api/v2/package/Evil.Pkg/1.0.0"),
    ("nuget", "/v3-flatcontainer/evil.pkg/1.0.0/evil.pkg.1.0.0.nupkg/"),
    ("rubygems", "/downloads/evilgem-1.0.0.gem"),
    ("rubygems", "/gems/evilgem-1.0.0.gem."),
    ("vscode", "/extensions/evilpub/evilext/1.0.0/vspackage"),
    ("pypi", "/files/evil-pkg-1.0.tar.gz/"),
    ("pypi", "/packages/evil_pkg-1.0-py3-none-any.whl/"),
    ("maven", "/com/evil/bad/1.0/bad-1.0.jar/"),
    ("maven", "/com/evil/bad/maven-metadata.xml%20"),
    ("npm", "/evil-lib%20/-/evil-lib-1.0.0.tgz"),
    ("npm", "/evil-lib/-/evil-lib-1.0.0.tgz/"),
    ("npm", "/evil-lib@1.0.0"),
    ("oci", "/v2/evil%20img/manifests/latest"),
    ("oci", "/v2/evilimg/manifests/latest/"),
    ("oci", "/v2/evilimg/manifests/latest%20"),
    ("oci", "/v2/_catalog"),
    ("multi", "/com/evil/bad/1.0/bad-1.0.jar/"),
    ("multi", "/evil-lib%20/-/evil-lib-1.0.0.tgz"),
]

# Whatever a client says it is.
AGENTS = [None, "npm/10.0.0 node/v20.0.0", "pip/24.0", "Apache-Maven/3.9.6", "curl/8.0"]


def test_a_write_or_preflight_to_a_path_no_parser_reads_is_refused_as_its_read(guarded, upstream):
    port = guarded.http_port
    failed = []
    for reg, path in UNREADABLE:
        for agent in AGENTS if reg == "multi" else [None]:
            headers = {"User-Agent": agent} if agent else {}
            for method in ["GET"] + WRITES:
                got, body = send(port, reg, method, path, headers)
                if got not in (400, 403) or upstream.asked(method, path):
                    failed.append((reg, agent, method, path, got, body[:120]))
    assert not failed, "\n".join(map(str, failed))


def test_a_write_to_a_path_that_names_no_package_still_passes(guarded, upstream):
    cases = [
        ("npm", "PUT", "/-/user/org.couchdb.user:someone"),
        ("npm", "POST", "/-/v1/login"),
        ("npm", "POST", "/-/npm/v1/security/audits/quick"),
        ("pypi", "POST", "/legacy/"),
        ("cargo", "PUT", "/api/v1/crates/new"),
        ("rubygems", "POST", "/api/v1/gems"),
        ("nuget", "PUT", "/api/v2/package"),
        ("oci", "POST", "/v2/okimg/blobs/uploads/"),
        ("oci", "PATCH", "/v2/okimg/blobs/uploads/0f1e2d3c"),
        ("oci", "PUT", "/v2/okimg/manifests/latest"),
        ("vscode", "POST", "/_apis/public/gallery/publishers/okpub/extensions/okext/1.0.0/stats"),
        ("vscode", "OPTIONS", "/_apis/public/gallery/extensionquery"),
    ]
    for reg, method, path in cases:
        assert send(guarded.http_port, reg, method, path) == (200, written(reg, method, path)), (reg, method, path)
        assert upstream.asked(method, path), (reg, method, path)


def deploy_writes(group, artifact, version):
    """What a Maven deploy writes, in its order: the files, then the
    artifact's metadata, a snapshot version's and a plugin group's, each
    with its checksums."""
    base = "/" + group.replace(".", "/") + "/" + artifact
    sums = ["", ".md5", ".sha1", ".sha256", ".sha512"]
    files = [f"{base}/{version}/{artifact}-{version}.{ext}{s}" for ext in ("jar", "pom") for s in sums]
    metadata = [f"{d}/maven-metadata.xml{s}" for d in (base, f"{base}/{version}-SNAPSHOT",
                                                      "/" + group.replace(".", "/")) for s in sums]
    return files + metadata


def test_a_maven_deploy_writes_an_allowed_artifact_and_not_a_denied_one(guarded, upstream):
    """Maven's metadata names its artifact in the path alone: a deploy's
    writes pass for an allowed artifact and its archive and metadata are
    refused for a denied one."""
    for path in deploy_writes("com.acme", "good", "1.0"):
        assert send(guarded.http_port, "maven", "PUT", path)[0] == 200, path
        assert upstream.asked("PUT", path), path
    # A descriptor passes as its read does: a resolver reads every
    # candidate's. The group's metadata names no artifact of the rules.
    for path in [p for p in deploy_writes("com.evil", "bad", "1.0")[:-5] if ".pom" not in p]:
        assert send(guarded.http_port, "maven", "PUT", path)[0] == 403, path
        assert not upstream.asked("PUT", path), path


def test_the_answer_to_a_write_at_a_package_document_holds_no_document(guarded, upstream):
    """A server that answers a write with the document its path names hands
    over every version and the upstream's links, which the read filters:
    npm's JSON answer is emptied of it, a preflight's answer has no body."""
    for method in WRITES:
        status, body = send(guarded.http_port, "npm", method, "/okdoc")
        assert upstream.asked(method, "/okdoc"), method
        assert status == 200 and b"versions" not in body and upstream.url.encode() not in body, (method, body[:200])
        assert body == (b"" if method == "OPTIONS" else b"{}"), (method, body[:200])
    # A version's document, a document under an error status, and one in a
    # content coding the answer's check cannot read: none of it comes back.
    for path, status_sent, emptied in [("/okver/1.0.0", 200, b"{}"), ("/okdoc500", 500, b"{}"),
                                        ("/okdocgz", 200, b"")]:
        for method in ["POST", "PUT", "DELETE", "PATCH"]:
            status, body = send(guarded.http_port, "npm", method, path, {"Accept-Encoding": "gzip"})
            assert upstream.asked(method, path), (method, path)
            assert (status, body) == (status_sent, emptied), (method, path, status, body[:200])


def test_no_path_or_method_override_reaches_the_upstream(guarded, upstream):
    cases = [
        # A file fetched from the upstream, a document through the
        # firewall's proxy, and a write passed.
        ("npm", "GET", "/okpkg/-/okpkg-1.0.0.tgz"),
        ("npm", "GET", "/okpkg"),
        ("npm", "PUT", "/okpkg"),
        ("maven", "GET", "/com/acme/good/1.0/good-1.0.jar"),
    ]
    for reg, method, path in cases:
        status, _ = send(guarded.http_port, reg, method, path, OVERRIDES)
        assert status == 200, (reg, method, path)
        assert upstream.asked(method, path), (reg, method, path)
    overridden = {k.lower() for k in OVERRIDES}
    leaked = [(m, p, k) for m, p, hs in upstream.requests for k in hs if k.lower() in overridden]
    assert not leaked, leaked


def test_the_standalone_firewall_sends_no_override_upstream(upstream, tmp_path):
    fw = Sentrel(tmp_path, RULES, upstream.url, "npm")
    try:
        for method, path in [("GET", "/okpkg/-/okpkg-1.0.0.tgz"), ("GET", "/okpkg")]:
            status, _ = send(fw.port, "127.0.0.1", method, path, OVERRIDES)
            assert status == 200, (method, path, fw.logs()[-2000:])
            assert upstream.asked(method, path), (method, path)
        overridden = {k.lower() for k in OVERRIDES}
        leaked = [(m, p, k) for m, p, hs in upstream.requests for k in hs if k.lower() in overridden]
        assert not leaked, leaked
    finally:
        fw.stop()


NPM_RULES = """\
id: local
rules:
  - id: no-evil
    action: deny
    match:
      - purl: pkg:npm/evil-lib
"""


@pytest.fixture
def npm_registry(started, tmp_path):  # noqa: F811
    """(verdaccio, npm's environment, publish) with npm pointed at a
    firewall-enabled harbell in front of the verdaccio; publish(name,
    registry) publishes name 1.0.0 through that registry URL."""
    vd = Verdaccio(tmp_path)
    try:
        api = free_port()
        h = started(f"""\
virtual_registry:
  registries:
    - name: npm
      default: true
      routes:
        - ecosystems: [npm]
      remotes:
        - url: {vd.url}
      enable_firewall: true
""" + firewall_yaml(tmp_path, api, NPM_RULES))
        wait_for(lambda: eval_status(api, "type=npm&name=evil-lib&version=1.0.0&registry=npm") == 403, timeout=30,
                 what="the firewall's evaluation API")
        npmrc = tmp_path / "npmrc"
        # npm sends no write without a credential; verdaccio takes anyone's.
        npmrc.write_text(f"//127.0.0.1:{h.http_port}/:_authToken=anyone\n//127.0.0.1:{vd.port}/:_authToken=anyone\n")
        env = dict(os.environ, npm_config_cache=str(tmp_path / "npm-cache"), npm_config_userconfig=str(npmrc),
                   npm_config_registry=h.base + "/", npm_config_update_notifier="false",
                   npm_config_audit="false", npm_config_fund="false")

        def publish(name, registry):
            d = tmp_path / f"{name}-{registry.rsplit(':', 1)[-1]}"
            d.mkdir()
            (d / "package.json").write_text(json.dumps({"name": name, "version": "1.0.0", "license": "MIT"}))
            (d / "index.js").write_text("module.exports = 1;\n")
            return run([tool("npm"), "publish", "--registry", registry + "/"], d, env)

        yield vd, h, env, publish
    finally:
        vd.stop()


def test_npm_publishes_an_allowed_package_and_not_a_denied_one(npm_registry):
    """A real npm publish is a PUT of the package's document: through a
    firewall-enabled registry it is judged by its package."""
    vd, h, _, publish = npm_registry
    ok, evil = publish("okpkg", h.base), publish("evil-lib", h.base)
    assert ok.returncode == 0, ok.stdout + ok.stderr
    assert request(f"{vd.url}/okpkg")[0] == 200
    assert evil.returncode != 0 and "403" in evil.stderr, evil.stdout + evil.stderr
    assert request(f"{vd.url}/evil-lib")[0] == 404


def test_npm_dist_tag_is_judged_by_its_package(npm_registry, tmp_path):
    """npm dist-tag reads a package's tags and then puts or deletes one at
    /-/package/<name>/dist-tags/<tag>: allowed for an allowed package,
    refused for a denied one (published to the verdaccio itself)."""
    vd, h, env, publish = npm_registry
    for name, registry in (("okpkg", h.base), ("evil-lib", vd.url)):
        r = publish(name, registry)
        assert r.returncode == 0, r.stdout + r.stderr

    def dist_tag(*args):
        return run([tool("npm"), "dist-tag", *args, "--registry", h.base + "/"], tmp_path, env)

    def tags(name):
        return json.loads(request(f"{vd.url}/-/package/{name}/dist-tags")[2])

    r = dist_tag("add", "okpkg@1.0.0", "beta")
    assert r.returncode == 0 and "+beta: okpkg@1.0.0" in r.stdout, r.stdout + r.stderr
    assert tags("okpkg").get("beta") == "1.0.0"
    r = dist_tag("ls", "okpkg")
    assert r.returncode == 0 and "beta: 1.0.0" in r.stdout, r.stdout + r.stderr
    r = dist_tag("rm", "okpkg", "beta")
    assert r.returncode == 0 and "-beta: okpkg@1.0.0" in r.stdout, r.stdout + r.stderr
    assert "beta" not in tags("okpkg")

    r = dist_tag("add", "evil-lib@1.0.0", "beta")
    assert r.returncode != 0 and "403" in r.stderr, r.stdout + r.stderr
    assert "beta" not in tags("evil-lib")
    r = dist_tag("rm", "evil-lib", "latest")
    assert r.returncode != 0 and "403" in r.stderr, r.stdout + r.stderr
    assert tags("evil-lib").get("latest") == "1.0.0"
    # Put and deleted directly, without npm's read first.
    for method in ("PUT", "DELETE"):
        status, _ = send(h.http_port, "127.0.0.1", method, "/-/package/evil-lib/dist-tags/latest",
                         {"Authorization": "Bearer anyone", "Content-Type": "application/json"})
        assert status == 403, method
    assert tags("evil-lib").get("latest") == "1.0.0"


# Package documents of a denied package, each with "{}" where a name
# stands, and that name. Every spelling of it below must be refused to a
# write wherever it is refused to a read.
DOCUMENT_TEMPLATES = [
    ("npm", "/{}", "evil-lib"),
    ("npm", "/{}/-rev/1-abc", "evil-lib"),
    ("pypi", "/simple/{}/", "evil-pkg"),
    ("maven", "/com/evil/{}/maven-metadata.xml", "bad"),
    ("maven", "/com/evil/{}/maven-metadata.xml.sha1", "bad"),
    ("maven", "/com/{}/bad/maven-metadata.xml", "evil"),
    ("maven", "/com/evil/bad/{}/maven-metadata.xml", "1.0-SNAPSHOT"),
    ("maven", "/com/evil/bad/{}/maven-metadata.xml.md5", "1.0-SNAPSHOT"),
    ("cargo", "/ev/il/{}", "evilcrate"),
    ("cargo", "/2/{}", "ev"),
    ("nuget", "/v3-flatcontainer/{}/index.json", "evil.pkg"),
    ("nuget", "/v3/registration5-gz-semver2/{}/index.json", "evil.pkg"),
    ("nuget", "/v3/registration5-semver1/{}/1.0.0.json", "evil.pkg"),
    ("rubygems", "/info/{}", "evilgem"),
    ("rubygems", "/quick/Marshal.4.8/{}-1.0.0.gemspec.rz", "evilgem"),
    ("go", "/example.com/{}/@v/list", "evil"),
    ("go", "/example.com/{}/@latest", "evil"),
    ("go", "/example.com/{}/@v/v1.0.0.info", "evil"),
    ("go", "/example.com/{}/@v/v1.0.0.mod", "evil"),
    ("go", "/example.com/{}/@v/v1.0.0.zip", "evil"),
    ("go", "/{}/evil/@v/list", "example.com"),
    ("go", "/{}/evil/@v/v1.0.0.zip", "example.com"),
    ("terraform", "/v1/providers/{}/widget/versions", "evil"),
    ("terraform", "/v1/providers/evil/{}/versions", "widget"),
    ("oci", "/v2/{}/tags/list", "evilimg"),
]

# Documents of a whole repository, every package's entries in one, which
# the firewall filters on their read and no client writes.
REPOSITORY_TEMPLATES = [
    ("cargo", "/{}", "config.json"),
    ("rubygems", "/{}", "specs.4.8.gz"),
    ("rubygems", "/{}", "latest_specs.4.8"),
    ("conda", "/main/noarch/{}", "repodata.json"),
    ("conda", "/main/linux-64/{}", "current_repodata.json"),
    ("conda", "/main/noarch/{}", "repodata_shards.msgpack.zst"),
    ("rpm", "/repodata/{}", "repomd.xml"),
    ("rpm", "/repodata/{}", "primary.xml.gz"),
    ("rpm", "/repodata/{}", "0123abcd-primary.xml.zst"),
]

# Spellings of a name that some server reads as the name itself: trimmed,
# decoded twice, folded in case, its last dot or a port dropped.
SPELLINGS = ["{}", "{}%20", "{}.", "{}%2520", "{}%00", "{}%09", "%20{}", "{}%C2%A0", "{}~", "{}:443"]

# Reads the firewall refuses, whose writes a static server answered.
REFUSED_READS = [
    ("cargo", "/ev/il/EvilCrate"),
    ("cargo", "/3/e/ev%20"),
    ("maven", "/com/evil/bad%20/maven-metadata.xml"),
    ("nuget", "/v3-flatcontainer/evil.pkg%20/index.json"),
    ("go", "/example.com/evil./@v/v1.0.0.zip"),
    ("go", "/example.com/evil%20/@v/v1.0.0.zip"),
    ("go", "/example.com./evil/@v/list"),
    ("go", "/example.com:443/evil/@v/list"),
    ("go", "/example.com./evil/@v/v1.0.0.zip"),
    ("go", "/example.com:443/evil/@v/v1.0.0.zip"),
]


def spellings(name):
    return [s.format(name) for s in SPELLINGS] + [name.upper(), name[:1].upper() + name[1:]]


def refused(status):
    return status in (400, 403)


def read_of(reg, path):
    """The document a write's path is read as: npm's revision path writes
    the package's document, which is never read there."""
    return re.sub(r"/-rev/[^/]+$", "", path) if reg == "npm" else path


def test_a_write_to_a_package_document_is_refused_wherever_its_read_is(guarded, upstream):
    """A sweep: every method on every spelling of a denied package's
    documents and of a repository's, each answer compared with the
    read's."""
    port = guarded.http_port
    documents = {(reg, t.format(s)) for reg, t, name in DOCUMENT_TEMPLATES for s in spellings(name)}
    repository = {(reg, t.format(s)) for reg, t, name in REPOSITORY_TEMPLATES for s in spellings(name)}
    paths = sorted(documents | repository | set(REFUSED_READS))
    reads = {(reg, path): send(port, reg, "GET", read_of(reg, path)) for reg, path in paths}
    assert [(r, p, reads[r, p][0]) for r, p in REFUSED_READS if not refused(reads[r, p][0])] == []
    # The stand-in's bytes as they are, where the firewall filters what it
    # reads: the document went by unjudged. (A Go version list is lines the
    # firewall keeps as they are; Cargo's configuration lists no package,
    # nor does a checksum.)
    unfiltered = [(r, p) for (r, p), (st, body) in reads.items()
                  if r != "go" and (r, p) != ("cargo", "/config.json") and not p.endswith(".md5")
                  and st == 200 and body == BYTES]
    assert unfiltered == []
    passed = []
    for reg, path in paths:
        got = reads[reg, path][0]
        if not refused(got) and (reg, path) not in repository:
            continue
        for method in WRITES:
            status, body = send(port, reg, method, path)
            if status < 400 or upstream.asked(method, path) or BYTES in body:
                passed.append((reg, method, path, got, status, body[:80]))
    assert passed == [], f"{len(passed)} writes passed whose read does not:\n" + "\n".join(map(str, passed))


# (registry, path, User-Agent, served): "{up}" stands for the stand-in's
# host and port. Only a token endpoint goes unjudged on an image registry,
# whatever a /redirectz link or a query says; a version's descriptor and
# its sidecars are judged as the version; a Go module path ending in a
# major version no module can have names no module.
JUDGED_AS_WHAT_THEY_ARE = [
    ("oci", "/redirectz/http/{up}/downloads/evilgem-1.0.0.gem", None, False),
    ("oci", "/redirectz;ptype=oci/http/{up}/pypi/evil-pkg/json", None, False),
    ("oci", "/redirectz;ptype=oci/http/{up}/v3-flatcontainer/evil.pkg/1.0.0/evil.pkg.1.0.0.nupkg", None, False),
    ("oci", "/downloads/evilgem-1.0.0.gem?x=/token", None, False),
    ("oci", "/redirectz;ptype=oci/http/{up}/downloads/evilgem-1.0.0.gem?scope=/token", None, False),
    ("oci", "/redirectz;ptype=oci/http/{up}/token?service=up&scope=repository:okimg:pull", None, True),
    ("oci", "/token?service=up&scope=repository:okimg:pull", None, True),
    ("ocimulti", "/redirectz;ptype=oci/http/{up}/downloads/evilgem-1.0.0.gem", None, False),
    ("ocimulti", "/redirectz/http/{up}/downloads/evilgem-1.0.0.gem", "docker/24.0", False),
    ("ocimulti", "/redirectz;ptype=oci/http/{up}/pypi/evil-pkg/json", None, False),
    ("ocimulti", "/redirectz;ptype=oci/http/{up}/token?service=up&scope=repository:okimg:pull", None, True),
    ("maven", "/com/evil/bad/1.0/bad-1.0.pom", None, False),
    ("maven", "/com/evil/bad/1.0/bad-1.0.pom.sha1", None, False),
    ("maven", "/com/evil/bad/1.0/bad-1.0.pom.md5", None, False),
    ("maven", "/com/evil/bad/1.0/bad-1.0.pom.sha256", None, False),
    ("maven", "/com/evil/bad/1.0/bad-1.0.pom.sha512", None, False),
    ("maven", "/com/evil/bad/1.0/bad-1.0.pom.asc", None, False),
    ("maven", "/com/evil/bad/1.0/bad-1.0.jar%3B.pom", None, False),
    ("maven", "/com/evil/bad/1.0/bad-1.0.jar%23.pom", None, False),
    ("maven", "/com/evil/bad/1.0/bad-1.0.jar%3F.pom", None, False),
    ("maven", "/com/evil/bad/1.0/bad-1.0.jar%00.pom", None, False),
    ("maven", "/com/acme/good/1.0/good-1.0.pom", None, True),
    ("maven", "/com/acme/good/1.0/good-1.0.pom.sha1", None, True),
    ("go", "/example.com/evil/v1/@v/v1.0.0.zip", None, False),
    ("go", "/example.com/evil/v0/@v/v0.1.0.zip", None, False),
    ("go", "/example.com/evil/v02/@v/v2.0.0.zip", None, False),
    ("go", "/example.com/evil/v1/@v/list", None, False),
    ("go", "/example.com/okmod/v2/@v/v2.0.0.zip", None, True),
]


def test_a_request_is_judged_as_what_it_is_not_as_its_path_passes(guarded, upstream):
    port = guarded.http_port
    up = upstream.url.split("://", 1)[1]
    failed = []
    for reg, path, agent, served in JUDGED_AS_WHAT_THEY_ARE:
        path = path.replace("{up}", up)
        got, body = send(port, reg, "GET", path, {"User-Agent": agent} if agent else {})
        if (got == 200 and body == BYTES) != served or (not served and not refused(got)):
            failed.append((reg, path, agent, got, body[:120]))
    assert not failed, "\n".join(map(str, failed))

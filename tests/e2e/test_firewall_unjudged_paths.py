"""Paths on a firewall-enabled registry that no parser can judge, asked for
through harbell's own listener while the substitute engine runs the
generated programs: what a real client needs that is neither a package
document nor a package file goes on, anything else is refused before the
upstream is asked, and a file's checksum or sidecar is judged as the file
is. The upstream reads paths as servers that decode escaped slashes and
merge runs of slashes do."""

import hashlib
import http.client
import json
import os
import urllib.parse

import pytest

from conftest import free_port
from engine_run_peers import QuietHandler, Served, registry_yaml
from sentrel_peers import run, tool
from test_eco_npm_cargo_gem import build_gem
from test_engine_runs import started  # noqa: F401
from test_firewall_bypass import firewall_mode, firewall_yaml
from test_service import wait_for

BLOB = "sha256:" + "ab" * 32

RULES = """\
id: local
rules:
  - id: no-evil-lib
    action: deny
    match: [{type: npm, name: evil-lib}]
  - id: no-evil
    action: deny
    match:
      - purl: pkg:maven/com.acme/evil
      - purl: pkg:gem/evil
      - purl: pkg:golang/example.com/evil
      - purl: pkg:cargo/evil
      - purl: pkg:gem/mygem@2.0.0
  - id: no-lib-13
    action: deny
    match: [{purl: pkg:maven/com.acme/lib@1.3}]
  - id: no-hbdemo-2
    action: deny
    match: [{type: pypi, name: hbdemo, version: "vers:pypi/2.0"}]
  - id: no-evil-elsewhere
    action: deny
    match:
      - purl: pkg:nuget/evil
      - purl: pkg:conda/main/evilpkg
      - purl: pkg:rpm/evil
      - purl: pkg:vscode-extension/acme/evil
      - purl: pkg:hex/evil
      - purl: pkg:hex/mixed@1.1.0
      - {type: oci, namespace: acme, name: evil}
"""


def metadata(versions):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata><groupId>com.acme</groupId><artifactId>lib</artifactId>"
            f"<versioning><latest>{versions[-1]}</latest><release>{versions[-1]}</release><versions>"
            + "".join(f"<version>{v}</version>" for v in versions)
            + "</versions><lastUpdated>20240101000000</lastUpdated></versioning></metadata>\n").encode()


MAVEN_METADATA = metadata(["1.1", "1.3"])

# A package a rule denies, refused by the firewall in the ecosystem's own
# form of error.
DENIED = "denied"

# Per ecosystem: the upstream's files, and (path, status) as a client of
# this cache gets them; a refused path never reaches the upstream.
ECOSYSTEMS = {
    "npm": ({
        "/-/ping": b"{}",
        "/-/v1/search": b'{"objects":[]}',
        "/-/npm/v1/keys": b'{"keys":[]}',
        "/-/package/evil-lib/dist-tags": b'{"latest":"1.1.0"}',
        "/-/all": b"{}",
        "/evil-lib/-/evil-lib.tgz": b"evil tarball",
        "/evil-lib/-/evil-lib-1.1.0.tgz": b"evil tarball",
        "/tiny-lib/-/tiny-lib-1.0.0.tgz": b"tiny tarball",
        # An upstream that reads names in any letter case.
        "/EVIL-LIB/-/EVIL-LIB-1.1.0.tgz": b"evil tarball",
        # Names no package can hold, which such an upstream may fold too.
        "/%E2%84%AAvil-lib/-/%E2%84%AAvil-lib-1.1.0.tgz": b"evil tarball",
        "/evil%252Dlib/-/evil%252Dlib-1.1.0.tgz": b"evil tarball",
        "/evil-lib/-rev/1": b'{"name":"evil-lib"}',
        "/-/npm/v1/security/advisories/bulk": b"{}",
        # A registry serves a version's document with a slash after it too.
        "/evil-lib/1.1.0/": b'{"name":"evil-lib","version":"1.1.0"}',
        "/evil-lib/latest/": b'{"name":"evil-lib","version":"1.1.0"}',
        "/evil-lib/1.1.0/x": b'{"name":"evil-lib","version":"1.1.0"}',
    }, [
        ("/-/ping", 200),
        ("/-/v1/search?text=lib", 200),
        # The keys npm checks registry signatures with.
        ("/-/npm/v1/keys", 200),
        ("/-/npm/v1/security/advisories/bulk", 200),
        ("/EVIL-LIB/-/EVIL-LIB-1.1.0.tgz", DENIED),
        ("/%E2%84%AAvil-lib/-/%E2%84%AAvil-lib-1.1.0.tgz", 403),
        ("/evil%252Dlib/-/evil%252Dlib-1.1.0.tgz", 403),
        ("/evil-lib/-rev/1", 403),
        ("/-/package/evil-lib/dist-tags", 403),
        ("/-/all", 403),
        ("/evil-lib/-/evil-lib.tgz", 403),
        ("/evil-lib/-/evil-lib-1.1.0.tgz", 403),
        ("/tiny-lib/-/tiny-lib-1.0.0.tgz", 200),
        ("/evil-lib/1.1.0/", DENIED),
        ("/evil-lib/latest/", DENIED),
        # Fetched through the firewall, which reads no document in it.
        ("/evil-lib/1.1.0/x", 403),
    ]),
    "pypi": ({
        "/simple": b"index",
        "/pypi/hbdemo/json": b'{"releases":{"2.0":[]}}',
        "/files/hbdemo-1.0-py3-none-any.whl.metadata": b"Metadata-Version: 2.1\nName: hbdemo\nVersion: 1.0\n",
        "/files/hbdemo-2.0-py3-none-any.whl.metadata": b"Metadata-Version: 2.1\nName: hbdemo\nVersion: 2.0\n",
        "/files/hbdemo-2.0.exe": b"installer",
        "/simple/hbdemo/index.htm": b'<a href="../../files/hbdemo-2.0-py3-none-any.whl">hbdemo-2.0</a>',
        "/simple/hbdemo/2.0/": b'<a href="../../../files/hbdemo-2.0-py3-none-any.whl">hbdemo-2.0</a>',
    }, [
        ("/simple", 200),
        ("/pypi/hbdemo/json", 403),
        ("/files/hbdemo-1.0-py3-none-any.whl.metadata", 200),
        ("/files/hbdemo-2.0-py3-none-any.whl.metadata", 403),
        ("/files/hbdemo-2.0.exe", 403),
        # Fetched through the firewall, which reads no project page in them.
        ("/simple/hbdemo/index.htm", 403),
        ("/simple/hbdemo/2.0/", 403),
    ]),
    "maven": ({
        "/archetype-catalog.xml": b"<archetype-catalog/>",
        "/com/acme/lib/": b"<html>1.1/ 1.3/</html>",
        "/com/acme/lib/maven-metadata.xml": MAVEN_METADATA,
        "/com/acme/lib/maven-metadata.xml.sha1": hashlib.sha1(MAVEN_METADATA).hexdigest().encode(),
        "/com/acme/lib/maven-metadata.xml.md5": hashlib.md5(MAVEN_METADATA).hexdigest().encode(),
        "/com/acme/lib/1.1/lib-1.1.pom": b"<project/>",
        "/com/acme/lib/1.1/lib-1.1.pom.sha1": hashlib.sha1(b"<project/>").hexdigest().encode(),
        "/com/acme/lib/1.1/lib-1.1.jar.sha1": b"1" * 40,
        "/com/acme/lib/1.3/lib-1.3.jar.sha1": b"3" * 40,
        "/com/acme/evil/1.0/evil-1.0.jar": b"evil jar",
        "/com/acme/evil/1.0/evil-1.0.jar.sha1": b"e" * 40,
        "/com/acme/evil/1.0/evil-1.0.tar.gz": b"evil archive",
        "/com/acme/evil/1.0/evil-1.0.module": b"{}",
        "/com/acme/evil/1.0/other.bin": b"evil",
    }, [
        ("/archetype-catalog.xml", 200),
        ("/com/acme/lib/", 403),
        ("/com/acme/lib/1.1/lib-1.1.pom", 200),
        ("/com/acme/lib/1.1/lib-1.1.pom.sha1", 200),
        ("/com/acme/lib/1.1/lib-1.1.jar.sha1", 200),
        ("/com/acme/lib/1.3/lib-1.3.jar.sha1", 403),
        ("/com/acme/evil/1.0/evil-1.0.jar", 403),
        ("/com/acme/evil/1.0/evil-1.0.jar.sha1", 403),
        ("/com/acme/evil/1.0/evil-1.0.tar.gz", 403),
        ("/com/acme/evil/1.0/evil-1.0.module", 403),
        ("/com/acme/evil/1.0/other.bin", 403),
        # Escaped slashes making a run of slashes read as one slash.
        ("/com%2f%2facme/evil/1.0/evil-1.0.jar", 403),
        ("/com/acme%2F/evil/1.0/evil-1.0.jar", 403),
        ("/com%2F%2Facme/lib/1.1/lib-1.1.jar.sha1", 200),
    ]),
    "rubygems": ({
        "/": b"",
        "/versions": b"created_at: 2024-01-01T00:00:00Z\n---\n",
        "/api/v1/dependencies": b"",
        "/api/v1/gems/evil.json": b'{"version":"1.0.0"}',
        "/gems/EVIL-1.0.0.gem": b"evil gem",
    }, [
        ("/", 200),
        ("/gems/EVIL-1.0.0.gem", DENIED),
        ("/versions", 200),
        ("/api/v1/dependencies?gems=evil", 200),
        ("/api/v1/gems/evil.json", 403),
    ]),
    "go": ({
        "/sumdb/sum.golang.org/lookup/example.com/evil@v1.0.0": b"1\nexample.com/evil v1.0.0 h1:x=\n",
        "/example.com/evil/@v/": b"v1.0.0\n",
        "/example.com/evil/@v/v1.0.0.zip": b"evil zip",
    }, [
        ("/sumdb/sum.golang.org/lookup/example.com/evil@v1.0.0", 200),
        ("/example.com/evil/@v/", 403),
        ("/example.com/evil/@v/v1.0.0.zip", 403),
    ]),
    "cargo": ({
        "/config.json": b'{"api":"http://127.0.0.1:1"}',
        "/api/v1/crates": b'{"crates":[]}',
        "/api/v1/crates/evil/1.0.0/download": b"evil crate",
    }, [
        ("/config.json", 200),
        ("/api/v1/crates?q=evil", 200),
        ("/api/v1/crates/evil/1.0.0/download", 403),
    ]),
    "oci": ({
        "/v2/": b"{}",
        "/v2/_catalog": b'{"repositories":["acme/app"]}',
        f"/v2/acme/app/blobs/{BLOB}": b"layer",
        f"/v2/acme/evil/blobs/{BLOB}": b"layer",
        "/token": b'{"token":"t"}',
        "/v2/token": b'{"token":"t2"}',
        "/v2/acme/evil/manifests/latest": b"{}",
        "/v2/acme/evil/manifests/token": b"{}",
        "/v2/acme/evil/manifests/auth": b"{}",
        "/v2/acme/evil/manifests/oauth": b"{}",
        "/v2/ACME/evil/manifests/latest": b"{}",
    }, [
        ("/v2/", 200),
        ("/v2/_catalog", 403),
        (f"/v2/acme/app/blobs/{BLOB}", 200),
        # A layer of an image its repository's rule denies.
        (f"/v2/acme/evil/blobs/{BLOB}", DENIED),
        ("/token?scope=repository:acme/app:pull", 200),
        ("/v2/token?scope=repository:acme/app:pull", 200),
        # A tag, or a query, that reads like a token endpoint still names a
        # manifest: judged, never fetched unjudged as a token.
        ("/v2/acme/evil/manifests/latest", DENIED),
        ("/v2/acme/evil/manifests/token", DENIED),
        ("/v2/acme/evil/manifests/auth", DENIED),
        ("/v2/acme/evil/manifests/oauth", DENIED),
        ("/v2/acme/evil/manifests/latest?x=/token", DENIED),
        # Escapes the upstream decodes before it routes: the same manifest.
        ("/v2%2facme/evil/manifests/token", DENIED),
        ("/v2%2Facme/evil/manifests/latest", DENIED),
        ("/v2/acme%2fevil/manifests/latest", DENIED),
        ("/%762/acme/evil/manifests/token", DENIED),
        # Repository names are lower case: another spelling is the same
        # repository to an upstream that folds case.
        ("/v2/ACME/evil/manifests/latest", DENIED),
    ]),
    "nuget": ({
        "/v3/vulnerabilities/vulnerability.base.json": b"[]",
        "/v3-flatcontainer/good/1.0.0/good.nuspec": b"<package/>",
        "/v3-flatcontainer/evil/1.0.0/evil.nuspec": b"<package/>",
        "/evil.nuspec": b"<package/>",
        "/v3-flatcontainer/evil/1.0.0/evil.1.0.0.snupkg": b"evil symbols",
        "/api/v2/package/evil/1.0.0": b"evil package",
        "/v3/catalog0/page1.json": b"{}",
    }, [
        ("/v3/vulnerabilities/vulnerability.base.json", 200),
        ("/v3-flatcontainer/good/1.0.0/good.nuspec", 200),
        ("/v3-flatcontainer/evil/1.0.0/evil.nuspec", 403),
        ("/V3-FLATCONTAINER/EVIL/1.0.0/EVIL.NUSPEC", 403),
        ("/evil.nuspec", 403),
        ("/v3-flatcontainer/evil/1.0.0/evil.1.0.0.snupkg", 403),
        ("/api/v2/package/evil/1.0.0", 403),
        ("/v3/catalog0/page1.json", 403),
    ]),
    "conda": ({
        "/main/notices.json": b"{}",
        "/main/channeldata.json": b'{"packages":{"evilpkg":{"version":"1.0"}}}',
        "/main/noarch/goodpkg-1.0-0.conda": b"good",
        "/main/noarch/evilpkg-1.0-0.conda": b"evil",
        "/main/noarch/evilpkg.conda": b"evil",
        "/main/noarch/evilpkg-1.0-py3-none-any.whl": b"evil",
        "/main/noarch/EvilPkg-1.0-0.conda": b"evil",
    }, [
        ("/main/notices.json", 200),
        ("/main/noarch/EvilPkg-1.0-0.conda", DENIED),
        ("/main/channeldata.json", 403),
        ("/main/noarch/goodpkg-1.0-0.conda", 200),
        ("/main/noarch/evilpkg-1.0-0.conda", 403),
        ("/main/noarch/evilpkg.conda", 403),
        ("/main/noarch/evilpkg-1.0-py3-none-any.whl", 403),
    ]),
    "rpm": ({
        "/el/repodata/" + "a" * 64 + "-filelists.xml.gz": b"file lists",
        "/el/repodata/repomd.xml.asc": b"signature",
        "/RPM-GPG-KEY-acme": b"key",
        "/el/Packages/evil-1.0-1.noarch.rpm": b"evil rpm",
        "/el/Packages/evil.rpm": b"evil rpm",
        "/el/Packages/evil-1.0-1.noarch.drpm": b"evil delta",
        "/el/images/boot.iso": b"image",
    }, [
        ("/el/repodata/" + "a" * 64 + "-filelists.xml.gz", 200),
        ("/el/repodata/repomd.xml.asc", 200),
        ("/RPM-GPG-KEY-acme", 200),
        ("/el/Packages/evil-1.0-1.noarch.rpm", 403),
        ("/el/Packages/evil.rpm", 403),
        ("/el/Packages/evil-1.0-1.noarch.drpm", 403),
        ("/el/images/boot.iso", 403),
    ]),
    "terraform": ({
        "/.well-known/terraform.json": b'{"providers.v1":"/v1/providers/"}',
        "/v1/modules/acme/net/aws/versions": b'{"modules":[]}',
        "/files/SHA256SUMS": b"0" * 64 + b"  terraform-provider-evil_1.0.0_linux_amd64.zip\n",
        "/v1/providers/acme/evil/": b"{}",
    }, [
        ("/.well-known/terraform.json", 200),
        ("/v1/modules/acme/net/aws/versions", 403),
        ("/files/SHA256SUMS", 403),
        ("/v1/providers/acme/evil/", 403),
    ]),
    "vscode-extension": ({
        "/_apis/public/gallery/publisher/acme/extension/tool/1.0.0/assetbyname/"
        "Microsoft.VisualStudio.Services.Icons.Default": b"icon",
        "/_apis/public/gallery/extensions/acme/evil": b"{}",
        "/_apis/public/gallery/publisher/acme/extension/evil/1.0.0/assetbyname/"
        "Microsoft.VisualStudio.Services.VSIXPackage": b"evil vsix",
    }, [
        ("/_apis/public/gallery/publisher/acme/extension/tool/1.0.0/assetbyname/"
         "Microsoft.VisualStudio.Services.Icons.Default", 200),
        ("/_apis/public/gallery/extensions/acme/evil", 403),
        # Judged as the package in any letter case: refused in the
        # ecosystem's own words.
        ("/_apis/public/gallery/publisher/acme/extension/evil/1.0.0/assetbyname/"
         "microsoft.visualstudio.services.vsixpackage", DENIED),
        ("/_apis/public/gallery/publisher/acme/extension/evil/1.0.0/assetbyname/"
         "Microsoft.VisualStudio.Services.VSIXPackage", DENIED),
    ]),
    "hex": ({
        "/names": b"names",
        "/versions": b"versions",
        "/public_key": b"key",
        "/packages/good": b"good document",
        "/packages/evil": b"evil document",
        "/packages/mixed": b"mixed document",
        "/tarballs/good-1.0.0.tar": b"good tarball",
        "/tarballs/mixed-1.0.0.tar": b"mixed 1.0.0",
        "/tarballs/mixed-1.1.0.tar": b"mixed 1.1.0",
        "/tarballs/evil-1.0.0.tar": b"evil tarball",
        "/repos/acme/tarballs/good-1.0.0.tar": b"good tarball",
        "/docs/evil-1.0.0.tar.gz": b"evil docs",
    }, [
        ("/names", 200),
        ("/versions", 200),
        ("/public_key", 200),
        ("/packages/good", 200),
        # A signed document, judged by its name: a denied version of an
        # allowed package is refused at its tarball.
        ("/packages/mixed", 200),
        ("/packages/evil", DENIED),
        ("/tarballs/good-1.0.0.tar", 200),
        ("/tarballs/mixed-1.0.0.tar", 200),
        ("/tarballs/mixed-1.1.0.tar", DENIED),
        ("/tarballs/evil-1.0.0.tar", DENIED),
        ("/repos/acme/tarballs/good-1.0.0.tar", 200),
        # Escaped letters are read as the upstream decodes them.
        ("/tarballs/mixed-1.1.0%2Etar", DENIED),
        ("/tarballs/mixed%2D1.1.0.tar", DENIED),
        ("/tarballs/%6Dixed-1.1.0.tar", DENIED),
        # Spelled so that no parser reads it, served all the same by an
        # upstream that ignores letter case.
        ("/TARBALLS/mixed-1.1.0.tar", 403),
        ("/tarballs/MIXED-1.1.0.tar", 403),
        ("/docs/evil-1.0.0.tar.gz", 403),
    ]),
    # Types whose packages the firewall judges none of: nothing of theirs
    # can be shown to pass its rules.
    "deb": ({
        "/debian/dists/stable/InRelease": b"release",
        "/debian/pool/main/e/evil/evil_1.0_all.deb": b"evil deb",
    }, [
        ("/debian/dists/stable/InRelease", 403),
        ("/debian/pool/main/e/evil/evil_1.0_all.deb", 403),
    ]),
    "helm": ({
        "/index.yaml": b"entries: {}\n",
        "/charts/evil-1.0.0.tgz": b"evil chart",
    }, [
        ("/index.yaml", 403),
        ("/charts/evil-1.0.0.tgz", 403),
    ]),
    "huggingface": ({
        "/acme/model/resolve/main/config.json": b"{}",
        "/api/models/acme/model": b"{}",
    }, [
        ("/acme/model/resolve/main/config.json", 403),
        ("/api/models/acme/model", 403),
    ]),
}


def upstream_path(path):
    """The file the upstream serves for a path."""
    path = urllib.parse.unquote(path.split("?")[0])
    while "//" in path:
        path = path.replace("//", "/")
    return path


class Upstream(Served):
    """A repository on loopback serving a fixed set of files. It reads a
    path as many servers do, escaped slashes decoded and runs of slashes
    merged, and records every path it is asked."""

    def __init__(self, files):
        super().__init__()
        self.files = files
        self.asked = []
        owner = self

        class Handler(QuietHandler):
            def do_GET(self):
                owner.asked.append(self.path)
                path = upstream_path(self.path)
                body = owner.files.get(path)
                status = 200 if body is not None else 404
                body = body if body is not None else b"not found\n"
                ctype = "application/octet-stream"
                if path.endswith(".xml"):
                    ctype = "application/xml"
                elif path.startswith("/simple/"):
                    ctype = "text/html"
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            do_HEAD = do_GET

        self.serve(Handler)


@pytest.fixture
def upstream():
    made = []

    def make(files):
        u = Upstream(files)
        made.append(u)
        return u

    yield make
    for u in made:
        u.stop()


def get(port, path, method="GET"):
    """(status, headers, body) of one request with no client headers."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request(method, path)
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, r.headers, body


def guarded(started, tmp_path, ecosystem, url):
    api = free_port()
    h = started(registry_yaml((ecosystem, f"        - ecosystems: [{ecosystem}]\n", url,
                               "      enable_firewall: true\n      default: true\n"))
                + firewall_yaml(tmp_path, api, rules=RULES))
    wait_for(lambda: firewall_mode(api) == 403, timeout=30, what="the firewall's evaluation API")
    return h


def assert_refusal(headers, body, where):
    # Every refusal reads the same: one JSON type and the firewall's words.
    assert headers.get_all("Content-Type") == ["application/json"], (where, headers.items(), body[:200])
    assert "blocked by firewall" in json.loads(body)["error"].lower(), (where, body)


@pytest.mark.parametrize("ecosystem", sorted(ECOSYSTEMS))
def test_only_paths_a_client_needs_pass_unjudged(started, upstream, tmp_path, ecosystem):
    files, cases = ECOSYSTEMS[ecosystem]
    up = upstream(files)
    h = guarded(started, tmp_path, ecosystem, up.url)
    for path, status in cases:
        asked = len(up.asked)
        got, headers, body = get(h.http_port, path)
        if status == DENIED:
            assert got == 403 and b"blocked by firewall" in body.lower(), (path, got, body[:200])
            assert up.asked[asked:] == [], (path, up.asked[asked:])
            continue
        assert got == status, (path, got, body[:200])
        if status == 403:
            # Refused before the upstream is asked.
            assert up.asked[asked:] == [], (path, up.asked[asked:])
            assert_refusal(headers, body, path)
        else:
            assert body == files[upstream_path(path)], (path, body[:200])


def test_a_maven_metadata_checksum_matches_the_document_served(started, upstream, tmp_path):
    files, _ = ECOSYSTEMS["maven"]
    up = upstream(files)
    h = guarded(started, tmp_path, "maven", up.url)
    status, _, served = get(h.http_port, "/com/acme/lib/maven-metadata.xml")
    assert status == 200, served
    assert b"<version>1.1</version>" in served and b"1.3" not in served, served
    for ext, algo in (("sha1", hashlib.sha1), ("md5", hashlib.md5)):
        status, _, body = get(h.http_port, f"/com/acme/lib/maven-metadata.xml.{ext}")
        assert status == 200, (ext, body)
        assert body.decode().split()[0] == algo(served).hexdigest(), (ext, body)


def test_gem_resolves_to_an_allowed_version_from_the_full_index(started, upstream, tmp_path):
    # An upstream with only the full index (no compact index, HEAD / fails):
    # the newest version is denied, so a plain install takes the one before.
    repo = tmp_path / "gem-repo"
    (repo / "gems").mkdir(parents=True)
    env = dict(os.environ, HOME=str(tmp_path), SOURCE_DATE_EPOCH="1700000000")
    for version in ("1.0.0", "2.0.0"):
        (repo / "gems" / f"mygem-{version}.gem").write_bytes(build_gem(tmp_path, "mygem", version))
    r = run([tool("gem"), "generate_index", "--directory", repo], cwd=tmp_path, env=env)
    assert r.returncode == 0, r.stderr
    up = upstream({"/" + f.relative_to(repo).as_posix(): f.read_bytes() for f in repo.rglob("*") if f.is_file()})
    h = guarded(started, tmp_path, "rubygems", up.url)
    dest = tmp_path / "installed"
    r = run([tool("gem"), "install", "mygem", "--clear-sources", "--source", h.base + "/", "--install-dir", dest,
             "--no-document"], cwd=tmp_path, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (dest / "gems" / "mygem-1.0.0" / "lib" / "mygem.rb").exists(), r.stdout
    assert "/specs.4.8.gz" in up.asked, up.asked
    assert not any("mygem-2.0.0" in p for p in up.asked), up.asked


# (ecosystem, a path no parser can judge, what the upstream serves there)
UNJUDGED = [
    ("deb", "/debian/pool/main/e/evil/evil_1.0_all.deb", b"evil deb"),
    ("nuget", "/api/v2/package/evil/1.0.0", b"evil package"),
    ("terraform", "/files/SHA256SUMS", b"0" * 64 + b"  terraform-provider-evil_1.0.0_linux_amd64.zip\n"),
    # Read by harbell's parser as the package's document, and fetched
    # through the firewall, whose handler reads no document in it.
    ("npm", "/evil-lib/1.1.0/x", b'{"name":"evil-lib","version":"1.1.0"}'),
]


@pytest.mark.parametrize("mode", ["normal", "report"])
@pytest.mark.parametrize("ecosystem,path,served", UNJUDGED, ids=[c[0] for c in UNJUDGED])
def test_what_no_parser_can_judge_is_refused_or_passed_in_report_mode_and_recorded(started, upstream, tmp_path, mode,
                                                                                    ecosystem, path, served):
    up = upstream({upstream_path(path): served})
    api = free_port()
    audit = tmp_path / "audit.log"
    report = mode == "report"
    h = started(registry_yaml((ecosystem, f"        - ecosystems: [{ecosystem}]\n", up.url,
                               "      enable_firewall: true\n      default: true\n"))
                + firewall_yaml(tmp_path, api, rules=RULES) + f"  mode: {mode}\n  audit_log_output: {audit}\n")
    # In report mode the denied package is let through by the evaluation API.
    wait_for(lambda: firewall_mode(api) == (200 if report else 403), timeout=30,
             what="the firewall's evaluation API")
    status, _, body = get(h.http_port, path)
    if report:
        assert (status, body) == (200, served), (status, body[:200])
    else:
        assert status == 403 and served not in body, (status, body[:200])

    # Either way the firewall's audit has it: harbell keeps none of its own.
    def recorded():
        entries = [json.loads(line) for line in audit.read_text().splitlines()] if audit.exists() else []
        return [e for e in entries if e.get("block_reason") in ("unreadable_request", "unrecognised_request")]
    wait_for(lambda: len(recorded()) == 1, timeout=10, what="the audit entry")
    e = recorded()[0]
    assert (e["action"], e["enforced_action"], e["outcome"], e["mode"], e["registry"]) == (
        "deny", "allow" if report else "deny", "served" if report else "blocked", mode, ecosystem), e


def test_a_project_page_under_its_file_name_is_filtered(started, upstream, tmp_path):
    # A static mirror keeps the page as index.html in the project's folder
    # and serves it under that name too: the page a client reads there
    # lists no denied version.
    anchors = "".join(f'<a href="../../files/hbdemo-{v}-py3-none-any.whl">hbdemo-{v}-py3-none-any.whl</a>'
                      for v in ("1.0", "2.0"))
    page = f"<!DOCTYPE html><html><body>{anchors}</body></html>\n".encode()
    up = upstream({"/simple/hbdemo/": page, "/simple/hbdemo/index.html": page})
    h = guarded(started, tmp_path, "pypi", up.url)
    for path in ("/simple/hbdemo/", "/simple/hbdemo/index.html"):
        status, _, body = get(h.http_port, path)
        assert status == 200, (path, status, body[:200])
        assert b"hbdemo-1.0-py3-none-any.whl" in body and b"hbdemo-2.0" not in body, (path, body)

"""Paths on a route of the standalone firewall `sentrel` that guards one
ecosystem (it forces it), asked for as an outside client would against a
local upstream that records what it is asked: what the ecosystem's clients
need that names no package goes on, a package file is judged, and any other
path is refused before the upstream is asked and recorded in the audit log
as a request the firewall could not identify. In report mode such a path is
recorded and passed. A version that two handlers read on a route that forces
no ecosystem is held by the quarantine of the one not chosen."""

import json
import time

import pytest

from sentrel_peers import Files, Sentrel, get, rfc3339, started  # noqa: F401 (fixture)

RULES = """id: paths
rules:
  - id: deny-evil
    priority: 5
    action: deny
    match:
      - purl: pkg:hex/evil
      - purl: pkg:nuget/evil
      - purl: pkg:conda/main/evilpkg
      - purl: pkg:rpm/evil
      - purl: pkg:cargo/evil
      - purl: pkg:gem/evil
      - purl: pkg:golang/example.com/evil
      - purl: pkg:oci/acme/evil
      - purl: pkg:maven/com.acme/evil
      - purl: pkg:pypi/evilpy
      - purl: pkg:vscode-extension/acme/evil
      - purl: pkg:npm/evil-lib
"""

# What a case expects: the upstream's bytes (200), a refusal by a rule, or
# a refusal of a path the handler cannot identify; neither refusal reaches
# the upstream.
SERVED, DENIED, UNKNOWN = 200, "denied", "unknown"

BLOB = "sha256:" + "ab" * 32

# Per ecosystem (as a route forces it): the upstream's files, and each path
# with what a client gets.
ECOSYSTEMS = {
    "npm": ({
        "/-/ping": b"{}",
        "/-/npm/v1/security/advisories/bulk": b"{}",
        "/tiny-lib/-/tiny-lib-1.0.0.tgz": b"tiny tarball",
        # An upstream that reads names in any letter case.
        "/EVIL-LIB/-/EVIL-LIB-1.1.0.tgz": b"evil tarball",
        "/-/package/evil-lib/dist-tags": b'{"latest":"1.1.0"}',
        "/evil-lib/-rev/1": b'{"name":"evil-lib"}',
        "/-/all": b"{}",
        "/evil-lib/1.1.0/x": b"{}",
        # A registry serves a version's document with a slash after it too.
        "/evil-lib/1.1.0/": b'{"name":"evil-lib","version":"1.1.0"}',
        "/evil-lib/latest/": b'{"name":"evil-lib","version":"1.1.0"}',
    }, [
        ("/-/ping", SERVED),
        # What a client already has, answered with advisories only.
        ("/-/npm/v1/security/advisories/bulk", SERVED),
        ("/tiny-lib/-/tiny-lib-1.0.0.tgz", SERVED),
        ("/EVIL-LIB/-/EVIL-LIB-1.1.0.tgz", DENIED),
        ("/Evil-Lib/-/Evil-Lib-1.1.0.tgz", DENIED),
        # The version each tag names, the document's revision, every
        # package: none read as a document the firewall judges.
        ("/-/package/evil-lib/dist-tags", UNKNOWN),
        ("/evil-lib/-rev/1", UNKNOWN),
        ("/-/all", UNKNOWN),
        ("/evil-lib/1.1.0/x", UNKNOWN),
        ("/evil-lib/1.1.0/", DENIED),
        ("/evil-lib/latest/", DENIED),
    ]),
    "hex": ({
        "/names": b"names",
        "/versions": b"versions",
        "/public_key": b"key",
        "/repos/acme/names": b"acme names",
        "/tarballs/good-1.0.0.tar": b"good tarball",
        "/tarballs/evil-1.0.0.tar": b"evil tarball",
        "/docs/evil-1.0.0.tar.gz": b"evil docs",
        "/docs/good-1.0.0.tar.gz": b"good docs",
        "/installs/hex-1.x.csv": b"installs",
        "/TARBALLS/evil-1.0.0.tar": b"evil tarball",
        "/": b"root",
    }, [
        ("/names", SERVED),
        ("/versions", SERVED),
        ("/public_key", SERVED),
        ("/repos/acme/names", SERVED),
        ("/tarballs/good-1.0.0.tar", SERVED),
        ("/tarballs/evil-1.0.0.tar", DENIED),
        ("/docs/evil-1.0.0.tar.gz", UNKNOWN),
        ("/docs/good-1.0.0.tar.gz", UNKNOWN),
        ("/installs/hex-1.x.csv", UNKNOWN),
        ("/TARBALLS/evil-1.0.0.tar", UNKNOWN),
        ("/", UNKNOWN),
    ]),
    "nuget": ({
        "/v3/vulnerabilities/vulnerability.base.json": b"[]",
        "/v3-flatcontainer/good/1.0.0/good.1.0.0.nupkg": b"good package",
        "/v3-flatcontainer/evil/1.0.0/evil.1.0.0.nupkg": b"evil package",
        "/api/v2/package/evil/1.0.0": b"evil package",
        "/v3/catalog0/page1.json": b"{}",
        "/evil.nuspec": b"<package/>",
    }, [
        ("/v3/vulnerabilities/vulnerability.base.json", SERVED),
        ("/v3-flatcontainer/good/1.0.0/good.1.0.0.nupkg", SERVED),
        ("/v3-flatcontainer/evil/1.0.0/evil.1.0.0.nupkg", DENIED),
        ("/api/v2/package/evil/1.0.0", DENIED),
        ("/v3/catalog0/page1.json", UNKNOWN),
        ("/evil.nuspec", UNKNOWN),
    ]),
    "conda": ({
        "/main/notices.json": b"{}",
        "/main/channeldata.json": b'{"packages":{"evilpkg":{"version":"1.0"}}}',
        "/main/noarch/goodpkg-1.0-0.conda": b"good",
        "/main/noarch/evilpkg-1.0-0.conda": b"evil",
        "/main/noarch/evilpkg.conda": b"evil",
        "/main/noarch/evilpkg-1.0-py3-none-any.whl": b"evil",
    }, [
        ("/main/notices.json", SERVED),
        ("/main/noarch/goodpkg-1.0-0.conda", SERVED),
        ("/main/noarch/evilpkg-1.0-0.conda", DENIED),
        ("/main/noarch/EvilPkg-1.0-0.conda", DENIED),
        ("/main/channeldata.json", UNKNOWN),
        ("/main/noarch/evilpkg.conda", UNKNOWN),
        ("/main/noarch/evilpkg-1.0-py3-none-any.whl", UNKNOWN),
    ]),
    "rpm": ({
        "/el/repodata/" + "a" * 64 + "-filelists.xml.gz": b"file lists",
        "/el/repodata/repomd.xml.asc": b"signature",
        "/RPM-GPG-KEY-acme": b"key",
        "/el/Packages/good-1.0-1.noarch.rpm": b"good rpm",
        "/el/Packages/evil-1.0-1.noarch.rpm": b"evil rpm",
        "/el/Packages/evil.rpm": b"evil rpm",
        "/el/repodata/evil.rpm": b"evil rpm",
        "/el/Packages/evil-1.0-1.noarch.drpm": b"evil delta",
        "/el/images/boot.iso": b"image",
    }, [
        ("/el/repodata/" + "a" * 64 + "-filelists.xml.gz", SERVED),
        ("/el/repodata/repomd.xml.asc", SERVED),
        ("/RPM-GPG-KEY-acme", SERVED),
        ("/el/Packages/good-1.0-1.noarch.rpm", SERVED),
        ("/el/Packages/evil-1.0-1.noarch.rpm", DENIED),
        ("/el/Packages/evil.rpm", UNKNOWN),
        ("/el/repodata/evil.rpm", UNKNOWN),
        ("/el/Packages/evil-1.0-1.noarch.drpm", UNKNOWN),
        ("/el/images/boot.iso", UNKNOWN),
    ]),
    "cargo": ({
        "/api/v1/crates": b'{"crates":[]}',
        "/api/v1/crates/good/1.0.0/download": b"good crate",
        "/api/v1/crates/evil/1.0.0/download": b"evil crate",
        "/api/v1/crates/evil": b'{"versions":[]}',
        "/me": b"me",
    }, [
        ("/api/v1/crates?q=evil", SERVED),
        ("/api/v1/crates/good/1.0.0/download", SERVED),
        ("/api/v1/crates/evil/1.0.0/download", DENIED),
        ("/api/v1/crates/evil", UNKNOWN),
        ("/me", UNKNOWN),
    ]),
    "gem": ({
        "/": b"",
        "/versions": b"created_at: 2024-01-01T00:00:00Z\n---\n",
        "/names": b"---\n",
        "/api/v1/dependencies": b"",
        "/gems/good-1.0.0.gem": b"good gem",
        "/gems/evil-1.0.0.gem": b"evil gem",
        "/api/v1/gems/evil.json": b'{"version":"1.0.0"}',
        "/downloads/evil-1.0.0.gem": b"evil gem",
    }, [
        ("/", SERVED),
        ("/versions", SERVED),
        ("/names", SERVED),
        ("/api/v1/dependencies", SERVED),
        ("/gems/good-1.0.0.gem", SERVED),
        ("/gems/evil-1.0.0.gem", DENIED),
        ("/gems/EVIL-1.0.0.gem", DENIED),
        ("/api/v1/gems/evil.json", UNKNOWN),
        ("/downloads/evil-1.0.0.gem", UNKNOWN),
    ]),
    "golang": ({
        "/sumdb/sum.golang.org/lookup/example.com/evil@v1.0.0": b"1\nexample.com/evil v1.0.0 h1:x=\n",
        "/example.com/good/@v/v1.0.0.zip": b"good zip",
        "/example.com/evil/@v/v1.0.0.zip": b"evil zip",
        "/example.com/evil/@v/": b"v1.0.0\n",
    }, [
        ("/sumdb/sum.golang.org/lookup/example.com/evil@v1.0.0", SERVED),
        ("/example.com/good/@v/v1.0.0.zip", SERVED),
        ("/example.com/evil/@v/v1.0.0.zip", DENIED),
        ("/example.com/evil/@v/", UNKNOWN),
    ]),
    "oci": ({
        "/v2/": b"{}",
        "/token": b'{"token":"t"}',
        f"/v2/acme/app/blobs/{BLOB}": b"layer",
        "/v2/_catalog": b'{"repositories":["acme/app"]}',
        "/v2/token": b'{"token":"t"}',
        "/v2/acme/evil/manifests/token": b"{}",
        "/v2/acme/evil/manifests/latest": b"{}",
    }, [
        ("/v2/", SERVED),
        ("/token?scope=repository:acme/app:pull", SERVED),
        (f"/v2/acme/app/blobs/{BLOB}", SERVED),
        ("/v2/_catalog", UNKNOWN),
        ("/v2/token", UNKNOWN),
        # Escapes the upstream decodes before it routes: the same manifest.
        ("/v2%2facme/evil/manifests/token", DENIED),
        ("/v2%2Facme/evil/manifests/latest", DENIED),
        ("/v2/acme%2fevil/manifests/latest", DENIED),
        ("/%762/acme/evil/manifests/token", DENIED),
        # Repository names are lower case: any other spelling is the same
        # repository to an upstream that folds case.
        ("/v2/ACME/evil/manifests/latest", DENIED),
        ("/v2/Acme/Evil/manifests/latest", DENIED),
    ]),
    "terraform": ({
        "/v1/modules/acme/net/aws/versions": b'{"modules":[]}',
        "/files/SHA256SUMS": b"0" * 64 + b"  terraform-provider-evil_1.0.0_linux_amd64.zip\n",
        "/v1/providers/acme/evil/": b"{}",
    }, [
        ("/v1/modules/acme/net/aws/versions", UNKNOWN),
        ("/files/SHA256SUMS", UNKNOWN),
        ("/v1/providers/acme/evil/", UNKNOWN),
    ]),
    "vscode-extension": ({
        "/_apis/public/gallery/extensions/acme/evil": b"{}",
        "/_apis/public/gallery/publisher/acme": b"{}",
    }, [
        ("/_apis/public/gallery/publisher/acme/extension/evil/1.0.0/assetbyname/"
         "Microsoft.VisualStudio.Services.VSIXPackage", DENIED),
        ("/_apis/public/gallery/extensions/acme/evil", UNKNOWN),
        ("/_apis/public/gallery/publisher/acme", UNKNOWN),
    ]),
    "maven": ({
        "/archetype-catalog.xml": b"<archetype-catalog/>",
        "/.meta/prefixes.txt": b"/com/acme\n",
        "/com/acme/lib/1.1/lib-1.1.pom": b"<project/>",
        "/com/acme/lib/1.1/lib-1.1.pom.sha1": b"1" * 40,
        "/com/acme/lib/1.1/lib-1.1.jar": b"lib jar",
        "/com/acme/evil/1.0/evil-1.0.jar": b"evil jar",
        "/com/acme/lib/": b"<html>1.1/</html>",
    }, [
        ("/archetype-catalog.xml", SERVED),
        ("/.meta/prefixes.txt", SERVED),
        ("/com/acme/lib/1.1/lib-1.1.pom", SERVED),
        ("/com/acme/lib/1.1/lib-1.1.pom.sha1", SERVED),
        ("/com/acme/lib/1.1/lib-1.1.jar", SERVED),
        ("/com/acme/evil/1.0/evil-1.0.jar", DENIED),
        ("/com/acme/lib/", UNKNOWN),
    ]),
    "pypi": ({
        "/files/goodpy-1.0-py3-none-any.whl": b"good wheel",
        "/files/evilpy-1.0-py3-none-any.whl": b"evil wheel",
        "/pypi/evilpy/json": b'{"releases":{"1.0":[]}}',
    }, [
        ("/files/goodpy-1.0-py3-none-any.whl", SERVED),
        # A file only its name says anything about is judged as that file.
        ("/files/evilpy-1.0-py3-none-any.whl", DENIED),
        ("/pypi/evilpy/json", UNKNOWN),
    ]),
}


def count_unknown(cases):
    return sum(1 for _, expect in cases if expect == UNKNOWN)


def wait_for_entries(fw, block_reason, count, timeout=30.0):
    """The audit entries with that block reason once there are count of
    them (the entry of a refusal is written before its answer, but the test
    does not rely on when the file shows it)."""
    deadline = time.monotonic() + timeout
    while True:
        entries = [e for e in fw.audit_entries() if e.get("block_reason") == block_reason]
        if len(entries) >= count or time.monotonic() > deadline:
            return entries
        time.sleep(0.05)


@pytest.mark.parametrize("method", ["GET", "HEAD"])
@pytest.mark.parametrize("ecosystem", sorted(ECOSYSTEMS))
def test_a_path_the_handler_cannot_identify_never_reaches_the_upstream(tmp_path, started, ecosystem, method):
    # A HEAD gets the verdict a GET gets; with no body to tell the two
    # refusals apart, the audit entries count those of unknown paths.
    files, cases = ECOSYSTEMS[ecosystem]
    up = Files()
    started.append(up)
    for path, body in files.items():
        up.put(path, body, "application/octet-stream")
    fw = Sentrel(tmp_path, RULES, up.url + "/", ecosystem)
    started.append(fw)
    for path, expect in cases:
        asked = len(up.asked)
        status, _, body = get(fw.url + path, method=method)
        if expect == SERVED:
            want = files[path.split("?")[0]] if method == "GET" else b""
            assert (status, body) == (200, want), (path, status, body[:200])
            continue
        assert status == 403, (path, expect, status, body[:200])
        assert up.paths()[asked:] == [], (path, up.paths()[asked:])
        if method == "HEAD":
            continue
        if expect == UNKNOWN:
            assert b"cannot identify" in body, (path, body[:200])
        else:
            assert b"cannot identify" not in body, (path, body[:200])
    want = count_unknown(cases)
    entries = wait_for_entries(fw, "unrecognised_request", want)
    assert len(entries) == want, entries
    for e in entries:
        assert (e["kind"], e["action"], e["enforced_action"], e["outcome"], e["registry"], e["http_status"]) == (
            "request", "deny", "deny", "blocked", f"{ecosystem}-local", 403), e


# (ecosystem, a path its handler cannot identify, what the upstream serves)
IN_REPORT_MODE = [
    ("hex", "/docs/evil-1.0.0.tar.gz", b"evil docs"),
    ("nuget", "/v3/catalog0/page1.json", b"{}"),
    ("terraform", "/files/SHA256SUMS", b"0" * 64 + b"  terraform-provider-evil_1.0.0_linux_amd64.zip\n"),
]


@pytest.mark.parametrize("ecosystem,path,served", IN_REPORT_MODE, ids=[c[0] for c in IN_REPORT_MODE])
def test_report_mode_records_and_passes_a_path_the_handler_cannot_identify(tmp_path, started, ecosystem, path,
                                                                           served):
    up = Files()
    started.append(up)
    up.put(path, served, "application/octet-stream")
    fw = Sentrel(tmp_path, RULES, up.url + "/", ecosystem, extra="mode: report\n")
    started.append(fw)
    status, _, body = get(fw.url + path)
    assert (status, body) == (200, served), (status, body[:200])
    entries = wait_for_entries(fw, "unrecognised_request", 1)
    assert len(entries) == 1, fw.audit_entries()
    e = entries[0]
    assert (e["kind"], e["action"], e["enforced_action"], e["outcome"], e["mode"], e["registry"]) == (
        "request", "deny", "allow", "served", "report", f"{ecosystem}-local"), e


def test_a_header_that_picks_another_handler_does_not_escape_a_quarantine(tmp_path, started):
    # A NuGet download path is read by the Maven handler too (as group
    # v3-flatcontainer, artifact acme.lib), and a Maven client's header
    # picks Maven's judgement, which has no window for it; NuGet's
    # quarantine still holds a version its registration dates a day ago.
    up = Files()
    started.append(up)
    for v in ("1.0.0", "1.2.0"):
        up.put(f"/v3-flatcontainer/acme.lib/{v}/acme.lib.{v}.nupkg", f"package {v}".encode(),
               "application/octet-stream")
    registration = Files()
    started.append(registration)
    registration.put("/reg/acme.lib/index.json", json.dumps({"items": [{"items": [
        {"catalogEntry": {"version": "1.0.0", "published": rfc3339(400)}},
        {"catalogEntry": {"version": "1.2.0", "published": rfc3339(1)}}]}]}), "application/json")
    rules = RULES + """  - id: hold-lib
    priority: 10
    action: allow
    quarantine_days: 7
    match:
      - purl: pkg:nuget/acme.lib
"""
    fw = Sentrel(tmp_path, rules, registries=f"  - name: mixed\n    remote_url: {up.url}\n    routes:\n"
                                            "      - host: 127.0.0.1\n",
                 extra=f"nuget:\n  registration_url: {registration.url}/reg/\n")
    started.append(fw)
    maven = {"User-Agent": "Apache-Maven/3.9.6 (Java 17.0.9; Linux 6.1.0)"}
    status, _, body = get(f"{fw.url}/v3-flatcontainer/acme.lib/1.0.0/acme.lib.1.0.0.nupkg", maven)
    assert (status, body) == (200, b"package 1.0.0"), (status, body[:200])
    status, _, body = get(f"{fw.url}/v3-flatcontainer/acme.lib/1.2.0/acme.lib.1.2.0.nupkg", maven)
    assert status == 403 and b"package 1.2.0" not in body, (status, body[:200])
    assert not any(p.endswith("acme.lib.1.2.0.nupkg") for p in up.paths()), up.paths()
    assert "/reg/acme.lib/index.json" in registration.paths(), registration.paths()

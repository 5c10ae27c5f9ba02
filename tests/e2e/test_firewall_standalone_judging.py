"""What the standalone firewall `sentrel` judges a request by, tried as an
outside client would against upstreams on loopback: on a route that forces
no ecosystem a header never picks a handler that lets a denied file through;
a Terraform provider's release files are judged as the provider version
they belong to, and a link the firewall signed for one of them admits no
other; and in report mode the evaluation API records and passes what it
cannot read, while enforcing it refuses it."""

import json
import urllib.parse

import pytest

from sentrel_peers import Files, Sentrel, get, started  # noqa: F401 (fixture)
from test_sentrel_standalone import Verdaccio, npm

RULES = """id: judging
rules:
  - id: deny-evil
    priority: 5
    action: deny
    match:
      - purl: pkg:npm/evil-lib@1.1.0
      - purl: pkg:terraform/evil/widget
      - purl: pkg:terraform/acme/widget@2.0.0
"""

# What clients of other ecosystems (or none) send.
CLIENTS = [
    {},
    {"User-Agent": "npm/10.8.2 node/v20.11.0 linux x64 workspaces/false"},
    {"User-Agent": "pip/24.0 {\"ci\":null}"},
    {"User-Agent": "cargo/1.80.0 (051478957 2024-07-21)"},
    {"User-Agent": "Ruby, RubyGems/3.4.20 x86_64-linux Ruby/3.1.2"},
    {"User-Agent": "Terraform/1.9.8"},
    {"Accept": "application/vnd.oci.image.manifest.v1+json"},
    {"Accept": "application/vnd.pypi.simple.v1+json"},
    {"X-Market-Client-Id": "VSCode 1.90.0"},
]


def open_route(remote):
    """One registry on the loopback host whose route forces no ecosystem;
    its links name the route's host and the listener's port."""
    return f"  - name: mixed\n    remote_url: {remote}\n    routes:\n      - host: 127.0.0.1\n"


def npm_doc(name, version, up):
    return {"name": name, "version": version,
            "dist": {"tarball": f"{up.url}/{name}/-/{name}-{version}.tgz", "shasum": "0" * 40}}


def test_no_header_picks_a_handler_that_lets_a_denied_file_through(tmp_path, started):
    up = Files()
    started.append(up)
    denied = b"denied tarball bytes"
    up.put("/evil-lib/-/evil-lib-1.1.0.tgz", denied, "application/octet-stream")
    up.put("/evil-lib", json.dumps({"name": "evil-lib", "dist-tags": {"latest": "1.1.0"},
                                    "versions": {v: npm_doc("evil-lib", v, up) for v in ("1.0.0", "1.1.0")}}),
           "application/json")
    fw = Sentrel(tmp_path, RULES, registries=open_route(up.url))
    started.append(fw)

    for headers in CLIENTS:
        status, _, body = get(fw.url + "/evil-lib/-/evil-lib-1.1.0.tgz", headers=headers)
        assert status == 403 and denied not in body, (headers, status, body)
        # The document is read as npm's whoever asks: the denied latest is
        # gone, and no link leads to the upstream.
        status, _, body = get(fw.url + "/evil-lib", headers=headers)
        assert status == 200, (headers, status, body)
        doc = json.loads(body)
        assert doc["dist-tags"]["latest"] == "1.0.0", (headers, doc)
        assert up.url.encode() not in body, headers
    assert "/evil-lib/-/evil-lib-1.1.0.tgz" not in up.paths()


def test_npm_installs_through_a_route_that_forces_no_ecosystem(tmp_path, started):
    vd = Verdaccio(tmp_path)
    started.append(vd)
    for version in ("1.0.0", "1.1.0"):
        vd.publish(tmp_path, "evil-lib", version)
    fw = Sentrel(tmp_path, RULES, registries=open_route(vd.url))
    started.append(fw)
    project = tmp_path / "project"
    project.mkdir()
    (project / "package.json").write_text(json.dumps({"name": "consumer", "version": "0.0.0", "private": True}))

    r = npm(tmp_path, ["install", "evil-lib", "--registry", fw.url + "/"], cwd=project)
    assert r.returncode == 0, r.stdout + r.stderr + fw.logs()
    installed = json.loads((project / "node_modules" / "evil-lib" / "package.json").read_text())
    assert installed["version"] == "1.0.0"
    r = npm(tmp_path, ["install", "evil-lib@1.1.0", "--registry", fw.url + "/"], cwd=project)
    assert r.returncode != 0
    assert "ETARGET" in r.stderr or "E403" in r.stderr, r.stderr


# ---------------------------------------------------------------- Terraform

def release(ns, version):
    """Where the upstream keeps a provider version's release files: one
    folder per namespace, as a registry's own storage may."""
    return f"/files/{ns}/widget/{version}/terraform-provider-widget_{version}_"


def terraform_registry(up):
    for ns, version in (("acme", "1.0.0"), ("evil", "1.0.0"), ("acme", "2.0.0")):
        files = release(ns, version)
        up.put(f"/v1/providers/{ns}/widget/{version}/download/linux/amd64", json.dumps({
            "os": "linux", "arch": "amd64", "filename": f"terraform-provider-widget_{version}_linux_amd64.zip",
            "download_url": f"{up.url}{files}linux_amd64.zip",
            "shasums_url": f"{up.url}{files}SHA256SUMS",
            "shasums_signature_url": f"{up.url}{files}SHA256SUMS.sig",
        }), "application/json")
        for suffix in ("linux_amd64.zip", "darwin_arm64.zip", "SHA256SUMS", "SHA256SUMS.sig"):
            up.put(files + suffix, f"{ns} {version} {suffix}".encode(), "application/octet-stream")


def test_terraform_release_files_are_judged_and_a_signed_link_admits_only_its_file(tmp_path, started):
    up = Files()
    started.append(up)
    terraform_registry(up)
    fw = Sentrel(tmp_path, RULES, up.url + "/", "terraform")
    started.append(fw)

    status, _, body = get(fw.url + "/v1/providers/acme/widget/1.0.0/download/linux/amd64")
    assert status == 200, body
    desc = json.loads(body)
    links = {}
    for key, suffix in (("download_url", "linux_amd64.zip"), ("shasums_url", "SHA256SUMS"),
                        ("shasums_signature_url", "SHA256SUMS.sig")):
        u = urllib.parse.urlsplit(desc[key])
        assert f"{u.scheme}://{u.netloc}" == fw.url and u.path == release("acme", "1.0.0") + suffix, desc[key]
        query = urllib.parse.parse_qs(u.query)
        assert query["namespace"] == ["acme"] and ";sig=" in query["fwsig"][0], desc[key]
        status, _, body = get(desc[key])
        assert (status, body) == (200, f"acme 1.0.0 {suffix}".encode()), (key, body)
        links[suffix] = u.query

    asked = len(up.asked)
    zip_query = links["linux_amd64.zip"]
    cases = [
        # (path and query, why it must not be served)
        (release("evil", "1.0.0") + "linux_amd64.zip?" + zip_query, "another namespace's archive, acme's link"),
        (release("evil", "1.0.0") + "SHA256SUMS?" + links["SHA256SUMS"], "another namespace's checksums"),
        (release("evil", "1.0.0") + "SHA256SUMS.sig?" + links["SHA256SUMS.sig"], "another namespace's signature"),
        (release("acme", "1.0.0") + "darwin_arm64.zip?" + zip_query, "another platform's archive"),
        (release("evil", "1.0.0") + "linux_amd64.zip", "no link at all"),
        (release("evil", "1.0.0") + "SHA256SUMS", "checksums without a link"),
        (release("evil", "1.0.0") + "linux_amd64.zip?namespace=evil", "the denied provider by its namespace"),
        (release("acme", "2.0.0") + "SHA256SUMS?namespace=acme", "a denied version's checksums"),
        (release("acme", "2.0.0") + "SHA256SUMS.sig?namespace=acme", "a denied version's signature"),
    ]
    for target, why in cases:
        status, _, body = get(fw.url + target)
        assert status == 403 and b" 1.0.0 " not in body and b" 2.0.0 " not in body, (why, status, body)
    assert up.asked[asked:] == []


# ---------------------------------------------------------------- evaluation API

@pytest.mark.parametrize("mode", ["normal", "report"])
def test_evaluation_api_refuses_an_unreadable_request_unless_reporting(tmp_path, mode):
    fw = Sentrel(tmp_path, RULES, extra=f"mode: {mode}\n", registries=open_route("http://127.0.0.1:1"))
    try:
        api = f"http://127.0.0.1:{fw.api_port}/api/eval"
        status, _, body = get(api + "?purl=npm/evil-lib&registry=mixed")
        if mode == "normal":
            assert status == 400, body
            assert body.startswith(b"Invalid purl parameter: "), body
        else:
            assert status == 200, body
            answer = json.loads(body)
            assert answer["action"] == "allow", answer
            assert answer["reason"].startswith("request could not be evaluated: Invalid purl parameter"), answer
            entries = [e for e in fw.audit_entries() if e.get("block_reason") == "unreadable_request"]
            assert len(entries) == 1, fw.audit_entries()
            e = entries[0]
            assert (e["kind"], e["action"], e["enforced_action"], e["outcome"], e["mode"]) == (
                "eval", "deny", "allow", "served", "report"), e
        # A readable request is decided as ever.
        status, _, _ = get(api + "?purl=pkg:npm/evil-lib@1.1.0")
        assert status == (403 if mode == "normal" else 200)
    finally:
        fw.stop()


def test_a_request_no_ecosystem_can_be_told_for_is_refused_and_recorded(tmp_path, started):
    # Read as a listing by both NuGet and a Terraform network mirror, and
    # refused by neither: with no header nothing says which it is.
    up = Files()
    started.append(up)
    path = "/registry.terraform.io/acme/widget/index.json"
    up.put(path, b'{"versions":{"1.0.0":{}}}', "application/json")
    fw = Sentrel(tmp_path, RULES, registries=open_route(up.url))
    started.append(fw)
    status, _, body = get(fw.url + path)
    assert status == 403 and b"1.0.0" not in body, (status, body)
    assert path not in up.paths()
    entries = [e for e in fw.audit_entries() if e.get("block_reason") == "unrecognised_request"]
    assert len(entries) == 1, fw.audit_entries()
    e = entries[0]
    assert (e["kind"], e["action"], e["enforced_action"], e["outcome"], e["registry"], e["http_status"]) == (
        "request", "deny", "deny", "blocked", "mixed", 403), e


GO_RULES = RULES + """  - id: deny-go-evil
    priority: 5
    action: deny
    match:
      - purl: pkg:golang/example.com/evil
"""


def test_a_path_behind_a_repository_managers_api_prefix_is_its_types(tmp_path, started):
    """A repository manager's API prefix ("/artifactory/api/pypi/<repo>/")
    says which ecosystem the path behind it belongs to: one that ecosystem's
    handler cannot identify is refused, however another ecosystem would read
    it, while its own paths are judged as on a route that forces it."""
    up = Files()
    started.append(up)
    evil = b"EVIL-BYTES"
    refused = [f"{prefix}/example.com/evil/@v/{file}"
               for prefix in ("/artifactory/api/pypi/r", "/api/pypi/r", "/artifactory/api/npm/r",
                              "/artifactory/api/cargo/r")
               for file in ("v1.0.0.zip", "v1.0.0.mod", "list")]
    refused += ["/artifactory/api/go/r/example.com/evil/@v/v1.0.0.zip",
                "/artifactory/api/go/r/example.com/evil/@v/v1.0.0.mod"]
    # The module's version list, read by its own ecosystem: no version left.
    listing = "/artifactory/api/go/r/example.com/evil/@v/list"
    up.put(listing, b"v1.0.0\n", "text/plain")
    served = ["/artifactory/api/go/r/example.com/good/@v/v1.0.0.zip",
              "/artifactory/api/npm/r/evil-lib/-/evil-lib-1.0.0.tgz",
              "/artifactory/api/pypi/r/packages/fine-1.0.tar.gz"]
    for path in refused + served:
        up.put(path, evil if path in refused else b"fine", "application/octet-stream")
    fw = Sentrel(tmp_path, GO_RULES, registries=open_route(up.url))
    started.append(fw)
    for path in refused:
        status, _, body = get(fw.url + path)
        assert status == 403 and evil not in body, (path, status, body)
    assert [p for p in up.paths() if p in refused] == []
    for path in served:
        assert get(fw.url + path)[::2] == (200, b"fine"), path
    status, _, body = get(fw.url + listing)
    assert status == 200 and b"v1.0.0" not in body, (status, body)


OTHER_RULES = GO_RULES + """  - id: deny-evil-elsewhere
    priority: 5
    action: deny
    match:
      - purl: pkg:nuget/evil
      - purl: pkg:rpm/evil
      - purl: pkg:maven/com.acme/evil
      - {type: oci, namespace: acme, name: evil}
"""

GO_ZIP = "example.com/evil/@v/v1.0.0.zip"

# Paths behind the API prefix of an ecosystem whose handler finds its paths
# behind any prefix (NuGet, RPM), reads none there (OCI: only "/v2/..."), or
# would read a group from the prefix's segments (Maven): each is that
# ecosystem's, however another ecosystem's handler would read it.
API_PREFIX_REFUSED = [
    f"/artifactory/api/nuget/r/{GO_ZIP}",
    f"/api/nuget/r/{GO_ZIP}",
    f"/artifactory/API/NuGet/r/{GO_ZIP}",
    f"/artifactory/api/nu%67et/r/{GO_ZIP}",
    "/artifactory/api/nuget/r/flatcontainer/evil/1.0.0/evil.1.0.0.nupkg",
    f"/artifactory/api/docker/r/{GO_ZIP}",
    "/artifactory/api/docker/r/v2/acme/evil/manifests/1.0",
    "/artifactory/api/docker/r/v2/acme/good/manifests/1.0",
    f"/artifactory/api/yum/r/{GO_ZIP}",
    "/artifactory/api/yum/r/el/Packages/evil-1.0-1.x86_64.rpm",
    f"/api/rpm/r/{GO_ZIP}",
    "/artifactory/api/maven/r/com/acme/evil/1.0/evil-1.0.jar",
    "/artifactory/api/maven/r/com/acme/good/1.0/good-1.0.jar",
    f"/artifactory/api/maven/r/{GO_ZIP}",
]
API_PREFIX_SERVED = [
    "/artifactory/api/nuget/r/flatcontainer/good/1.0.0/good.1.0.0.nupkg",
    "/artifactory/api/yum/r/el/Packages/good-1.0-1.x86_64.rpm",
]


def test_paths_behind_other_ecosystems_api_prefixes_are_theirs(tmp_path, started):
    up = Files()
    started.append(up)
    evil = b"EVIL-BYTES"
    for path in API_PREFIX_REFUSED + API_PREFIX_SERVED:
        up.put(urllib.parse.unquote(path), evil if path in API_PREFIX_REFUSED else b"fine", "application/octet-stream")
    fw = Sentrel(tmp_path, OTHER_RULES, registries=open_route(up.url))
    started.append(fw)
    for path in API_PREFIX_REFUSED:
        status, _, body = get(fw.url + path)
        assert status == 403 and evil not in body, (path, status, body)
    asked = set(up.paths())
    assert [p for p in API_PREFIX_REFUSED if p in asked] == [], asked
    for path in API_PREFIX_SERVED:
        assert get(fw.url + path)[::2] == (200, b"fine"), path


PREFIX_RULES = RULES + """  - id: deny-evil-behind-prefixes
    priority: 5
    action: deny
    match:
      - purl: pkg:npm/evil-lib
      - purl: pkg:pypi/evil-pkg
      - {type: maven, namespace: "*", name: "evil*"}
      - {type: vscode-extension, namespace: "*", name: "evil*"}
"""

VSIX = "Microsoft.VisualStudio.Services.VSIXPackage"

# On a route that forces no ecosystem the handler a request goes to judges it
# as it will read it: a repository manager's prefix it moves out of the path
# first must not leave the package behind it unjudged because another
# reading of the whole path (Maven's group "repository.r") picked the
# handler; a reading by an ecosystem whose grammar the path does not fit
# (Maven's of a gallery asset) never decides; and a file in a version's
# folder that is not named for that version is no file of it.
PREFIX_REFUSED = [
    "/repository/npm-proxy/evil-lib/-/evil-lib-1.0.0.tgz",
    "/repository/r/evil-lib/-/evil-lib-2.0.0.tgz",
    "/nexus/repository/r/evil-lib/-/evil-lib-1.0.0.tgz",
    "/repository/r/pypi/evil-pkg/json",
    "/pypi/evil-pkg/json",
    "/pypi/evil-pkg/1.0.0/json",
    "/repository/r/evil-pkg/1.0.0/evil-pkg-1.0.0.tar.gz",
    f"/api/vscode/r/_apis/public/gallery/publisher/evilpub/evilext/1.0.0/assetbyname/{VSIX}",
    f"/_apis/public/gallery/publisher/evilpub/evilext/1.0.0/assetbyname/{VSIX}",
    "/com/acme/evil-core/1.0.0/evil-core-1.0.0.jar/.pom",
    "/com/acme/evil-core/1.0.0/other-1.0.0.jar",
]
PREFIX_SERVED = [
    "/repository/r/good-lib/-/good-lib-1.0.0.tgz",
    "/com/acme/good-core/1.0.0/good-core-1.0.0.jar",
    "/com/acme/good-core/1.0.0/good-core-1.0.0-sources.jar",
]


def test_the_reading_that_picks_a_handler_is_the_one_it_judges(tmp_path, started):
    up = Files()
    started.append(up)
    evil = b"EVIL-BYTES"
    for path in PREFIX_REFUSED + PREFIX_SERVED:
        up.put(path, evil if path in PREFIX_REFUSED else b"fine", "application/octet-stream")
    fw = Sentrel(tmp_path, PREFIX_RULES, registries=open_route(up.url))
    started.append(fw)
    passed = []
    for path in PREFIX_REFUSED:
        status, _, body = get(fw.url + path)
        if status != 403 or evil in body:
            passed.append((path, status, body))
    assert passed == []
    asked = set(up.paths())
    assert [p for p in PREFIX_REFUSED if p in asked] == [], asked
    refused = [(path, got) for path in PREFIX_SERVED if (got := get(fw.url + path)[::2]) != (200, b"fine")]
    assert refused == []


def test_a_file_not_named_for_its_version_is_refused_where_maven_is_forced(tmp_path, started):
    up = Files()
    started.append(up)
    evil = b"EVIL-BYTES"
    refused = [p for p in PREFIX_REFUSED if p.startswith("/com/")] + ["/com/acme/good-core/1.0.0/other-1.0.0.jar"]
    served = [p for p in PREFIX_SERVED if p.startswith("/com/")]
    for path in refused + served:
        up.put(path, evil if path in refused else b"fine", "application/octet-stream")
    fw = Sentrel(tmp_path, PREFIX_RULES, up.url + "/", "maven")
    started.append(fw)
    passed = [(path, got) for path in refused if (got := get(fw.url + path)[::2])[0] != 403 or evil in got[1]]
    assert passed == []
    assert [p for p in up.paths() if p in refused] == []
    assert [(path, got) for path in served if (got := get(fw.url + path)[::2]) != (200, b"fine")] == []

"""Firewall verdicts that must hold the same in both deployments: harbell's
own listener with the embedded firewall while the substitute engine runs
the generated programs, and the standalone firewall `sentrel`, each in
front of a static upstream on loopback, with the real client where one is
installed (skopeo, pip, gem, npm). In every case the denied bytes never
reach the client and, where the request names a denied file, the upstream
is never asked for it."""

import hashlib
import http.client
import json
import os
import re
import sys
import time
import urllib.parse

import pytest

from conftest import free_port, json_lines
from engine_run_peers import QuietHandler, Served, npm_tarball, wait_http
from sentrel_peers import Files, Sentrel, rfc3339, run, tool, wheel, wheel_name
from sentrel_peers import started as sentrels  # noqa: F401 (fixture)
from test_eco_npm_cargo_gem import build_gem
from test_engine_runs import started  # noqa: F401 (fixture: harbell running its programs)

# The media type each project's page is served with (casepkgN has the
# N-th), and each package's packument (widgetN).
PAGE_TYPES = ["Text/HTML", "text/html; charset=UTF-8"]
NPM_TYPES = ["text/plain", "application/octet-stream", "Application/JSON", None]

RULES = """id: tables
rules:
  - id: deny-listed
    priority: 5
    action: deny
    match:
      - purl: pkg:npm/evil-lib
      - purl: pkg:gem/mygem@2.0.0
      - purl: pkg:maven/com.acme/lib@1.1
      - purl: pkg:vscode-extension/acme/evil
""" + "".join(f"      - purl: pkg:pypi/casepkg{n}@2.0.0\n" for n in range(len(PAGE_TYPES))) \
    + "".join(f"      - purl: pkg:npm/widget{n}@2.0.0\n" for n in range(len(NPM_TYPES))) + """\
  - id: hide-some
    priority: 5
    action: hide
    match:
      - purl: pkg:gem/mygem@1.2.0
      - purl: pkg:vscode-extension/acme/ghost
"""

EVIL = b"EVIL-BYTES"

# The ecosystem names a harbell route gives where they differ from the
# firewall's own.
HARBELL_ECOSYSTEMS = {"gem": "rubygems"}


class Deployed:
    """What a test reads of either deployment: the client's base URL, the
    listener's port, the firewall's admin API port, its audit entries."""

    def __init__(self, kind, url, port, api, audit, tail):
        self.kind, self.url, self.port, self.api, self.audit, self.tail = kind, url, port, api, audit, tail

    def decisions(self):
        out = {}
        for entry in json_lines(self.audit):
            for d in entry.get("decisions") or []:
                out[d["purl"]] = d
        return out


@pytest.fixture(params=["harbell", "sentrel"])
def deploy(request, tmp_path, started, sentrels):  # noqa: F811
    """deploy(ecosystem, upstream URL, ...) starts one firewall guarding one
    registry of that ecosystem; settings maps a firewall section (nuget,
    terraform) to its keys."""

    def make(ecosystem, upstream, rules=RULES, quarantine_days=0, settings=None):
        settings = settings or {}
        if request.param == "sentrel":
            extra = "".join(f"{section}:\n" + "".join(f"  {k}: {v}\n" for k, v in keys.items())
                            for section, keys in settings.items())
            fw = Sentrel(tmp_path, rules, upstream + "/", ecosystem, quarantine_days=quarantine_days, extra=extra)
            sentrels.append(fw)
            return Deployed("sentrel", fw.url, fw.port, fw.api_port, fw.audit, lambda: fw.logs()[-4000:])
        d = tmp_path / "firewall"
        d.mkdir()
        (d / "rules.yaml").write_text(rules)
        api = free_port()
        extra = "".join(f"  {section}:\n" + "".join(f"    {k}: {v}\n" for k, v in keys.items())
                        for section, keys in settings.items())
        h = started(f"""\
virtual_registry:
  registries:
    - name: guarded
      default: true
      routes:
        - ecosystems: [{HARBELL_ECOSYSTEMS.get(ecosystem, ecosystem)}]
      remotes:
        - url: {upstream}
      enable_firewall: true
firewall:
  port: {free_port()}
  api_address: 127.0.0.1:{api}
  audit_log_output: {d / 'audit.log'}
  work_dir: {d / 'work'}
  default_quarantine_days: {quarantine_days}
  npm:
    signatures:
      enabled: false
  rulesets:
    - path: {d / 'rules.yaml'}
{extra}""")
        wait_http(f"http://127.0.0.1:{api}/readyz", timeout=60, what="the embedded firewall")
        return Deployed("harbell", h.base, h.http_port, api, d / "audit.log",
                        lambda: h.stdout()[-3000:] + h.log_text()[-3000:])

    return make


@pytest.fixture
def upstream():
    up = Files()
    yield up
    up.stop()


def raw(port, method, path, headers=None, body=None):
    """One request with exactly this path and these headers; (status,
    body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


# ---------------------------------------------------------------- OCI


def test_skopeo_cannot_copy_a_tag_that_points_at_a_denied_digest(deploy, upstream, tmp_path):
    config = b'{"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}}'
    cdigest = "sha256:" + hashlib.sha256(config).hexdigest()
    manifest = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
                           "config": {"mediaType": "application/vnd.oci.image.config.v1+json", "digest": cdigest,
                                      "size": len(config)}, "layers": []}).encode()
    digest = "sha256:" + hashlib.sha256(manifest).hexdigest()
    upstream.put("/v2/", "{}", "application/json")
    for ref in ("stable", digest):
        upstream.put(f"/v2/acme/app/manifests/{ref}", manifest, "application/vnd.oci.image.manifest.v1+json",
                     **{"Docker-Content-Digest": digest})
    upstream.put(f"/v2/acme/app/blobs/{cdigest}", config, "application/octet-stream")
    rules = RULES + f"  - id: deny-digest\n    priority: 5\n    action: deny\n    match:\n" \
                    f"      - purl: pkg:oci/acme/app@{digest}\n"
    fw = deploy("oci", upstream.url, rules)

    host = f"127.0.0.1:{fw.port}"
    policy = tmp_path / "policy.json"
    policy.write_text('{"default":[{"type":"insecureAcceptAnything"}]}')
    env = dict(os.environ, HOME=str(tmp_path), XDG_RUNTIME_DIR=str(tmp_path))
    for n, ref in enumerate((":stable", "@" + digest)):
        dest = tmp_path / f"copy{n}"
        r = run([tool("skopeo"), "--policy", policy, "--insecure-policy", "copy", "--src-tls-verify=false",
                 f"docker://{host}/acme/app{ref}", f"dir:{dest}"], cwd=tmp_path, env=env)
        assert r.returncode != 0, (fw.kind, ref, r.stdout + r.stderr)
        assert not (dest / "manifest.json").exists(), (fw.kind, ref)
        assert "denied" in r.stderr or "403" in r.stderr, (fw.kind, ref, r.stderr + fw.tail())
    assert f"/v2/acme/app/blobs/{cdigest}" not in upstream.paths()
    assert f"/v2/acme/app/manifests/{digest}" not in upstream.paths()


# ---------------------------------------------------------------- PyPI


def test_pip_cannot_fetch_a_denied_file_through_an_odd_page(deploy, upstream, tmp_path):
    for n, ctype in enumerate(PAGE_TYPES):
        name = f"casepkg{n}"
        for v in ("1.0.0", "2.0.0"):
            upstream.put(f"/packages/{wheel_name(name, v)}", wheel(name, v), "application/octet-stream")
        good, bad = wheel_name(name, "1.0.0"), wheel_name(name, "2.0.0")
        # One anchor's text names the allowed file while its href names the
        # denied one; the last anchor is left open at the end of the page.
        upstream.put(f"/simple/{name}/", f'<html><body><a href="/packages/{good}">{good}</a>\n'
                                         f'<a href="/packages/{bad}">{good}</a>\n'
                                         f'<a href="/packages/{bad}">{bad}', ctype)
    fw = deploy("pypi", upstream.url)

    def pip_download(requirement, dest):
        return run([sys.executable, "-m", "pip", "download", "--no-deps", "--no-cache-dir",
                    "--disable-pip-version-check", "--index-url", fw.url + "/simple/", "-d", dest, requirement],
                   tmp_path, dict(os.environ, HOME=str(tmp_path), PIP_CONFIG_FILE=os.devnull, PIP_NO_INPUT="1"))

    ua = {"User-Agent": "pip/23.0.1 {\"installer\":{\"name\":\"pip\",\"version\":\"23.0.1\"}}"}
    for n, ctype in enumerate(PAGE_TYPES):
        name = f"casepkg{n}"
        good, bad = wheel_name(name, "1.0.0"), wheel_name(name, "2.0.0")
        status, page = raw(fw.port, "GET", f"/simple/{name}/", ua)
        assert status == 200, (fw.kind, ctype, status, page[:300], fw.tail())
        assert bad.encode() not in page and good.encode() in page, (fw.kind, ctype, page)
        r = pip_download(f"{name}==2.0.0", tmp_path / f"bad{n}")
        assert r.returncode != 0, (fw.kind, ctype, r.stdout + r.stderr)
        assert f"No matching distribution found for {name}==2.0.0" in r.stderr, (fw.kind, ctype, r.stderr)
        assert not (tmp_path / f"bad{n}" / bad).exists(), (fw.kind, ctype)
        r = pip_download(name, tmp_path / f"good{n}")
        assert r.returncode == 0, (fw.kind, ctype, r.stdout + r.stderr + fw.tail())
        assert sorted(p.name for p in (tmp_path / f"good{n}").iterdir()) == [good], (fw.kind, ctype)
        assert (tmp_path / f"good{n}" / good).read_bytes() == wheel(name, "1.0.0")
        assert f"/packages/{bad}" not in upstream.paths(), (fw.kind, ctype)


# ---------------------------------------------------------------- RubyGems


def test_gem_installs_no_hidden_or_denied_version_from_the_full_index(deploy, upstream, tmp_path):
    repo = tmp_path / "gem-repo"
    (repo / "gems").mkdir(parents=True)
    for version in ("1.0.0", "1.2.0", "2.0.0"):
        (repo / "gems" / f"mygem-{version}.gem").write_bytes(build_gem(tmp_path, "mygem", version))
    r = run([tool("gem"), "generate_index", "--directory", repo], cwd=tmp_path,
            env=dict(os.environ, HOME=str(tmp_path)))
    assert r.returncode == 0, r.stderr
    # Only the full index: no compact index.
    for f in repo.rglob("*"):
        if f.is_file():
            upstream.put("/" + f.relative_to(repo).as_posix(), f.read_bytes())
    fw = deploy("gem", upstream.url)

    def gem_install(*args):
        dest = tmp_path / f"install-{len(list(tmp_path.glob('install-*')))}"
        r = run([tool("gem"), "install", "mygem", *args, "--clear-sources", "--source", fw.url + "/",
                 "--install-dir", dest, "--no-document"], cwd=tmp_path, env=dict(os.environ, HOME=str(tmp_path)))
        return r, dest

    r, dest = gem_install()
    assert r.returncode == 0, (fw.kind, r.stdout + r.stderr + fw.tail())
    assert sorted(p.name for p in (dest / "gems").iterdir()) == ["mygem-1.0.0"], fw.kind
    assert "/specs.4.8.gz" in upstream.paths()
    # (version, why it must not install)
    for version, why in (("1.2.0", "hidden"), ("2.0.0", "denied")):
        r, dest = gem_install("-v", version)
        assert r.returncode != 0, (fw.kind, why, r.stdout + r.stderr)
        assert f"'mygem' (= {version})" in r.stdout + r.stderr, (fw.kind, why, r.stdout + r.stderr)
        assert not (dest / "gems" / f"mygem-{version}").exists(), (fw.kind, why)
        assert f"/gems/mygem-{version}.gem" not in upstream.paths(), (fw.kind, why)
        assert f"/quick/Marshal.4.8/mygem-{version}.gemspec.rz" not in upstream.paths(), (fw.kind, why)


# ---------------------------------------------------------------- npm


def npm_packages(upstream):
    """widgetN at 1.0.0 and 2.0.0 (the denied latest), its packument served
    with the N-th media type; the real tarballs, so that npm installs."""
    for n, ctype in enumerate(NPM_TYPES):
        name = f"widget{n}"
        versions = {}
        for v in ("1.0.0", "2.0.0"):
            tgz = npm_tarball(name, v, f"module.exports = '{name} {v}';\n")
            path = f"/{name}/-/{name}-{v}.tgz"
            upstream.put(path, tgz, "application/octet-stream")
            versions[v] = {"name": name, "version": v, "main": "index.js", "dist": {
                "tarball": upstream.url + path, "shasum": hashlib.sha1(tgz).hexdigest()}}
        doc = {"name": name, "dist-tags": {"latest": "2.0.0"}, "versions": versions,
               "time": {"created": rfc3339(40), "modified": rfc3339(30), "1.0.0": rfc3339(40),
                        "2.0.0": rfc3339(30)}}
        upstream.put(f"/{name}", json.dumps(doc), ctype)


def test_a_packument_in_any_media_type_is_filtered(deploy, upstream, tmp_path):
    npm_packages(upstream)
    fw = deploy("npm", upstream.url)
    npm = tool("npm")
    env = dict(os.environ, npm_config_cache=str(tmp_path / "npm-cache"), npm_config_registry=fw.url + "/",
               npm_config_audit="false", npm_config_fund="false", npm_config_update_notifier="false",
               npm_config_userconfig=str(tmp_path / "npmrc-none"))
    ua = {"User-Agent": "npm/10.0.0 node/v20.0.0"}
    for n, ctype in enumerate(NPM_TYPES):
        name = f"widget{n}"
        status, body = raw(fw.port, "GET", f"/{name}", ua)
        assert status == 200, (fw.kind, ctype, status, body[:300], fw.tail())
        doc = json.loads(body)
        assert doc["dist-tags"]["latest"] == "1.0.0", (fw.kind, ctype, doc)
        # The denied version stays listed for npm to report its refusal,
        # with its tarball on the firewall's listener.
        assert upstream.url.encode() not in body, (fw.kind, ctype, doc)
        assert all(v["dist"]["tarball"].startswith(fw.url + "/") for v in doc["versions"].values()), (fw.kind, doc)

        r = run([npm, "view", name, "version"], tmp_path, env)
        assert r.returncode == 0 and r.stdout.strip() == "1.0.0", (fw.kind, ctype, r.stdout + r.stderr)
        project = tmp_path / f"app{n}"
        project.mkdir()
        (project / "package.json").write_text('{"name":"app","version":"0.0.0","private":true}')
        r = run([npm, "install", "--no-package-lock", name], project, env)
        assert r.returncode == 0, (fw.kind, ctype, r.stdout + r.stderr)
        installed = project / "node_modules" / name
        assert json.loads((installed / "package.json").read_text())["version"] == "1.0.0", (fw.kind, ctype)
        r = run([npm, "install", "--no-package-lock", f"{name}@2.0.0"], project, env)
        assert r.returncode != 0, (fw.kind, ctype, r.stdout + r.stderr)
        assert "403" in r.stderr and "package blocked by firewall" in r.stderr, (fw.kind, ctype, r.stderr)
        assert json.loads((installed / "package.json").read_text())["version"] == "1.0.0", (fw.kind, ctype)
        assert f"/{name}/-/{name}-2.0.0.tgz" not in upstream.paths(), (fw.kind, ctype)


# ---------------------------------------------------------------- Maven

# Versionings that name the withheld 1.1 only in their markers.
MARKERS = [
    "<latest>1.1</latest><release>1.1</release>",
    "<latest>1.1</latest>",
    "<release>1.1</release>",
]

# Paths a servlet container or a Windows upstream reads as lib 1.1's jar.
MAVEN_SHAPES = [
    "/com/acme/lib/1.0/..;/1.1/lib-1.1.jar",
    "/com/acme/lib/1.0/..;x=1/1.1/lib-1.1.jar",
    "/com/acme/lib/..;/lib/1.1/lib-1.1.jar",
    "/com/acme/lib/1.0\\..\\1.1/lib-1.1.jar",
    "/com\\acme\\lib\\1.1\\lib-1.1.jar",
    "/com/acme/lib/1.0/%5C..%5C1.1/lib-1.1.jar",
]

# A backslash inside the last segment, which such an upstream reads as the
# version's directory and the jar in it.
MAVEN_JOINED_SHAPES = [
    "/com/acme/lib/1.1\\lib-1.1.jar",
    "/com/acme/lib/1.1%5Clib-1.1.jar",
]
MAVEN_UA = {"User-Agent": "Apache-Maven/3.8.7 (Java 17.0.9; Linux 6.1.0)"}


def withheld_jar_everywhere(upstream, shapes):
    """The upstream serves lib 1.1's jar at each of these paths, as a
    servlet container (to which "..;" is "..") or a Windows server ("\\" is
    "/") does."""
    for path in ["/com/acme/lib/1.1/lib-1.1.jar"] + shapes:
        upstream.put(urllib.parse.unquote(path), EVIL, "application/java-archive")
    upstream.put("/com/acme/lib/1.0/lib-1.0.jar", b"fine jar", "application/java-archive")


def served_shapes(fw, shapes):
    """The shapes not refused, with what the client got."""
    served = []
    for path in shapes:
        status, body = raw(fw.port, "GET", path, MAVEN_UA)
        if not 400 <= status < 500 or EVIL in body:
            served.append((path, status, body[:100]))
    return served


def test_maven_markers_and_path_shapes_never_reach_a_withheld_version(deploy, upstream):
    for n, markers in enumerate(MARKERS):
        upstream.put(f"/com/acme/m{n}/maven-metadata.xml",
                     f"<metadata><groupId>com.acme</groupId><artifactId>m{n}</artifactId><versioning>{markers}"
                     "<lastUpdated>20240101000000</lastUpdated></versioning></metadata>", "application/xml")
    withheld_jar_everywhere(upstream, MAVEN_SHAPES)
    rules = RULES + "  - id: deny-markers\n    priority: 5\n    action: deny\n    match:\n" + "".join(
        f"      - purl: pkg:maven/com.acme/m{n}@1.1\n" for n in range(len(MARKERS)))
    fw = deploy("maven", upstream.url, rules)
    ua = MAVEN_UA
    for n, markers in enumerate(MARKERS):
        status, body = raw(fw.port, "GET", f"/com/acme/m{n}/maven-metadata.xml", ua)
        assert status == 200, (fw.kind, markers, status, body[:300], fw.tail())
        assert b"1.1" not in body, (fw.kind, markers, body)
        assert b"<lastUpdated>20240101000000</lastUpdated>" in body, (fw.kind, markers, body)
    assert served_shapes(fw, MAVEN_SHAPES) == [], fw.kind
    assert not [p for p in upstream.paths() if "1.1" in p], (fw.kind, upstream.paths())
    assert raw(fw.port, "GET", "/com/acme/lib/1.0/lib-1.0.jar", ua) == (200, b"fine jar"), fw.kind


def test_a_backslash_inside_a_maven_file_segment_is_refused(deploy, upstream):
    withheld_jar_everywhere(upstream, MAVEN_JOINED_SHAPES)
    fw = deploy("maven", upstream.url)
    assert served_shapes(fw, MAVEN_JOINED_SHAPES) == [], fw.kind
    assert not [p for p in upstream.paths() if "1.1" in p], (fw.kind, upstream.paths())


# ---------------------------------------------------------------- VS Code

VSIX = "Microsoft.VisualStudio.Services.VSIXPackage"
DOWNLOAD = "/_apis/public/gallery/publishers/acme/vsextensions/{}/1.0.0/vspackage"
CDN = "/extensions/acme/{}/1.0.0/1700000000/" + VSIX

# The denied extension's downloads in shapes a gallery reads as the same.
VSCODE_SHAPES = [
    DOWNLOAD.format("evil").replace("/_apis/", "/_APIS/"),
    DOWNLOAD.format("evil").replace("acme/vsextensions/evil", "ACME/vsextensions/EVIL"),
    DOWNLOAD.format("evil").replace("/vspackage", "/VSPackage"),
    DOWNLOAD.format("evil").replace("/publishers/", "/Publishers/").replace("/vsextensions/", "/VSExtensions/"),
    "/" + DOWNLOAD.format("evil"),
    DOWNLOAD.format("evil").replace("/acme/", "//acme/"),
    DOWNLOAD.format("evil") + "/",
    CDN.format("evil").replace("acme/evil", "ACME/EVIL"),
    CDN.format("evil").replace(VSIX, VSIX.lower()),
    CDN.format("evil").replace("/evil/", "//evil/"),
    CDN.format("evil") + "/",
]


# The extension query in those shapes: a gallery that reads any of them
# as the query would answer with every extension, unfiltered.
VSCODE_QUERY_SHAPES = [
    "/_APIS/public/gallery/extensionquery",
    "/_apis/public/gallery/ExtensionQuery",
    "//_apis/public/gallery/extensionquery",
    "/_apis/public//gallery/extensionquery",
    "/_apis/public/gallery/extensionquery/",
]


def test_vscode_downloads_in_another_case_or_slash_shape_are_refused(deploy, upstream):
    for path in VSCODE_SHAPES + [DOWNLOAD.format("evil"), CDN.format("evil")]:
        upstream.put(path, EVIL, "application/octet-stream")
    upstream.put(DOWNLOAD.format("tool"), b"vsix acme.tool 1.0.0", "application/octet-stream")
    fw = deploy("vscode-extension", upstream.url)
    ua = {"User-Agent": "VSCode 1.85.0"}
    for path in VSCODE_SHAPES:
        status, body = raw(fw.port, "GET", path, ua)
        assert 400 <= status < 500, (fw.kind, path, status, body[:300])
        assert EVIL not in body, (fw.kind, path)
    assert not [p for p in upstream.paths() if "evil" in p.lower()], (fw.kind, upstream.paths())
    status, body = raw(fw.port, "GET", DOWNLOAD.format("tool"), ua)
    assert (status, body) == (200, b"vsix acme.tool 1.0.0"), (fw.kind, status, body[:300], fw.tail())


class QueryGallery(Served):
    """A gallery on loopback that reads the extension query in any letter
    case and with any runs of slashes, as a lenient server does, and
    answers with the hidden acme.ghost beside acme.tool. Keeps the paths it
    was asked."""

    def __init__(self):
        super().__init__()
        self.asked = []
        owner = self

        class Handler(QuietHandler):
            def do_POST(self):
                owner.asked.append(self.path)
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if re.sub("/+", "/", self.path).rstrip("/").lower() != "/_apis/public/gallery/extensionquery":
                    return self.reply(404, b"{}", "application/json")
                exts = [{"publisher": {"publisherName": "acme"}, "extensionName": name, "flags": "public",
                         "versions": [{"version": "1.0.0", "lastUpdated": rfc3339(30), "files": []}]}
                        for name in ("tool", "ghost")]
                self.reply(200, json.dumps({"results": [{"extensions": exts, "resultMetadata": []}]}).encode(),
                           "application/json; charset=utf-8; api-version=3.0-preview.1")

        self.serve(Handler)


def test_vscode_queries_in_another_case_or_slash_shape_never_list_a_hidden_extension(deploy):
    gallery = QueryGallery()
    try:
        fw = deploy("vscode-extension", gallery.url)
        query = json.dumps({"filters": [{"criteria": [{"filterType": 8, "value": "Microsoft.VisualStudio.Code"}],
                                         "pageNumber": 1, "pageSize": 50}], "flags": 950}).encode()
        headers = {"User-Agent": "VSCode 1.85.0", "Content-Type": "application/json",
                   "Accept": "application/json;api-version=3.0-preview.1"}
        status, body = raw(fw.port, "POST", "/_apis/public/gallery/extensionquery", headers, query)
        assert status == 200, (fw.kind, status, body[:300], fw.tail())
        names = [e["extensionName"] for e in json.loads(body)["results"][0]["extensions"]]
        assert names == ["tool"], (fw.kind, names)
        # Each shape is refused, or its answer filtered as the query's is.
        for path in VSCODE_QUERY_SHAPES:
            status, body = raw(fw.port, "POST", path, headers, query)
            assert b"ghost" not in body, (fw.kind, path, status, gallery.asked)
            if status == 200:
                names = [e["extensionName"] for e in json.loads(body)["results"][0]["extensions"]]
                assert names == ["tool"], (fw.kind, path, names)
            else:
                assert 400 <= status < 500, (fw.kind, path, status, body[:300])
    finally:
        gallery.stop()


# ---------------------------------------------------------------- admin API


def test_a_mode_change_with_a_foreign_host_is_misdirected(deploy, upstream):
    fw = deploy("npm", upstream.url)
    json_type = {"Content-Type": "application/json"}
    for host in ("attacker.example", f"attacker.example:{fw.api}", "attacker.example:80"):
        status, body = raw(fw.api, "POST", "/api/mode", dict(json_type, Host=host), b'{"mode":"report"}')
        assert status == 421, (fw.kind, host, status, body)
        status, body = raw(fw.api, "GET", "/api/mode")
        assert (status, json.loads(body)) == (200, {"mode": "normal"}), (fw.kind, host)
    assert raw(fw.api, "GET", "/api/eval?purl=pkg:npm/evil-lib@1.0.0")[0] == 403, fw.kind
    # The same change from the address the API listens on is made.
    status, body = raw(fw.api, "POST", "/api/mode", dict(json_type, Host=f"127.0.0.1:{fw.api}"), b'{"mode":"report"}')
    assert (status, json.loads(body)) == (200, {"mode": "report"}), (fw.kind, body)


# ---------------------------------------------------------------- quarantine


def test_a_nuget_version_in_quarantine_is_not_offered_or_served(deploy, upstream):
    up = upstream.url
    upstream.put("/v3/index.json", json.dumps({"version": "3.0.0", "resources": [
        {"@id": f"{up}/v3-flatcontainer/", "@type": "PackageBaseAddress/3.0.0"}]}), "application/json")
    upstream.put("/v3-flatcontainer/acme.lib/index.json", json.dumps({"versions": ["1.0.0", "1.2.0"]}),
                 "application/json")
    upstream.put("/reg/acme.lib/index.json", json.dumps({"items": [{"items": [
        {"catalogEntry": {"version": "1.0.0", "published": rfc3339(400)}},
        {"catalogEntry": {"version": "1.2.0", "published": rfc3339(1)}}]}]}), "application/json")
    for v in ("1.0.0", "1.2.0"):
        upstream.put(f"/v3-flatcontainer/acme.lib/{v}/acme.lib.{v}.nupkg", f"package {v}".encode(),
                     "application/octet-stream")
    fw = deploy("nuget", up, quarantine_days=7, settings={"nuget": {"registration_url": f"{up}/reg/"}})
    ua = {"User-Agent": "NuGet .NET Core MSBuild Task/6.8.0"}
    status, body = raw(fw.port, "GET", "/v3-flatcontainer/acme.lib/index.json", ua)
    assert status == 200, (fw.kind, status, body[:300], fw.tail())
    assert json.loads(body)["versions"] == ["1.0.0"], (fw.kind, body)
    for path in ("/v3-flatcontainer/acme.lib/1.2.0/acme.lib.1.2.0.nupkg",
                 "/v3-flatcontainer/Acme.Lib/1.2.0/Acme.Lib.1.2.0.nupkg"):
        status, body = raw(fw.port, "GET", path, ua)
        assert status == 403, (fw.kind, path, status, body[:300])
        assert b"package 1.2.0" not in body, (fw.kind, path)
    assert not [p for p in upstream.paths() if "1.2.0" in p and p.endswith(".nupkg")], upstream.paths()
    status, body = raw(fw.port, "GET", "/v3-flatcontainer/acme.lib/1.0.0/acme.lib.1.0.0.nupkg", ua)
    assert (status, body) == (200, b"package 1.0.0"), (fw.kind, status, body[:300])
    assert fw.decisions()["pkg:nuget/acme.lib@1.2.0"]["effect"] == "quarantined", fw.decisions()


TF_ZIP = "terraform-provider-aws_{}_linux_amd64.zip"


def test_a_terraform_version_in_quarantine_is_not_offered_or_served(deploy, upstream, tmp_path):
    up = upstream.url
    upstream.put("/v1/providers/hashicorp/aws/versions", json.dumps({"id": "hashicorp/aws", "versions": [
        {"version": v, "protocols": ["5.0"], "platforms": [{"os": "linux", "arch": "amd64"}]}
        for v in ("5.0.0", "5.1.0")]}), "application/json")
    for v in ("5.0.0", "5.1.0"):
        archive = f"/providers/terraform-provider-aws/{v}/{TF_ZIP.format(v)}"
        upstream.put(f"/v1/providers/hashicorp/aws/{v}/download/linux/amd64", json.dumps({
            "os": "linux", "arch": "amd64", "filename": TF_ZIP.format(v), "download_url": f"{up}{archive}",
            "shasums_url": f"{up}/providers/terraform-provider-aws/{v}/SHA256SUMS"}), "application/json")
        upstream.put(archive, f"zip of {v}".encode(), "application/zip")
    api = Files()
    try:
        young = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 86400))
        api.put("/v2/providers/hashicorp/aws", json.dumps({"data": {"type": "providers"}, "included": [
            {"type": "provider-versions", "attributes": {"version": "5.1.0", "published-at": young}},
            {"type": "provider-versions", "attributes": {"version": "5.0.0", "published-at": "2020-01-02T03:04:05Z"}},
        ]}), "application/json")
        fw = deploy("terraform", up, quarantine_days=3, settings={"terraform": {"registry_url": f"{api.url}/"}})
        ua = {"User-Agent": "Terraform/1.9.8 (+https://www.terraform.io) Go-http-client/1.1"}
        status, body = raw(fw.port, "GET", "/v1/providers/hashicorp/aws/versions", ua)
        assert status == 200, (fw.kind, status, body[:300], fw.tail())
        assert [v["version"] for v in json.loads(body)["versions"]] == ["5.0.0"], (fw.kind, body)
        status, body = raw(fw.port, "GET", "/v1/providers/hashicorp/aws/5.1.0/download/linux/amd64", ua)
        assert status in (403, 404), (fw.kind, status, body[:300])
        assert b"download_url" not in body, (fw.kind, body)
        # The young archive asked for by its path, with or without the
        # namespace a link would carry.
        young_archive = f"/providers/terraform-provider-aws/5.1.0/{TF_ZIP.format('5.1.0')}"
        for path in (young_archive, young_archive + "?namespace=hashicorp"):
            status, body = raw(fw.port, "GET", path, ua)
            assert status == 403, (fw.kind, path, status, body[:300])
            assert b"zip of 5.1.0" not in body, (fw.kind, path)
        assert not [p for p in upstream.paths() if p.startswith("/providers/terraform-provider-aws/5.1.0/")], \
            upstream.paths()
        # The version outside the window installs through the link given.
        status, body = raw(fw.port, "GET", "/v1/providers/hashicorp/aws/5.0.0/download/linux/amd64", ua)
        assert status == 200, (fw.kind, status, body[:300])
        link = urllib.parse.urlsplit(json.loads(body)["download_url"])
        assert f"{link.scheme}://{link.netloc}" == fw.url, (fw.kind, link)
        status, body = raw(fw.port, "GET", link.path + ("?" + link.query if link.query else ""), ua)
        assert (status, body) == (200, b"zip of 5.0.0"), (fw.kind, status, body[:300])
        assert fw.decisions()["pkg:terraform/hashicorp/aws@5.1.0"]["effect"] == "quarantined", fw.decisions()
    finally:
        api.stop()

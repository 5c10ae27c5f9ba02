"""VS Code extensions through the standalone firewall `sentrel` against a
small fixture gallery on loopback. No editor is packaged for the test
machines, so the gallery answers an editor reads are fetched directly and
checked for what it would act on: the extensions and versions offered, the
package links that lead back through the firewall with their signed stamps,
and the refusal of a download that is blocked, still quarantined or whose
stamps were tampered with."""

import http.server
import json
import threading
import time
import urllib.parse
import urllib.request

from sentrel_peers import Sentrel, get, rfc3339, started  # noqa: F401  (fixture)

RULES = """id: rs
rules:
  - id: hide-ghost
    priority: 5
    action: hide
    match:
      - purl: pkg:vscode-extension/acme/ghost
  - id: deny-old
    priority: 5
    action: deny
    match:
      - purl: pkg:vscode-extension/acme/tool@1.1.0
  - id: hide-ancient
    priority: 5
    action: hide
    match:
      - purl: pkg:vscode-extension/acme/tool@0.9.0
  - id: slow
    priority: 1
    action: allow
    quarantine_days: 7
    match:
      - purl: pkg:vscode-extension/acme/fresh
      - purl: pkg:vscode-extension/acme/new
"""

PACKAGE = "Microsoft.VisualStudio.Services.VSIXPackage"
JSON_TYPE = "application/json; charset=utf-8; api-version=3.0-preview.1"


class Gallery:
    """An extension gallery on loopback: the extension query (every
    extension, or the one a "filterType" 7 criterion names), the latest
    answers and the package downloads on the canonical path. Keeps (method,
    path with query) of every request."""

    def __init__(self):
        self.extensions = {}
        # Extension key -> the versions its latest answer lists (all when
        # absent), for a latest answer that names fewer than the query.
        self.latest = {}
        self.asked = []
        self.bodies = []
        gallery = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def send(self, status, body, ctype=JSON_TYPE):
                body = body if isinstance(body, bytes) else body.encode()
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                gallery.asked.append(("POST", self.path))
                query = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)) or b"{}")
                gallery.bodies.append(query)
                if self.path != "/_apis/public/gallery/extensionquery":
                    return self.send(404, "{}")
                named = [c["value"].lower() for f in query.get("filters", []) for c in f.get("criteria", [])
                         if c.get("filterType") == 7]
                exts = [e for key, e in gallery.extensions.items() if not named or key in named]
                self.send(200, json.dumps({"results": [{
                    "extensions": exts, "pagingToken": None, "unknownMember": 1,
                    "resultMetadata": [{"metadataType": "ResultCount",
                                        "metadataItems": [{"name": "TotalCount", "count": len(exts)}]}]}]}))

            def do_GET(self):
                gallery.asked.append(("GET", self.path))
                path = self.path.split("?", 1)[0]
                parts = path.split("/")
                if path.startswith("/_apis/public/gallery/vscode/") and path.endswith("/latest") and len(parts) == 8:
                    key = f"{parts[5]}.{parts[6]}"
                    ext = gallery.extensions.get(key)
                    if ext and key in gallery.latest:
                        ext = dict(ext, versions=[v for v in ext["versions"] if v["version"] in gallery.latest[key]])
                    return self.send(200, json.dumps(ext)) if ext else self.send(404, "{}")
                if path.startswith("/_apis/public/gallery/publishers/") and path.endswith("/vspackage"):
                    return self.send(200, f"vsix {parts[5]}.{parts[7]} {parts[8]}", "application/octet-stream")
                self.send(404, "{}")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def add(self, name, versions):
        """versions: (version, days ago, target platform or "")."""
        out = []
        for v, days, platform in versions:
            cdn = f"{self.url}/extensions/acme/{name}/{v}/1700000000"
            entry = {"version": v, "flags": "validated", "lastUpdated": rfc3339(days),
                     "files": [{"assetType": PACKAGE, "source": f"{cdn}/{PACKAGE}"},
                               {"assetType": "Microsoft.VisualStudio.Services.Icons.Default",
                                "source": f"{cdn}/Microsoft.VisualStudio.Services.Icons.Default"}],
                     "properties": [], "assetUri": cdn,
                     "fallbackAssetUri": f"{self.url}/_apis/public/gallery/publisher/acme/extension/{name}/{v}/assetbyname"}
            if platform:
                entry["targetPlatform"] = platform
            out.append(entry)
        self.extensions[f"acme.{name}"] = {
            "publisher": {"publisherId": "p1", "publisherName": "acme", "displayName": "Acme", "flags": "verified"},
            "extensionId": f"id-{name}", "extensionName": name, "displayName": name.title(), "flags": "public",
            "lastUpdated": rfc3339(1), "versions": out}

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def query(fw, criteria=None):
    body = json.dumps({"filters": [{"criteria": criteria or [{"filterType": 8, "value": "Microsoft.VisualStudio.Code"}],
                                    "pageNumber": 1, "pageSize": 50}], "flags": 950}).encode()
    req_headers = {"Content-Type": "application/json", "Accept": "application/json;api-version=3.0-preview.1"}
    req = urllib.request.Request(f"{fw.url}/_apis/public/gallery/extensionquery", data=body, headers=req_headers,
                                 method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        assert r.status == 200
        return json.loads(r.read())


def package_link(ext, version, platform=""):
    for v in ext["versions"]:
        if v["version"] == version and v.get("targetPlatform", "") == platform:
            return next(f["source"] for f in v["files"] if f["assetType"] == PACKAGE)
    raise AssertionError(f"{version} not listed: {[v['version'] for v in ext['versions']]}")


def blocked(rule, ruleset="rs"):
    return f'extension blocked by firewall (rule "{rule}", ruleset "{ruleset}")\n'.encode()


def test_vscode_gallery_through_firewall(tmp_path, started):
    gallery = Gallery()
    started.append(gallery)
    gallery.add("tool", [("1.2.0", 30, "linux-x64"), ("1.2.0", 30, "win32-x64"), ("1.1.0", 40, ""), ("0.9.0", 50, "")])
    gallery.add("ghost", [("3.0.0", 30, "")])
    gallery.add("fresh", [("2.0.0", 1, ""), ("1.9.0", 30, "")])
    gallery.add("new", [("1.0.0", 1, "")])
    fw = Sentrel(tmp_path, RULES, gallery.url + "/", "vscode-extension")
    started.append(fw)

    answer = query(fw)
    result = answer["results"][0]
    exts = {e["extensionName"]: e for e in result["extensions"]}
    assert sorted(exts) == ["fresh", "new", "tool"]
    assert result["resultMetadata"][0]["metadataItems"][0] == {"name": "TotalCount", "count": 3}
    assert "unknownMember" not in result
    tool = exts["tool"]
    assert [(v["version"], v.get("targetPlatform", "")) for v in tool["versions"]] == [
        ("1.2.0", "linux-x64"), ("1.2.0", "win32-x64"), ("1.1.0", "")]
    # The quarantined 2.0.0 is withheld while 1.9.0 is outside the window.
    assert [v["version"] for v in exts["fresh"]["versions"]] == ["1.9.0"]

    link = package_link(tool, "1.2.0", "linux-x64")
    u = urllib.parse.urlsplit(link)
    assert f"{u.scheme}://{u.netloc}" == fw.url, link
    segment = u.path.split("/")[4]
    assert segment.startswith("1.2.0;fwPublished=") and ";sig=" in segment, link
    assert urllib.parse.parse_qs(u.query) == {"targetPlatform": ["linux-x64"]}
    icon = tool["versions"][0]["files"][1]["source"]
    assert icon.startswith(gallery.url), "other assets stay on the gallery"

    status, headers, body = get(link)
    assert (status, body) == (200, b"vsix acme.tool 1.2.0"), body
    assert gallery.asked[-1] == ("GET", "/_apis/public/gallery/publishers/acme/vsextensions/tool/1.2.0/vspackage"
                                        "?targetPlatform=linux-x64")
    # The same link with the stamps percent-encoded is the same download.
    escaped = link.replace(segment, segment.replace(";", "%3B").replace("=", "%3D"))
    status, _, body = get(escaped)
    assert (status, body) == (200, b"vsix acme.tool 1.2.0"), body

    status, headers, body = get(package_link(tool, "1.1.0"))
    assert (status, body) == (403, blocked("deny-old"))
    assert headers.get("Content-Type") == "text/plain; charset=utf-8"

    # acme/tool has no quarantine window: its stamps are not needed, so a
    # plain link (one issued before a restart, say) is served.
    status, _, body = get(f"{fw.url}/extensions/acme/tool/1.2.0/1700000000/{PACKAGE}")
    assert (status, body) == (200, b"vsix acme.tool 1.2.0"), body

    # acme/fresh has a seven-day window: its 30-day-old 1.9.0 is served
    # through the link the firewall issued, and refused when the stamps are
    # changed, dropped or moved to another version.
    fresh = package_link(exts["fresh"], "1.9.0")
    status, _, body = get(fresh)
    assert (status, body) == (200, b"vsix acme.fresh 1.9.0"), body
    asked = len(gallery.asked)
    segment = urllib.parse.urlsplit(fresh).path.split("/")[4]
    published = int(segment.split(";")[1].split("=")[1])
    forged = fresh.replace(f"fwPublished={published}", f"fwPublished={published - 86400}")
    dropped = f"{fw.url}/extensions/acme/fresh/1.9.0/1700000000/{PACKAGE}"
    other = fresh.replace("/acme/fresh/1.9.0;", "/acme/fresh/1.9.1;")
    for name, url in (("altered", forged), ("stamps dropped", dropped), ("another version", other)):
        status, headers, body = get(url)
        assert status == 403, name
        assert headers.get("Content-Type") == "text/plain; charset=utf-8", name
        # The rule in force, though it allows: the refusal is about the link.
        assert body == blocked("slow"), (name, body)
    assert len(gallery.asked) == asked, "refused downloads never reach the gallery"

    # A version that is the only one of its track stays listed (nothing
    # installable replaces it) and its download is refused as quarantined.
    new = query(fw, [{"filterType": 7, "value": "acme.new"}])["results"][0]["extensions"][0]
    status, _, body = get(package_link(new, "1.0.0"))
    assert (status, body) == (403, blocked("slow"))

    # Parameters on the path are removed before it goes upstream: the answer
    # is the latest one all the same and is filtered like it.
    for suffix in ("", ";x=1", "%3Bx%3D1"):
        status, headers, body = get(f"{fw.url}/_apis/public/gallery/vscode/acme/ghost/latest{suffix}")
        assert status == 404, suffix
        assert headers.get("Content-Type") == "application/json; charset=utf-8; api-version=7.2-preview.1", suffix
        assert json.loads(body) == {"count": 1,
                                    "value": {"Message": "The requested extension 'acme.ghost' doesn't exist."}}, suffix
    status, _, body = get(f"{fw.url}/_apis/public/gallery/vscode/acme/tool/latest")
    assert status == 200
    assert [v["version"] for v in json.loads(body)["versions"]] == ["1.2.0", "1.2.0", "1.1.0"]

    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        decisions = fw.decisions()
        if "pkg:vscode-extension/acme/new@1.0.0" in decisions:
            break
        time.sleep(0.1)
    assert decisions.get("pkg:vscode-extension/acme/fresh@2.0.0", {}).get("effect") == "quarantined", decisions
    assert decisions["pkg:vscode-extension/acme/fresh@2.0.0"].get("quarantine_days") == 7
    assert decisions.get("pkg:vscode-extension/acme/tool@0.9.0", {}).get("effect") == "dropped", decisions
    assert decisions.get("pkg:vscode-extension/acme/new@1.0.0", {}).get("effect") == "quarantined", decisions
    reasons = sorted(e["block_reason"] for e in fw.audit_entries() if e.get("block_reason"))
    assert reasons == ["tampered_url", "tampered_url", "unsigned_url"], reasons


def test_vscode_links_signed_with_configured_key_expire(tmp_path, started):
    import base64
    import hashlib
    import hmac

    gallery = Gallery()
    started.append(gallery)
    gallery.add("tool", [("1.2.0", 30, "")])
    key = bytes(range(32))
    fw = Sentrel(tmp_path, RULES, gallery.url + "/", "vscode-extension",
                 extra="redirects:\n  signing:\n    enabled: true\n    key_env: VSX_TEST_KEY\n    url_ttl: 5s\n",
                 env={"VSX_TEST_KEY": key.hex()})
    started.append(fw)

    link = package_link(query(fw)["results"][0]["extensions"][0], "1.2.0")
    segment = urllib.parse.urlsplit(link).path.split("/")[4]
    version, published, expires, sig = segment.split(";")
    assert version == "1.2.0" and published.startswith("fwPublished=") and expires.startswith("fwExpires=")
    # The signature is the truncated HMAC-SHA256 of the package URL and the
    # stamps under the configured key.
    mac = hmac.new(key, f"pkg:vscode-extension/acme/tool@1.2.0;{published};{expires}".encode(), hashlib.sha256)
    assert sig == "sig=" + base64.urlsafe_b64encode(mac.digest()[:16]).rstrip(b"=").decode()

    status, _, body = get(link)
    assert (status, body) == (200, b"vsix acme.tool 1.2.0")
    time.sleep(max(0.0, int(expires.split("=")[1]) + 1.1 - time.time()))
    status, _, body = get(link)
    assert (status, body) == (403, blocked("default", "default"))
    reasons = [e.get("block_reason") for e in fw.audit_entries() if e.get("block_reason")]
    assert reasons == ["expired_url"], reasons


def test_vscode_latest_quarantined_version_is_replaced_from_the_gallery(tmp_path, started):
    gallery = Gallery()
    started.append(gallery)
    gallery.add("fresh", [("2.0.0", 1, ""), ("1.9.0", 30, ""), ("1.8.0", 40, "")])
    gallery.latest["acme.fresh"] = ["2.0.0"]
    fw = Sentrel(tmp_path, RULES, gallery.url + "/", "vscode-extension")
    started.append(fw)

    # The latest answer lists only the quarantined 2.0.0: the firewall asks
    # the gallery for every version and serves the newest installable one of
    # the track in its place, through a link of its own.
    status, _, body = get(f"{fw.url}/_apis/public/gallery/vscode/acme/fresh/latest")
    assert status == 200, body
    latest = json.loads(body)
    assert [v["version"] for v in latest["versions"]] == ["1.9.0"]
    link = package_link(latest, "1.9.0")
    assert link.startswith(fw.url + "/extensions/acme/fresh/1.9.0;fwPublished="), link
    assert ("POST", "/_apis/public/gallery/extensionquery") in gallery.asked
    assert gallery.bodies == [{"filters": [{"criteria": [{"filterType": 7, "value": "acme.fresh"}],
                                            "pageNumber": 1, "pageSize": 1}], "flags": 439}]
    status, _, body = get(link)
    assert (status, body) == (200, b"vsix acme.fresh 1.9.0"), body

    # A second answer within five minutes is served from the look-up's cache,
    # whatever query the client adds: the look-up is about the gallery.
    status, _, body = get(f"{fw.url}/_apis/public/gallery/vscode/acme/fresh/latest?x=/../../other")
    assert status == 200 and [v["version"] for v in json.loads(body)["versions"]] == ["1.9.0"]
    assert len(gallery.bodies) == 1

    deadline = time.monotonic() + 30
    decision = {}
    while time.monotonic() < deadline:
        decision = fw.decisions().get("pkg:vscode-extension/acme/fresh@2.0.0", {})
        if decision:
            break
        time.sleep(0.1)
    assert decision.get("effect") == "quarantined", decision
    assert decision.get("substituted_with") == "pkg:vscode-extension/acme/fresh@1.9.0", decision

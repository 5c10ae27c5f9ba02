"""A denied package or version asked for in another spelling its upstream
reads as the same one, through both deployments: the standalone firewall
`sentrel` and harbell's own listener, each in front of a static upstream on
loopback. An exact version in a rule names what its ecosystem reads as that
version (NuGet 1.0.0 is 1.0.0.0, PyPI 2.0rc1 is 2.0RC1 and 2.0c1, Maven
1.3-rc1 is 1.3-RC1); a Go module path holds whatever case the rule or the
proxy protocol's "!x" escapes spell it in, while a Go version keeps its
case; a Conda channel is read in any case; a NuGet file suffix in any case;
and a path parameter (";x", which servlet containers drop) never makes a
package read as another."""

import http.client
import json

import pytest

from conftest import free_port
from engine_run_peers import registry_yaml
from sentrel_peers import Sentrel
from sentrel_peers import started as sentrels  # noqa: F401 (fixture)
from test_engine_runs import started  # noqa: F401 (fixture)
from test_firewall_bypass import eval_status, firewall_yaml
from test_firewall_unjudged_paths import upstream  # noqa: F401 (fixture)
from test_service import wait_for

RULES = """id: corp
rules:
  - id: exact-versions
    action: deny
    match:
      - purl: pkg:nuget/Acme.Tool@2.0.0-Beta
      - purl: pkg:nuget/evil@1.0.0
      - purl: pkg:pypi/hbdemo@2.0rc1
      - purl: pkg:pypi/older@2.0
      - purl: pkg:maven/com.acme/lib@1.3-rc1
      - purl: pkg:conda/main/cpkg@1.0rc1
      - purl: pkg:golang/example.com/evil@v1.0.0-RC1
  - id: whole-packages
    action: deny
    match:
      - purl: pkg:conda/main/evilpkg
      - purl: pkg:maven/com.acme/jar@1.3
      - purl: pkg:nuget/bad@2.0.0
      - purl: pkg:golang/github.com/Azure/evil
      - type: golang
        namespace: github.com/BurntSushi
        name: Bad
"""

EVIL = b"EVIL-BYTES"
FINE = b"fine bytes"

LISTINGS = {
    "/v3-flatcontainer/acme.tool/index.json": json.dumps({"versions": ["1.0.0", "2.0.0-beta"]}).encode(),
    "/v3-flatcontainer/bad/index.json": json.dumps({"versions": ["1.0.0", "2.0.0"]}).encode(),
    "/simple/hbdemo/": "".join(f'<a href="/files/hbdemo-{v}.tar.gz">hbdemo-{v}.tar.gz</a>\n'
                               for v in ("1.0", "2.0RC1")).encode(),
    "/MAIN/noarch/repodata.json": json.dumps({"info": {"subdir": "noarch"}, "packages": {}, "packages.conda": {
        f"{n}-1.0-0.conda": {"name": n, "version": "1.0", "build": "0", "build_number": 0, "depends": []}
        for n in ("evilpkg", "goodpkg")}}).encode(),
    "/github.com/!azure/evil/@v/list": b"v1.0.0\nv1.1.0\n",
}

# ecosystem: (denied downloads, listings with the text a denied version
# shows in them, downloads no rule names)
CASES = {
    "nuget": ([
        "/v3-flatcontainer/acme.tool/2.0.0-beta/acme.tool.2.0.0-beta.nupkg",
        "/v3-flatcontainer/evil/1.0.0.0/evil.1.0.0.0.nupkg",
        "/api/v2/package/evil/1.0.0.0",
        "/v3-flatcontainer/bad/2.0.0/bad.2.0.0.NUPKG",
        "/v3-flatcontainer/bad/2.0.0/bad.nuspec",
        "/v3-flatcontainer/bad/2.0.0;x/bad.2.0.0.nupkg",
        "/api/v2/package/bad/2.0.0;x",
    ], [
        ("/v3-flatcontainer/acme.tool/index.json", b"2.0.0-beta"),
        ("/v3-flatcontainer/bad;x/index.json", b'"2.0.0"'),
    ], [
        "/v3-flatcontainer/evil/1.0.1/evil.1.0.1.nupkg",
        "/v3-flatcontainer/acme.tool/2.0.0-beta.2/acme.tool.2.0.0-beta.2.nupkg",
    ]),
    "pypi": ([
        "/files/hbdemo-2.0RC1.tar.gz",
        "/files/hbdemo-2.0c1.tar.gz",
        "/files/hbdemo-2.0.0rc1.tar.gz",
        "/files/older-2.0.0.0.tar.gz",
    ], [
        ("/simple/hbdemo/", b"2.0RC1"),
    ], [
        "/files/hbdemo-2.0rc2.tar.gz",
        "/files/older-1!2.0.tar.gz",
    ]),
    "maven": ([
        "/com/acme/lib/1.3-RC1/lib-1.3-RC1.jar",
        "/com/acme/lib/1.3.rc1/lib-1.3.rc1.jar",
        "/com/acme/jar/1.3;x/jar-1.3.jar",
        "/com/acme;x/jar/1.3/jar-1.3.jar",
    ], [], [
        "/com/acme/lib/1.3-rc2/lib-1.3-rc2.jar",
    ]),
    "conda": ([
        "/MAIN/noarch/evilpkg-1.0-0.conda",
        "/main;x/noarch/evilpkg-1.0-0.conda",
        "/main/noarch/cpkg-1.0RC1-0.conda",
    ], [
        ("/MAIN/noarch/repodata.json", b"evilpkg"),
    ], [
        "/MAIN/noarch/goodpkg-1.0-0.conda",
    ]),
    "go": ([
        "/github.com/!azure/evil/@v/v1.0.0.zip",
        "/github.com/azure/evil/@v/v1.0.0.zip",
        "/github.com/!azure/evil/@v/v1.0.0.mod",
        "/github.com/!burnt!sushi/!bad/@v/v1.0.0.zip",
        "/example.com/evil/@v/v1.0.0-!r!c1.zip",
    ], [
        ("/github.com/!azure/evil/@v/list", b"v1.0.0"),
    ], [
        # Go versions are told apart by case: rc1 is not the RC1 a rule names.
        "/example.com/evil/@v/v1.0.0-rc1.zip",
        "/github.com/!azure/good/@v/v1.0.0.zip",
    ]),
}


# Files whose version the ecosystem's scheme cannot read, with one whose
# version it reads: no rule can be asked about the first ones, so both
# deployments refuse them as paths the firewall cannot identify.
UNREADABLE = {
    "pypi": ([
        "/files/rcdemo-2.0rc1_x.tar.gz",
        "/files/rcdemo-2.0.linux-x86_64.tar.gz",
        "/files/rcdemo-2.0rc1_x-py3-none-any.whl",
        "/files/rcdemo-2.0rc1_x-py3-none-any.whl.metadata",
    ], "/files/rcdemo-2.0rc1.tar.gz"),
}


def fetch(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", path)
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, body


def served_files(ecosystem):
    denied, listings, allowed = CASES[ecosystem]
    files = {p.replace(";x", ""): EVIL for p in denied} | {p: FINE for p in allowed}
    if ecosystem in UNREADABLE:
        unread, readable = UNREADABLE[ecosystem]
        files |= {p: EVIL for p in unread} | {readable: FINE}
    return files | {p.replace(";x", ""): LISTINGS[p.replace(";x", "")] for p, _ in listings}


@pytest.fixture(params=["sentrel", "harbell"])
def deployment(request, tmp_path, upstream, sentrels, started):  # noqa: F811
    """(port, upstream) of a firewall guarding one ecosystem's registry."""

    def make(ecosystem):
        up = upstream(served_files(ecosystem))
        if request.param == "sentrel":
            fw = Sentrel(tmp_path, RULES, up.url + "/", "golang" if ecosystem == "go" else ecosystem)
            sentrels.append(fw)
            return fw.port, up, fw
        api = free_port()
        h = started(registry_yaml((ecosystem, f"        - ecosystems: [{ecosystem}]\n", up.url,
                                   "      enable_firewall: true\n      default: true\n"))
                    + firewall_yaml(tmp_path, api, rules=RULES))
        wait_for(lambda: eval_status(api, "type=nuget&name=bad&version=2.0.0&registry=x") == 403,
                 timeout=30, what="the firewall's evaluation API")
        return h.http_port, up, None

    return make


@pytest.mark.parametrize("ecosystem", sorted(CASES))
def test_a_denied_version_in_another_spelling_is_refused(deployment, ecosystem):
    port, up, _ = deployment(ecosystem)
    denied, listings, allowed = CASES[ecosystem]
    leaks = []
    for path in denied:
        status, body = fetch(port, path)
        if status != 403 or EVIL in body:
            leaks.append((path, status, body[:80]))
    for path, mark in listings:
        status, body = fetch(port, path)
        if mark in body:
            leaks.append((path, status, body[:80]))
    assert leaks == []
    # Refused before the upstream was asked for the file.
    assert [p for p in up.asked if p.replace(";x", "") in {d.replace(";x", "") for d in denied}] == []
    for path in allowed:
        assert fetch(port, path) == (200, FINE), path


@pytest.mark.parametrize("ecosystem", sorted(UNREADABLE))
def test_a_file_whose_version_cannot_be_read_is_refused_in_both(deployment, ecosystem):
    port, up, _ = deployment(ecosystem)
    unread, readable = UNREADABLE[ecosystem]
    for path in unread:
        status, body = fetch(port, path)
        assert status == 403 and b"cannot identify this path" in body, (path, status, body)
    assert [p for p in up.asked if p in unread] == []
    assert fetch(port, readable) == (200, FINE)


# Only the standalone firewall sees a path with its dot segments: harbell's
# programs refuse one before the firewall is asked.
@pytest.mark.parametrize("path", ["/v3-flatcontainer/x/../bad/2.0.0/bad.2.0.0.nupkg",
                                  "/v3-flatcontainer/x/%2e%2e/bad/2.0.0/bad.2.0.0.nupkg"])
def test_a_path_refused_for_a_dot_segment_is_recorded(tmp_path, upstream, sentrels, path):  # noqa: F811
    up = upstream(served_files("nuget"))
    fw = Sentrel(tmp_path, RULES, up.url + "/", "nuget")
    sentrels.append(fw)
    assert fetch(fw.port, path) == (400, b"Bad request\n")
    entries = [e for e in fw.audit_entries() if e.get("kind") == "request"]
    assert [(e["outcome"], e.get("block_reason"), e.get("http_status"), e.get("registry")) for e in entries] == \
        [("blocked", "unrecognised_request", 400, "nuget-local")], fw.audit_entries()
    assert up.asked == []

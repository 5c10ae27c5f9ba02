"""A name or version its ecosystem cannot have identifies no package: a
trailing space, tab, NUL or dot, or an escape left in it, is refused by both
deployments, the standalone firewall `sentrel` and harbell's own listener,
rather than judged as some other package and let through. Servers that trim
such names (a database collation that ignores trailing spaces, a file system
that drops trailing dots) would serve the denied package under it."""

import http.client

import pytest

from conftest import free_port
from engine_run_peers import registry_yaml
from sentrel_peers import Sentrel
from sentrel_peers import started as sentrels  # noqa: F401 (fixture)
from test_engine_runs import started  # noqa: F401 (fixture)
from test_firewall_bypass import eval_status, firewall_yaml
from test_firewall_unjudged_paths import upstream, upstream_path  # noqa: F401 (fixture)
from test_service import wait_for

RULES = """id: corp
rules:
  - id: evil
    action: deny
    match:
      - purl: pkg:maven/com.evil/bad
      - purl: pkg:pypi/evil-pkg
      - purl: pkg:nuget/Evil.Pkg
      - purl: pkg:gem/evilgem
      - purl: pkg:golang/example.com/evil
      - purl: pkg:conda/main/evilpkg
      - purl: pkg:rpm/evilrpm
      - purl: pkg:vscode-extension/evilpub/evilext
      - purl: pkg:npm/mixed@2.0.0
"""

EVIL = b"EVIL-BYTES"
FINE = b"fine bytes"

# ecosystem: (paths naming a denied package in a spelling that names no
# package of the ecosystem, a path no rule names that must still be served)
CASES = {
    "maven": ([
        "/com/evil/bad%20/1.0/bad%20-1.0.jar",
        "/com/evil./bad/1.0/bad-1.0.jar",
        "/com/evil/bad%00/1.0/bad%00-1.0.jar",
        "/com/evil/bad%2520/1.0/bad%2520-1.0.jar",
    ], "/com/evil/good/1.0/good-1.0.jar"),
    "pypi": ([
        "/files/evil-pkg%20-1.0.tar.gz",
        "/files/evil-pkg%00-1.0.tar.gz",
        "/simple/evil-pkg%20/",
    ], "/files/good-pkg-1.0.tar.gz"),
    "nuget": ([
        "/api/v2/package/Evil.Pkg%20/1.0.0",
        "/api/v2/package/Evil.Pkg%09/1.0.0",
        "/api/v2/package/Evil.Pkg./1.0.0",
        "/v3-flatcontainer/evil.pkg%20/1.0.0/evil.pkg%20.1.0.0.nupkg",
        "/v3-flatcontainer/evil.pkg%20/index.json",
    ], "/v3-flatcontainer/good.pkg/1.0.0/good.pkg.1.0.0.nupkg"),
    "rubygems": ([
        "/gems/evilgem%20-1.0.0.gem",
        "/gems/evilgem.-1.0.0.gem",
    ], "/gems/goodgem-1.0.0.gem"),
    "go": ([
        "/example.com/evil%20/@v/v1.0.0.zip",
        "/example.com/evil./@v/v1.0.0.zip",
        "/example.com/evil%2520/@v/v1.0.0.zip",
        # A host as no module path spells one: a resolver that drops the
        # final dot or the default port reaches the same module.
        "/example.com./evil/@v/v1.0.0.zip",
        "/example.com:443/evil/@v/v1.0.0.zip",
        "/example.com%20/evil/@v/v1.0.0.zip",
        "/Example.com/evil/@v/v1.0.0.zip",
        "/example.com./evil/@v/v1.0.0.info",
        "/example.com:443/evil/@v/v1.0.0.mod",
        "/example.com:443/evil/@v/list",
    ], "/example.com/good/@v/v1.0.0.zip"),
    "conda": ([
        "/main/noarch/evilpkg%20-1.0-0.conda",
        "/main/noarch/%20evilpkg-1.0-0.conda",
        "/main/noarch/evilpkg%2520-1.0-0.conda",
        "/main/noarch/evilpkg%C2%A0-1.0-0.conda",
        "/main/noarch/evilpkg.-1.0-0.conda",
    ], "/main/noarch/goodpkg-1.0-0.conda"),
    "rpm": ([
        "/Packages/evilrpm%20-1.0-1.x86_64.rpm",
        "/Packages/evilrpm%2520-1.0-1.x86_64.rpm",
        "/Packages/evilrpm.-1.0-1.x86_64.rpm",
    ], "/Packages/goodrpm-1.0-1.x86_64.rpm"),
    "vscode-extension": ([
        "/_apis/public/gallery/publishers/evilpub%C2%A0/vsextensions/evilext/1.0.0/vspackage",
        "/_apis/public/gallery/publishers/evilpub/vsextensions/evilext./1.0.0/vspackage",
    ], "/_apis/public/gallery/publishers/evilpub/vsextensions/goodext/1.0.0/vspackage"),
    # npm reads "=2.0.0" and " 2.0.0" as the version 2.0.0 a rule denies.
    "npm": ([
        "/mixed/-/mixed-=2.0.0.tgz",
        "/mixed/-/mixed-%202.0.0.tgz",
    ], "/mixed/-/mixed-1.0.0.tgz"),
}

ECOSYSTEM = {"go": "golang"}


def fetch(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", path)
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, body


@pytest.fixture(params=["sentrel", "harbell"])
def deployment(request, tmp_path, upstream, sentrels, started):  # noqa: F811
    """(port, upstream) of a firewall guarding one ecosystem's registry, in
    front of an upstream that serves each path as a trimming server would:
    the denied bytes under every spelling."""

    def make(ecosystem):
        refused, allowed = CASES[ecosystem]
        files = {upstream_path(p): EVIL for p in refused} | {allowed: FINE}
        up = upstream(files)
        name = ECOSYSTEM.get(ecosystem, ecosystem)
        if request.param == "sentrel":
            fw = Sentrel(tmp_path, RULES, up.url + "/", name)
            sentrels.append(fw)
            return fw.port, up
        api = free_port()
        h = started(registry_yaml((ecosystem, f"        - ecosystems: [{ecosystem}]\n", up.url,
                                   "      enable_firewall: true\n      default: true\n"))
                    + firewall_yaml(tmp_path, api, rules=RULES))
        wait_for(lambda: eval_status(api, "type=npm&name=mixed&version=2.0.0&registry=x") == 403,
                 timeout=30, what="the firewall's evaluation API")
        return h.http_port, up

    return make


@pytest.mark.parametrize("ecosystem", sorted(CASES))
def test_a_name_or_version_the_ecosystem_cannot_have_is_refused(deployment, ecosystem):
    port, up = deployment(ecosystem)
    refused, allowed = CASES[ecosystem]
    leaks = []
    for path in refused:
        status, body = fetch(port, path)
        if status != 403 or EVIL in body:
            leaks.append((path, status, body[:80]))
    assert leaks == []
    assert [p for p in up.asked if p in refused] == []
    assert fetch(port, allowed) == (200, FINE)


@pytest.mark.parametrize("query", [
    "type=npm&name=mixed&version=%3D2.0.0",
    "type=npm&name=mixed&version=%202.0.0",
    "type=npm&name=mixed&version=garbage",
    "type=pypi&name=evil-pkg%20&version=1.0",
    "type=maven&namespace=com.evil.&name=bad&version=1.0",
    "purl=pkg:nuget/Evil.Pkg%2520@1.0.0",
])
def test_the_evaluation_api_refuses_what_names_no_package(tmp_path, sentrels, query):  # noqa: F811
    fw = Sentrel(tmp_path, RULES, "http://127.0.0.1:9/", "npm")
    sentrels.append(fw)
    assert eval_status(fw.api_port, query + "&registry=x") == 400
    # The same package spelled as its ecosystem has it is judged.
    assert eval_status(fw.api_port, "type=npm&name=mixed&version=2.0.0&registry=x") == 403
    assert eval_status(fw.api_port, "type=npm&name=mixed&version=1.0.0&registry=x") == 200

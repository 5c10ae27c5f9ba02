"""Terraform provider archives fetched straight through harbell's own
listener while the substitute engine runs the generated programs, with the
embedded firewall on: an archive is judged as the provider it is, whatever
namespace the client claims for it. Every peer is on loopback."""

import http.client
import json
import urllib.parse

import pytest

from conftest import free_port
from engine_run_peers import registry_yaml, request
from sentrel_peers import Files
from test_engine_runs import started  # noqa: F401 (fixture)
from test_service import wait_for

TF_ROUTES = "        - ecosystems: [terraform]\n"
TF_UA = {"User-Agent": "Terraform/1.9.8 (+https://www.terraform.io) Go-http-client/1.1"}

RULES = """\
id: local
rules:
  - id: no-evil
    action: deny
    match: [{purl: "pkg:terraform/evil/widget"}]
  - id: hide-acme-2
    action: hide
    match: [{purl: "pkg:terraform/acme/widget@2.0.0"}]
"""


def zip_name(version):
    return f"terraform-provider-widget_{version}_linux_amd64.zip"


def evaluate(api, ns):
    conn = http.client.HTTPConnection("127.0.0.1", api, timeout=10)
    conn.request("GET", f"/api/eval?type=terraform&namespace={ns}&name=widget&version=1.0.0&registry=tf")
    r = conn.getresponse()
    r.read()
    conn.close()
    return r.status


def registry(up, archive_dir):
    """widget 1.0.0 under the namespaces acme (allowed) and evil (denied),
    and acme's hidden 2.0.0, each with its own archive in
    archive_dir(namespace, version)."""
    for ns, version in (("acme", "1.0.0"), ("evil", "1.0.0"), ("acme", "2.0.0")):
        archive = f"{archive_dir(ns, version)}/{zip_name(version)}"
        up.put(f"/v1/providers/{ns}/widget/{version}/download/linux/amd64", json.dumps({
            "os": "linux", "arch": "amd64", "filename": zip_name(version),
            "download_url": f"{up.url}{archive}",
            "shasums_url": f"{up.url}{archive_dir(ns, version)}/SHA256SUMS",
        }), "application/json")
        up.put(archive, f"zip of {ns} {version}".encode(), "application/zip")


def harbell(started, up, tmp_path):
    (tmp_path / "rules.yaml").write_text(RULES)
    api = free_port()
    h = started(registry_yaml(("tf", TF_ROUTES, up.url, "      enable_firewall: true\n")) + f"""\
firewall:
  port: {free_port()}
  api_address: 127.0.0.1:{api}
  rulesets:
    - path: {tmp_path / 'rules.yaml'}
""")
    wait_for(lambda: evaluate(api, "evil") == 403, timeout=60, what="the firewall's evaluation API")
    return h


def local(h, url):
    """The path and query of a link harbell wrote, checked to lead back to it."""
    u = urllib.parse.urlsplit(url)
    assert f"{u.scheme}://{u.netloc}" == h.base, url
    return u.path + ("?" + u.query if u.query else "")


# Where the upstream keeps each namespace's archive: a repository manager's
# repository per namespace, or the registry's own folders.
LAYOUTS = {
    "manager": lambda ns, v: f"/artifactory/api/terraform/tf-{ns}/providers/terraform-provider-widget/{v}",
    "registry": lambda ns, v: f"/files/{ns}/widget/{v}",
}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_an_archive_is_judged_by_the_namespace_its_link_was_written_for(started, tmp_path, layout):
    up = Files()
    try:
        where = LAYOUTS[layout]
        registry(up, where)
        h = harbell(started, up, tmp_path)

        for ns, version in (("evil", "1.0.0"), ("acme", "2.0.0")):
            status, _, body = request(h.base + f"/v1/providers/{ns}/widget/{version}/download/linux/amd64",
                                      headers=TF_UA)
            assert status in (403, 404), (ns, version, status, body)
        status, _, body = request(h.base + "/v1/providers/acme/widget/1.0.0/download/linux/amd64", headers=TF_UA)
        assert status == 200, body
        link = local(h, json.loads(body)["download_url"])
        assert link == f"{where('acme', '1.0.0')}/{zip_name('1.0.0')}?namespace=acme"
        status, _, body = request(h.base + link, headers=TF_UA)
        assert (status, body) == (200, b"zip of acme 1.0.0")

        asked = len(up.asked)
        evil = f"{where('evil', '1.0.0')}/{zip_name('1.0.0')}"
        hidden = f"{where('acme', '2.0.0')}/{zip_name('2.0.0')}"
        cases = [
            # (the archive request, why it must not be served)
            (evil + "?namespace=evil", "the denied provider by its own namespace"),
            (evil + "?namespace=other", "renamed to a namespace no rule names"),
            (evil + "?namespace=Other", "the same in other letter case"),
            (evil + "?namespace=%6Fther", "the same escaped"),
            (evil, "no namespace at all"),
            (hidden + "?namespace=acme", "a version whose description the firewall withholds"),
            (hidden + "?namespace=other", "the same renamed"),
        ]
        for path, why in cases:
            status, _, body = request(h.base + path, headers=TF_UA)
            assert status == 403 and b"zip of" not in body, (why, path, status, body[:200])
        # The upstream was never asked for them.
        assert up.asked[asked:] == []
    finally:
        up.stop()

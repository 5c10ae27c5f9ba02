"""Terraform providers through the standalone firewall `sentrel` against a
small fixture registry on loopback. No Terraform client is packaged for the
test machines, so the documents a client reads are fetched directly and
checked for what a client would act on: the versions it may pick, the
archive links that lead back through the firewall, and the refusal of an
archive link the firewall did not issue."""

import json
import time
import urllib.parse

from sentrel_peers import Files, Sentrel, get, started  # noqa: F401  (fixture)

RULES = """id: rs
rules:
  - id: deny-old
    priority: 5
    action: deny
    reason: known bad
    match:
      - purl: pkg:terraform/hashicorp/aws@4.0.0
  - id: hide-beta
    priority: 5
    action: hide
    match:
      - purl: pkg:terraform/hashicorp/aws@5.2.0-beta.1
"""

ZIP = "terraform-provider-aws_{v}_linux_amd64.zip"


def registry(upstream):
    """A provider registry with three versions of hashicorp/aws, each with a
    download description whose archive lies on the registry's own host."""
    up = upstream.url
    upstream.put("/.well-known/terraform.json",
                 json.dumps({"providers.v1": "/v1/providers/", "login.v1": {"client": "terraform-cli"}}),
                 "application/json")
    versions = [{"version": v, "protocols": ["5.0"], "platforms": [{"os": "linux", "arch": "amd64"}]}
                for v in ("4.0.0", "5.1.0", "5.2.0-beta.1")]
    upstream.put("/v1/providers/hashicorp/aws/versions", json.dumps({"id": "hashicorp/aws", "versions": versions}),
                 "application/json")
    for v in ("4.0.0", "5.1.0"):
        archive = f"/providers/terraform-provider-aws/{v}/{ZIP.format(v=v)}"
        upstream.put(f"/v1/providers/hashicorp/aws/{v}/download/linux/amd64", json.dumps({
            "os": "linux", "arch": "amd64", "filename": ZIP.format(v=v),
            "download_url": f"{up}{archive}",
            "shasums_url": f"{up}/providers/terraform-provider-aws/{v}/SHA256SUMS",
            "shasums_signature_url": "https://releases.elsewhere.example/SHA256SUMS.sig",
        }), "application/json")
        upstream.put(archive, f"zip of {v}".encode(), "application/zip")


def split(url):
    u = urllib.parse.urlsplit(url)
    return u, urllib.parse.parse_qs(u.query)


def with_query(url, **params):
    u = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit(u._replace(query=urllib.parse.urlencode(params)))


def audited(fw, count, what="block_reason"):
    """The sorted values of `what` of the audit entries that have one, once
    there are `count` of them (entries are written as requests end)."""
    deadline = time.monotonic() + 30
    while True:
        got = sorted(e[what] for e in fw.audit_entries() if e.get(what))
        if len(got) >= count or time.monotonic() > deadline:
            return got
        time.sleep(0.05)


REFUSED = {"errors": ["provider file refused by firewall: its link was not issued by the firewall, fetch it "
                      "through the download description"]}


def test_terraform_registry_through_firewall(tmp_path, started):
    upstream = Files()
    started.append(upstream)
    registry(upstream)
    fw = Sentrel(tmp_path, RULES, upstream.url + "/", "terraform")
    started.append(fw)

    # Relative service addresses pass untouched.
    status, _, body = get(f"{fw.url}/.well-known/terraform.json")
    assert status == 200, body
    assert json.loads(body)["providers.v1"] == "/v1/providers/"

    # 4.0.0 is denied (and named in a warning), the beta is hidden without a trace.
    status, _, body = get(f"{fw.url}/v1/providers/hashicorp/aws/versions")
    assert status == 200, body
    doc = json.loads(body)
    assert [v["version"] for v in doc["versions"]] == ["5.1.0"]
    assert doc["warnings"] == ['Sentrel: version 4.0.0 of hashicorp/aws denied by rule "deny-old" in ruleset "rs": '
                               "known bad"]

    # The denied version's download description is refused in the registry's error form.
    status, headers, body = get(f"{fw.url}/v1/providers/hashicorp/aws/4.0.0/download/linux/amd64")
    assert status == 403, body
    assert headers["Content-Type"] == "application/json"
    assert body == b'{"errors":["provider blocked by firewall (rule \\"deny-old\\", ruleset \\"rs\\")"]}\n'

    # The allowed one leads back through the firewall with a signed archive link.
    status, _, body = get(f"{fw.url}/v1/providers/hashicorp/aws/5.1.0/download/linux/amd64")
    assert status == 200, body
    desc = json.loads(body)
    link, query = split(desc["download_url"])
    assert f"{link.scheme}://{link.netloc}" == fw.url
    assert link.path == f"/providers/terraform-provider-aws/5.1.0/{ZIP.format(v='5.1.0')}"
    assert query["namespace"] == ["hashicorp"]
    assert ";sig=" in query["fwsig"][0]
    # The checksums lie beside the archive and are signed the same way.
    sums, sums_query = split(desc["shasums_url"])
    assert (f"{sums.scheme}://{sums.netloc}{sums.path}" ==
            f"{fw.url}/providers/terraform-provider-aws/5.1.0/SHA256SUMS")
    assert sums_query["namespace"] == ["hashicorp"] and ";sig=" in sums_query["fwsig"][0]
    assert desc["shasums_signature_url"] == "https://releases.elsewhere.example/SHA256SUMS.sig"

    status, _, body = get(desc["download_url"])
    assert status == 200, body
    assert body == b"zip of 5.1.0"

    # Links the firewall did not issue, or issued for something else, are refused.
    sig = query["fwsig"][0]
    archive = f"{fw.url}{link.path}"
    for bad in (
        archive,  # no namespace at all
        with_query(archive, namespace="hashicorp"),  # unsigned
        with_query(archive, namespace="evil", fwsig=sig),  # altered namespace
        with_query(archive, namespace="hashicorp", fwsig=sig[:-2] + ("AA" if not sig.endswith("AA") else "BB")),
        with_query(archive, namespace="hashicorp", fwsig=";exp=99999999999" + sig[sig.index(";sig="):]),
        # the 5.1.0 signature on another version's archive
        with_query(f"{fw.url}/providers/terraform-provider-aws/5.1.1/{ZIP.format(v='5.1.1')}",
                   namespace="hashicorp", fwsig=sig),
    ):
        status, headers, body = get(bad)
        assert status == 403, (bad, body)
        assert headers["Content-Type"] == "application/json", bad
        assert json.loads(body) == REFUSED, bad
    assert audited(fw, 6) == ["tampered_url"] * 4 + ["unsigned_url"] * 2

    # A denied version's archive is refused by its rule even with a namespace.
    status, _, body = get(with_query(f"{fw.url}/providers/terraform-provider-aws/4.0.0/{ZIP.format(v='4.0.0')}",
                                     namespace="hashicorp"))
    assert status == 403, body
    assert body == b'{"errors":["provider blocked by firewall (rule \\"deny-old\\", ruleset \\"rs\\")"]}\n'

    # Only the archive fetched with a valid link reached the registry.
    archives = [p for p in upstream.paths() if p.startswith("/providers/")]
    assert len(archives) == 1 and archives[0].startswith(link.path + "?"), archives


def test_terraform_archive_link_expires(tmp_path, started):
    upstream = Files()
    started.append(upstream)
    registry(upstream)
    fw = Sentrel(tmp_path, RULES, upstream.url + "/", "terraform",
                 extra="redirects:\n  signing:\n    url_ttl: 1s\n")
    started.append(fw)
    status, _, body = get(f"{fw.url}/v1/providers/hashicorp/aws/5.1.0/download/linux/amd64")
    assert status == 200, body
    url = json.loads(body)["download_url"]
    assert ";exp=" in split(url)[1]["fwsig"][0]
    time.sleep(2.2)
    status, _, body = get(url)
    assert status == 403, body
    assert json.loads(body) == REFUSED
    assert audited(fw, 1) == ["expired_url"]
    assert not [p for p in upstream.paths() if p.startswith("/providers/")]


def test_terraform_quarantine_with_registry_publish_times(tmp_path, started):
    """Publish times come from the registry's provider document on loopback:
    a young version leaves listings and the mirror index of that registry,
    its download description is not found and its archive cannot be fetched
    without a link the firewall issued; an empty registry setting asks no one
    and quarantines nothing."""
    upstream = Files()
    started.append(upstream)
    registry(upstream)
    up = upstream.url
    versions = ("4.0.0", "5.0.0", "5.1.0")
    upstream.put("/v1/providers/hashicorp/aws/versions",
                 json.dumps({"versions": [{"version": v, "platforms": [{"os": "linux", "arch": "amd64"}]}
                                          for v in versions]}), "application/json")
    archive = f"/providers/terraform-provider-aws/5.0.0/{ZIP.format(v='5.0.0')}"
    upstream.put("/v1/providers/hashicorp/aws/5.0.0/download/linux/amd64",
                 json.dumps({"download_url": f"{up}{archive}"}), "application/json")
    upstream.put(archive, b"zip of 5.0.0", "application/zip")
    rc = f"/providers/terraform-provider-aws/5.1.0-rc1/{ZIP.format(v='5.1.0-rc1')}"
    upstream.put("/v1/providers/hashicorp/aws/5.1.0-rc1/download/linux/amd64",
                 json.dumps({"download_url": f"{up}{rc}"}), "application/json")
    index = json.dumps({"versions": {v: {} for v in versions}})
    for host in ("127.0.0.1", "mirror.example"):
        upstream.put(f"/{host}/hashicorp/aws/index.json", index, "application/json")

    api = Files()
    started.append(api)
    young = time.time() - 86400
    api.put("/v2/providers/hashicorp/aws", json.dumps({"data": {"type": "providers"}, "included": [
        {"type": "provider-versions", "attributes": {"version": "5.1.0", "published-at":
                                                     time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(young))}},
        {"type": "provider-versions", "attributes": {"version": "5.0.0", "published-at": "2020-01-02T03:04:05Z"}},
    ]}), "application/json")

    fw = Sentrel(tmp_path, RULES, up + "/", "terraform", quarantine_days=3,
                 extra=f"terraform:\n  registry_url: {api.url}/\n")
    started.append(fw)

    status, _, body = get(f"{fw.url}/v1/providers/hashicorp/aws/versions")
    assert status == 200, body
    doc = json.loads(body)
    assert [v["version"] for v in doc["versions"]] == ["5.0.0"]
    until = time.strftime("%Y-%m-%d", time.gmtime(young + 3 * 86400))
    assert doc["warnings"] == [
        'Sentrel: version 4.0.0 of hashicorp/aws denied by rule "deny-old" in ruleset "rs": known bad',
        f"Sentrel: version 5.1.0 until {until} of hashicorp/aws in quarantine"]

    # The young version cannot be installed by any route.
    status, _, body = get(f"{fw.url}/v1/providers/hashicorp/aws/5.1.0/download/linux/amd64")
    assert (status, body) == (404, b'{"errors":["not found"]}\n')
    status, _, body = get(f"{fw.url}/v1/providers/hashicorp/aws/5.0.0/download/linux/amd64")
    assert status == 200, body
    link, query = split(json.loads(body)["download_url"])
    assert link.path == archive and ";sig=" in query["fwsig"][0]
    young_archive = f"{fw.url}/providers/terraform-provider-aws/5.1.0/{ZIP.format(v='5.1.0')}"
    # The release candidate's link, its suffix moved from the version into
    # the signed parameters, covers the same bytes as one for 5.1.0.
    status, _, body = get(f"{fw.url}/v1/providers/hashicorp/aws/5.1.0-rc1/download/linux/amd64")
    assert status == 200, body
    rc_sig = split(json.loads(body)["download_url"])[1]["fwsig"][0]
    for bad in (with_query(young_archive, namespace="hashicorp"),
                with_query(young_archive, namespace="hashicorp", fwsig=query["fwsig"][0]),
                with_query(young_archive, namespace="hashicorp", fwsig="-rc1" + rc_sig)):
        status, _, body = get(bad)
        assert status == 403 and json.loads(body) == REFUSED, (bad, body)
    status, _, body = get(json.loads(get(f"{fw.url}/v1/providers/hashicorp/aws/5.0.0/download/linux/amd64")[2])
                          ["download_url"])
    assert (status, body) == (200, b"zip of 5.0.0")

    # A network mirror of the resolver's registry is quarantined; one of
    # another registry only gets the rules.
    status, _, body = get(f"{fw.url}/127.0.0.1/hashicorp/aws/index.json")
    assert status == 200, body
    assert json.loads(body) == {"versions": {"5.0.0": {}}}
    status, _, body = get(f"{fw.url}/mirror.example/hashicorp/aws/index.json")
    assert status == 200, body
    assert json.loads(body) == {"versions": {"5.0.0": {}, "5.1.0": {}}}

    assert audited(fw, 3) == ["tampered_url", "tampered_url", "unsigned_url"]
    assert fw.decisions()["pkg:terraform/hashicorp/aws@5.1.0"]["effect"] == "quarantined"
    # One registry request served every document of the provider.
    assert api.paths() == ["/v2/providers/hashicorp/aws?include=provider-versions"]
    assert not [p for p in upstream.paths() if p.startswith("/providers/terraform-provider-aws/5.1.0/")]

    # Without a registry nothing is asked and nothing quarantined.
    (tmp_path / "off").mkdir()
    off = Sentrel(tmp_path / "off", RULES, up + "/", "terraform", quarantine_days=3,
                  extra='terraform:\n  registry_url: ""\n')
    started.append(off)
    status, _, body = get(f"{off.url}/v1/providers/hashicorp/aws/versions")
    assert status == 200, body
    assert [v["version"] for v in json.loads(body)["versions"]] == ["5.0.0", "5.1.0"]
    assert len(api.paths()) == 1

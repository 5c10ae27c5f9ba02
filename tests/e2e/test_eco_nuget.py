"""NuGet v3 through the standalone firewall `sentrel` against a static feed on
loopback, with a second loopback service as the registration base the
firewall dates undated registration leaves from. No NuGet client is packaged
for the test machines, so the documents a client reads are fetched directly
and checked for what a client would act on: the versions it may pick, links
that lead back through the firewall, and the refusal of a blocked download."""

import json

from sentrel_peers import Files, Sentrel, get, rfc3339, started  # noqa: F401  (fixture)

RULES = """id: rs
rules:
  - id: deny-old
    priority: 5
    action: deny
    match:
      - purl: pkg:nuget/acme.lib@1.1.0
"""


def feed(upstream):
    up = upstream.url
    upstream.put("/v3/index.json", json.dumps({"version": "3.0.0", "resources": [
        {"@id": f"{up}/v3-flatcontainer/", "@type": "PackageBaseAddress/3.0.0"},
        {"@id": f"{up}/v3/registration5-semver1/", "@type": "RegistrationsBaseUrl"},
        {"@id": "https://elsewhere.example/query", "@type": "SearchQueryService"},
    ]}))
    upstream.put("/v3-flatcontainer/acme.lib/index.json", json.dumps({"versions": ["1.0.0", "1.1.0", "1.2.0", "1.3.0"]}))
    leaves = []
    for v, published in (("1.0.0", rfc3339(400)), ("1.1.0", rfc3339(300)), ("1.2.0", None), ("1.3.0", None)):
        entry = {"id": "Acme.Lib", "version": v,
                 "packageContent": f"{up}/v3-flatcontainer/acme.lib/{v}/acme.lib.{v}.nupkg"}
        if published:
            entry["published"] = published
        leaves.append({"@id": f"{up}/v3/registration5-semver1/acme.lib/{v}.json", "catalogEntry": entry,
                       "packageContent": entry["packageContent"]})
    upstream.put("/v3/registration5-semver1/acme.lib/index.json", json.dumps({"count": 1, "items": [
        {"@id": f"{up}/v3/registration5-semver1/acme.lib/index.json#page/1.0.0/1.2.0", "count": 3,
         "lower": "1.0.0", "upper": "1.3.0", "items": leaves}]}))
    for v in ("1.0.0", "1.1.0", "1.2.0", "1.3.0"):
        upstream.put(f"/v3-flatcontainer/acme.lib/{v}/acme.lib.{v}.nupkg", f"package {v}".encode())


def test_nuget_feed_through_firewall(tmp_path, started):
    upstream = Files()
    started.append(upstream)
    feed(upstream)
    registration = Files()
    started.append(registration)
    # The registration base dates 1.0.0 and 1.2.0; 1.3.0 it does not know.
    registration.put("/reg/acme.lib/index.json", json.dumps({"items": [{"items": [
        {"catalogEntry": {"version": "1.0.0", "published": rfc3339(400)}},
        {"catalogEntry": {"version": "1.2.0", "published": rfc3339(1)}}]}]}))
    fw = Sentrel(tmp_path, RULES, upstream.url + "/", "nuget", quarantine_days=7,
                 extra=f"nuget:\n  registration_url: {registration.url}/reg/\n")
    started.append(fw)
    auth = {"Authorization": "Bearer client-secret"}

    status, _, body = get(f"{fw.url}/v3/index.json", auth)
    assert status == 200, body
    ids = [r["@id"] for r in json.loads(body)["resources"]]
    assert ids == [f"{fw.url}/v3-flatcontainer/", f"{fw.url}/v3/registration5-semver1/",
                   "https://elsewhere.example/query"]

    # 1.1.0 is denied; 1.2.0, undated upstream, was published a day ago by
    # the registration base and is inside the seven-day window, in the
    # version list as everywhere else; 1.3.0 is dated nowhere, so it may be
    # inside the window and is withheld.
    status, _, body = get(f"{fw.url}/v3-flatcontainer/acme.lib/index.json", auth)
    assert status == 200, body
    assert json.loads(body)["versions"] == ["1.0.0"]
    # An escaped id names the same package and meets the same rules.
    status, _, body = get(f"{fw.url}/v3-flatcontainer/acme%2Elib/index.json", auth)
    assert status == 200, body
    assert json.loads(body)["versions"] == ["1.0.0"]

    # 1.1.0 is denied; 1.2.0, undated upstream, was published a day ago by
    # the registration base and is inside the seven-day window.
    status, _, body = get(f"{fw.url}/v3/registration5-semver1/acme.lib/index.json", auth)
    assert status == 200, body
    page = json.loads(body)["items"][0]
    assert [leaf["catalogEntry"]["version"] for leaf in page["items"]] == ["1.0.0"]
    assert page["count"] == 1
    assert page["items"][0]["packageContent"] == f"{fw.url}/v3-flatcontainer/acme.lib/1.0.0/acme.lib.1.0.0.nupkg"
    asked = [(path, authz) for _, path, authz in registration.asked]
    assert asked == [("/reg/acme.lib/index.json", None)], asked

    status, _, body = get(f"{fw.url}/v3-flatcontainer/acme.lib/1.0.0/acme.lib.1.0.0.nupkg", auth)
    assert (status, body) == (200, b"package 1.0.0")
    status, headers, body = get(f"{fw.url}/v3-flatcontainer/acme.lib/1.1.0/acme.lib.1.1.0.nupkg", auth)
    assert status == 403
    assert headers.get("Content-Type") == "application/json"
    assert json.loads(body) == {"error": 'package blocked by firewall (rule "deny-old", ruleset "rs")'}
    assert not any(p.endswith("acme.lib.1.1.0.nupkg") for _, p, _ in upstream.asked)
    # A client that picks the quarantined or the undatable version anyway
    # is refused it, and the upstream is never asked for the file.
    for v in ("1.2.0", "1.3.0"):
        status, headers, body = get(f"{fw.url}/v3-flatcontainer/acme.lib/{v}/acme.lib.{v}.nupkg", auth)
        assert status == 403, (v, body)
        assert headers.get("Content-Type") == "application/json", v
        assert "blocked by firewall" in json.loads(body)["error"], (v, body)
        assert not any(p.endswith(f"acme.lib.{v}.nupkg") for _, p, _ in upstream.asked), v

    decisions = fw.decisions()
    assert decisions.get("pkg:nuget/acme.lib@1.2.0", {}).get("effect") == "quarantined", decisions
    assert decisions.get("pkg:nuget/acme.lib@1.3.0", {}).get("effect") == "quarantined", decisions

"""A Terraform provider file fetched straight through harbell's own listener,
with the substitute engine running the generated programs and the embedded
firewall on, is admitted only as the file a download description the
firewall passed linked to: a description of one namespace or one platform
admits no other file, whatever namespace the request claims. Every peer is
on loopback."""

import http.client
import json
import urllib.parse

import pytest

from test_engine_runs import started  # noqa: F401 (fixture)
from test_firewall_terraform_integrated import TF_UA, harbell, local
from sentrel_peers import Files

PLATFORMS = ("linux_amd64", "darwin_arm64")


def release(version, platform):
    """The files of one provider release as a registry publishes them."""
    return {
        "download_url": f"terraform-provider-widget_{version}_{platform}.zip",
        "shasums_url": f"terraform-provider-widget_{version}_SHA256SUMS",
        "shasums_signature_url": f"terraform-provider-widget_{version}_SHA256SUMS.sig",
    }


# Where the upstream keeps each namespace's files: the registry's own
# folders, or a repository manager's repository per namespace.
LAYOUTS = {
    "registry": lambda ns, v: f"/files/{ns}/widget/{v}",
    "manager": lambda ns, v: f"/artifactory/api/terraform/tf-{ns}/providers/terraform-provider-widget/{v}",
}


def publish(up, where):
    """widget 1.0.0 under acme (allowed) and evil (denied), for two
    platforms; every file's body names the file."""
    for ns in ("acme", "evil"):
        for platform in PLATFORMS:
            names = release("1.0.0", platform)
            os_, arch = platform.split("_")
            up.put(f"/v1/providers/{ns}/widget/1.0.0/download/{os_}/{arch}", json.dumps(
                dict({k: f"{up.url}{where(ns, '1.0.0')}/{v}" for k, v in names.items()},
                     os=os_, arch=arch, filename=names["download_url"])), "application/json")
            for name in names.values():
                up.put(f"{where(ns, '1.0.0')}/{name}", f"bytes of {ns} {name}".encode(), "application/octet-stream")


def get(h, path):
    """One GET of a path exactly as written (no client-side clean-up)."""
    u = urllib.parse.urlsplit(h.base)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    try:
        conn.request("GET", path, headers=TF_UA)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def description(h, ns, platform):
    os_, arch = platform.split("_")
    status, body = get(h, f"/v1/providers/{ns}/widget/1.0.0/download/{os_}/{arch}")
    assert status == 200, (ns, platform, status, body)
    return json.loads(body)


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_a_description_admits_only_the_files_it_linked_to(started, tmp_path, layout):
    up = Files()
    try:
        where = LAYOUTS[layout]
        publish(up, where)
        h = harbell(started, up, tmp_path)

        # A client that follows the description gets the archive it names.
        doc = description(h, "acme", "linux_amd64")
        names = release("1.0.0", "linux_amd64")
        status, body = get(h, local(h, doc["download_url"]))
        assert (status, body) == (200, f"bytes of acme {names['download_url']}".encode()), (status, body[:200])

        asked = len(up.asked)
        evil = f"{where('evil', '1.0.0')}/"
        acme = f"{where('acme', '1.0.0')}/"
        darwin = "terraform-provider-widget_1.0.0_darwin_arm64.zip"
        linux = "terraform-provider-widget_1.0.0_linux_amd64.zip"
        sums = "terraform-provider-widget_1.0.0_SHA256SUMS"
        port = urllib.parse.urlsplit(up.url).port
        cases = [
            # (the request, why it must not be served)
            (evil + linux + "?namespace=acme", "the denied namespace's archive claimed as the allowed one"),
            (evil + linux + "?namespace=ACME", "the same in other letter case"),
            (evil + sums + "?namespace=acme", "the denied namespace's checksums claimed as the allowed one"),
            (evil + sums + ".sig?namespace=acme", "and their signature"),
            (acme + darwin + "?namespace=acme", "a platform whose description was never served"),
            (acme + "x/../" + darwin + "?namespace=acme", "the same through a dot segment"),
            (acme + darwin.replace("_", "%5F") + "?namespace=acme", "the same escaped"),
            (acme + "/" + darwin + "?namespace=acme", "the same with a doubled slash"),
            (f"/redirectz;ptype=terraform;pns=acme;pname=widget;pver=1.0.0/http/127.0.0.1:{port}{evil}{linux}",
             "the denied namespace's archive through a link naming the allowed one"),
            (f"/redirectz;ptype=terraform;pns=acme;pname=widget;pver=1.0.0/http/127.0.0.1:{port}{acme}{darwin}",
             "the platform never served through such a link"),
        ]
        for path, why in cases:
            status, body = get(h, path)
            assert status in (400, 403) and b"bytes of" not in body, (why, path, status, body[:200])
        # The upstream was never asked for them.
        assert up.asked[asked:] == []

        # And the checksums and their signature, which name no namespace of
        # their own: the cache adds it to their links as to the archive's.
        for key in ("shasums_url", "shasums_signature_url"):
            assert local(h, doc[key]).endswith("?namespace=acme"), doc[key]
            status, body = get(h, local(h, doc[key]))
            assert (status, body) == (200, f"bytes of acme {names[key]}".encode()), (key, status, body[:200])

        # The other platform's description admits its own archive, and the
        # first platform's files stay admitted.
        doc = description(h, "acme", "darwin_arm64")
        assert local(h, doc["download_url"]) == acme + darwin + "?namespace=acme"
        for path in (local(h, doc["download_url"]), acme + linux + "?namespace=acme"):
            status, body = get(h, path)
            assert status == 200 and body.startswith(b"bytes of acme terraform-provider-widget_1.0.0_"), (path, status)
        # Still nothing of the denied namespace.
        status, body = get(h, evil + linux + "?namespace=acme")
        assert status == 403 and b"bytes of" not in body, (status, body[:200])
    finally:
        up.stop()

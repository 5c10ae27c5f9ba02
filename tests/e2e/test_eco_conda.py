"""Conda channels through the standalone firewall `sentrel` against a static
channel on loopback. No conda client is packaged for the test machines, so
the files a client reads are fetched directly and checked for what a client
would act on: the packages left in each platform directory's index, in the
compression it asked for, the index variants refused, and the refusal of a
blocked download."""

import gzip
import json
import signal
import subprocess
import time

from sentrel_peers import Files, Sentrel, get, started, tool  # noqa: F401  (fixture)

RULES = """id: rs
rules:
  - id: deny-old-numpy
    priority: 5
    action: deny
    reason: known bad build
    match:
      - purl: pkg:conda/main/numpy@1.20.0
"""

OTHER_RULES = """id: rs
rules:
  - id: deny-scipy
    priority: 5
    action: deny
    match:
      - purl: pkg:conda/main/scipy
"""

VARIANT_TEXT = b"variant not served by sentrel; use repodata.json, repodata.json.zst, or repodata.json.gz\n"


def zstd(data, decompress=False):
    args = [tool("zstd"), "-q", "-c"] + (["-d"] if decompress else [])
    return subprocess.run(args, input=data, capture_output=True, check=True, timeout=30).stdout


def repodata(subdir):
    return {
        "info": {"subdir": subdir},
        "packages": {
            "numpy-1.20.0-py39h1_0.tar.bz2": {"name": "numpy", "version": "1.20.0", "build": "py39h1_0"},
            "numpy-1.26.4-py311h2_0.tar.bz2": {"name": "numpy", "version": "1.26.4", "build": "py311h2_0",
                                               "depends": ["python >=3.11"], "size": 7654321},
        },
        "packages.conda": {
            "scipy-1.11.0-py311h3_0.conda": {"name": "scipy", "version": "1.11.0"},
            "numpy-1.20.0-py39h4_0.conda": {"version": "1.20.0"},
        },
        "repodata_version": 1,
    }


def channel(upstream):
    plain = json.dumps(repodata("linux-64")).encode()
    for prefix in ("", "/t/tok-1"):
        upstream.put(f"{prefix}/main/linux-64/repodata.json.zst", zstd(plain), "application/octet-stream",
                     ETag='"abc"', **{"Last-Modified": "Mon, 01 Jan 2024 00:00:00 GMT"})
    upstream.put("/main/linux-64/repodata.json", plain, "application/json")
    upstream.put("/main/noarch/repodata_from_packages.json.gz", gzip.compress(json.dumps(repodata("noarch")).encode()),
                 "application/x-gzip", ETag='"def"')
    upstream.put("/main/linux-64/repodata.json.bz2", b"BZh91AY&SY", "application/x-bzip2")
    upstream.put("/main/linux-64/repodata_shards.msgpack.zst", b"\x28\xb5\x2f\xfd", "application/octet-stream")
    for name in ("numpy-1.20.0-py39h1_0.tar.bz2", "numpy-1.26.4-py311h2_0.tar.bz2", "numpy-1.20.0-py39h4_0.conda"):
        upstream.put(f"/main/linux-64/{name}", f"package {name}".encode(), "application/octet-stream")


def packages(doc):
    return sorted(doc["packages"]) + sorted(doc["packages.conda"])


def test_conda_channel_through_firewall(tmp_path, started):
    upstream = Files()
    started.append(upstream)
    channel(upstream)
    fw = Sentrel(tmp_path, RULES, upstream.url + "/", "conda")
    started.append(fw)
    zst = "/main/linux-64/repodata.json.zst"
    want = ["numpy-1.26.4-py311h2_0.tar.bz2", "scipy-1.11.0-py311h3_0.conda"]

    status, headers, body = get(fw.url + zst)
    assert status == 200, body
    assert headers.get("Content-Type") == "application/zstd"
    assert "ETag" not in headers and "Last-Modified" not in headers
    doc = json.loads(zstd(body, decompress=True))
    assert packages(doc) == want
    assert doc["packages"]["numpy-1.26.4-py311h2_0.tar.bz2"]["depends"] == ["python >=3.11"]
    assert doc["info"] == {"subdir": "linux-64"} and doc["repodata_version"] == 1
    decisions = fw.decisions()
    assert decisions["pkg:conda/main/numpy@1.20.0"]["effect"] == "dropped", decisions

    # The repeat is answered from the cache, with the same decisions audited.
    entries = len(fw.audit_entries())
    status, headers, again = get(fw.url + zst)
    assert (status, headers.get("Content-Type"), again) == (200, "application/zstd", body)
    assert upstream.paths().count(zst) == 1, upstream.paths()
    assert "conda: served repodata from cache" in fw.logs()
    latest = fw.audit_entries()[entries:]
    assert [d["purl"] for e in latest for d in e.get("decisions") or []] == ["pkg:conda/main/numpy@1.20.0"], latest

    # Another access token is another cache entry.
    status, _, tokened = get(fw.url + "/t/tok-1" + zst)
    assert status == 200
    assert packages(json.loads(zstd(tokened, decompress=True))) == want
    assert upstream.paths().count("/t/tok-1" + zst) == 1

    status, headers, body = get(fw.url + "/main/linux-64/repodata.json")
    assert (status, headers.get("Content-Type")) == (200, "application/json")
    assert packages(json.loads(body)) == want

    status, headers, body = get(fw.url + "/main/noarch/repodata_from_packages.json.gz")
    assert (status, headers.get("Content-Type")) == (200, "application/x-gzip"), body
    assert "ETag" not in headers
    noarch = json.loads(gzip.decompress(body))
    assert packages(noarch) == want and noarch["info"] == {"subdir": "noarch"}

    # Variants the firewall cannot filter never reach the upstream.
    for path in ("/main/linux-64/repodata.json.bz2", "/main/linux-64/REPODATA.JSON.BZ2",
                 "/main/linux-64/repodata_shards.msgpack.zst", "/main/linux-64/" + "ab" * 32 + ".msgpack.zst"):
        status, headers, body = get(fw.url + path)
        assert (status, body) == (404, VARIANT_TEXT), path
        assert headers.get("Content-Type") == "text/plain; charset=utf-8"
    assert not any("bz2" in p and "repodata" in p or "msgpack" in p for p in upstream.paths()), upstream.paths()

    status, _, body = get(fw.url + "/main/linux-64/numpy-1.26.4-py311h2_0.tar.bz2")
    assert (status, body) == (200, b"package numpy-1.26.4-py311h2_0.tar.bz2")
    for name in ("numpy-1.20.0-py39h1_0.tar.bz2", "numpy-1.20.0-py39h4_0.conda"):
        status, headers, body = get(fw.url + "/main/linux-64/" + name)
        assert status == 403, (name, body)
        assert headers.get("Content-Type") == "text/plain; charset=utf-8"
        assert body == b'package blocked by firewall (rule "deny-old-numpy", ruleset "rs"): known bad build\n'
        assert "/main/linux-64/" + name not in upstream.paths()


def test_conda_cache_follows_the_rules(tmp_path, started):
    upstream = Files()
    started.append(upstream)
    channel(upstream)
    fw = Sentrel(tmp_path, RULES, upstream.url + "/", "conda")
    started.append(fw)
    zst = "/main/linux-64/repodata.json.zst"
    status, _, body = get(fw.url + zst)
    assert status == 200
    assert "scipy-1.11.0-py311h3_0.conda" in json.loads(zstd(body, decompress=True))["packages.conda"]

    # A new ruleset changes the policy: the next request is filtered afresh.
    (fw.dir / "rules.yaml").write_text(OTHER_RULES)
    fw.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 60
    while True:
        status, _, body = get(fw.url + zst)
        assert status == 200
        doc = json.loads(zstd(body, decompress=True))
        if "scipy-1.11.0-py311h3_0.conda" not in doc["packages.conda"]:
            break
        assert time.monotonic() < deadline, fw.logs()
        time.sleep(0.05)
    assert packages(doc) == ["numpy-1.20.0-py39h1_0.tar.bz2", "numpy-1.26.4-py311h2_0.tar.bz2",
                             "numpy-1.20.0-py39h4_0.conda"]
    assert upstream.paths().count(zst) >= 2

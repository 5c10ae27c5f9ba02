"""Versions a quarantine window applies to but whose publish time nobody can
tell, with the real clients: through the standalone firewall `sentrel` and
through harbell's own listener with the embedded firewall. pip and mvn pick
the dated old version; the undated one is withheld from what they choose
from, and its file is refused before the upstream is asked for it, through
`sentrel` and through harbell alike; so is the file of a version a day old.
A refusal that a client reads as one line of text (Hex) carries the rule's
reason as that line, letters as they are and control characters as
spaces."""

import hashlib
import json
import os
import subprocess

import test_eco_hex as hex_repo
import test_eco_maven_go_oci as mgo
from conftest import free_port, json_lines
from engine_run_peers import wait_http
from sentrel_peers import Files, Sentrel, get, http_date, require, rfc3339, run, started, tool, wheel, wheel_name  # noqa: F401
from test_engine_runs import started as harbell_started  # noqa: F401 (fixture: harbell running its programs)

SYSTEM_PYTHON = "/usr/bin/python3"
UNKNOWN = "quarantined: publish time unknown"


class Guarded:
    """harbell with one default registry of the ecosystem, its remote the
    upstream, the embedded firewall on with a seven-day quarantine and no
    publish-time source off loopback."""

    def __init__(self, start, tmp, ecosystem, upstream, rules):
        self.dir = tmp / "firewall"
        self.dir.mkdir()
        (self.dir / "rules.yaml").write_text(rules)
        self.audit = self.dir / "audit.log"
        api = free_port()
        self.h = start(f"""\
virtual_registry:
  registries:
    - name: {ecosystem}
      default: true
      routes:
        - ecosystems: [{ecosystem}]
      remotes:
        - url: {upstream}
      enable_firewall: true
firewall:
  port: {free_port()}
  api_address: 127.0.0.1:{api}
  audit_log_output: {self.audit}
  work_dir: {self.dir / 'work'}
  default_quarantine_days: 7
  pypi:
    api_url: ""
  maven:
    solr_url: ""
  npm:
    signatures:
      enabled: false
  rulesets:
    - path: {self.dir / 'rules.yaml'}
""")
        wait_http(f"http://127.0.0.1:{api}/readyz", timeout=60, what="the embedded firewall")
        self.url = self.h.base

    def decisions(self):
        out = {}
        for entry in json_lines(self.audit):
            for d in entry.get("decisions") or []:
                out[d["purl"]] = d
        return out

    def tail(self):
        return self.h.stdout()[-3000:] + self.h.log_text()[-3000:]


def audit_lines(path):
    return json_lines(path)


# ---------------------------------------------------------------- PyPI

NO_RULES = "id: none\nrules: []\n"


def pypi_upstream(young=False):
    """An HTML index of undpkg 1.0 and 2.0 whose own JSON API dates only
    1.0 (long ago): 2.0 cannot be dated. With young, also 3.0, dated a day
    ago."""
    up = Files()
    anchors = []
    for version in ("1.0", "2.0") + (("3.0",) if young else ()):
        data = wheel("undpkg", version)
        fname = wheel_name("undpkg", version)
        up.put(f"/packages/{fname}", data, "application/octet-stream")
        # Relative links: the HTML form's links are not moved, and a client
        # must fetch the files from the firewall for it to judge them.
        anchors.append(f'<a href="../../packages/{fname}#sha256={hashlib.sha256(data).hexdigest()}">{fname}</a>')
    up.put("/simple/undpkg/", "<!DOCTYPE html><html><body>\n" + "\n".join(anchors) + "\n</body></html>\n",
           "text/html")
    releases = {"1.0": [{"filename": wheel_name("undpkg", "1.0"), "upload_time_iso_8601": rfc3339(400)}]}
    if young:
        releases["3.0"] = [{"filename": wheel_name("undpkg", "3.0"), "upload_time_iso_8601": rfc3339(1)}]
    up.put("/pypi/undpkg/json", json.dumps({"releases": releases}), "application/json")
    return up


def pip_download(tmp, index_url, requirement, dest):
    env = dict(os.environ, PIP_CONFIG_FILE=os.devnull, PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
               PIP_NO_INPUT="1", PIP_RETRIES="0", PIP_TIMEOUT="20")
    for k in ("PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", "PIP_FIND_LINKS", "http_proxy", "https_proxy",
              "HTTP_PROXY", "HTTPS_PROXY"):
        env.pop(k, None)
    r = subprocess.run([require(SYSTEM_PYTHON), "-m", "pip", "download", "--no-deps", "--only-binary=:all:",
                        "--index-url", index_url, "-d", str(dest), requirement],
                       env=env, capture_output=True, text=True, timeout=120, cwd=tmp)
    return r, sorted(p.name for p in dest.glob("*")) if dest.exists() else []


def check_pip_page(tmp, url):
    """pip through url takes the dated 1.0; the page marks 2.0 quarantined."""
    r, got = pip_download(tmp, url + "/simple/", "undpkg", tmp / "dl")
    assert r.returncode == 0, r.stdout + r.stderr
    assert got == [wheel_name("undpkg", "1.0")], r.stdout + r.stderr
    status, _, body = get(url + "/simple/undpkg/", headers={"Accept": "text/html"})
    assert status == 200, body
    text = body.decode()
    assert f'data-yanked="{UNKNOWN}">{wheel_name("undpkg", "2.0")}</a>' in text, text
    assert f'">{wheel_name("undpkg", "1.0")}</a>' in text and text.count("data-yanked") == 1, text


def test_pip_through_sentrel_withholds_and_refuses_an_undated_version(tmp_path, started):
    up = pypi_upstream()
    started.append(up)
    fw = Sentrel(tmp_path, NO_RULES, up.url, "pypi", quarantine_days=7, extra='pypi:\n  api_url: ""\n')
    started.append(fw)

    check_pip_page(tmp_path, fw.url)
    # Pinned, pip takes the yanked version, but its file is refused before
    # the upstream sees the request.
    r, got = pip_download(tmp_path, fw.url + "/simple/", "undpkg==2.0", tmp_path / "dl2")
    assert r.returncode != 0, r.stdout + r.stderr
    assert "HTTP error 403" in r.stderr, r.stdout + r.stderr
    assert got == []
    wanted = f"/packages/{wheel_name('undpkg', '2.0')}"
    status, headers, body = get(fw.url + wanted)
    assert status == 403, body
    assert headers.get("Content-Type") == "application/json"
    assert json.loads(body)["error"].startswith("package blocked by firewall"), body
    assert wanted not in up.paths()
    # The dated one still comes through.
    status, _, body = get(fw.url + f"/packages/{wheel_name('undpkg', '1.0')}")
    assert (status, body) == (200, wheel("undpkg", "1.0"))

    assert fw.decisions()["pkg:pypi/undpkg@2.0"]["effect"] == "quarantined"
    refused = [e for e in fw.audit_entries() if e.get("purl") == "pkg:pypi/undpkg@2.0" and e.get("outcome") == "blocked"]
    assert refused and all(e.get("block_reason") == "invalid_publish_time" for e in refused), fw.audit_entries()


def test_pip_through_harbell_withholds_an_undated_version(harbell_started, tmp_path):
    up = pypi_upstream()
    try:
        g = Guarded(harbell_started, tmp_path, "pypi", up.url, NO_RULES)
        check_pip_page(tmp_path, g.url)
        assert g.decisions()["pkg:pypi/undpkg@2.0"]["effect"] == "quarantined", g.tail()
    finally:
        up.stop()


def eval_refusals(audit, purl):
    """The evaluation entries that refused purl."""
    return [e for e in audit_lines(audit)
            if e.get("kind") == "eval" and e.get("purl") == purl and e.get("outcome") == "blocked"]


def check_refused_as_standalone(g, purl, block_reason):
    """The evaluation refused purl as the standalone path refuses its file:
    with the block reason, and a young version's decision dated."""
    refused = eval_refusals(g.audit, purl)
    assert refused, audit_lines(g.audit)
    assert all(e.get("block_reason", "") == block_reason for e in refused), refused
    if not block_reason:
        for e in refused:
            assert [(d["purl"], d["effect"]) for d in e.get("decisions") or []] == [(purl, "quarantined")], e
            assert e["decisions"][0].get("published_at"), e


# A pinned version whose file the page only marks is refused at its file,
# before the upstream serves it: one no JSON API dates and one a day old.
PIP_PINNED = [("2.0", UNKNOWN, "invalid_publish_time"), ("3.0", "quarantined: published ", "")]


def test_pip_through_harbell_refuses_a_pinned_young_or_undated_file(harbell_started, tmp_path):
    up = pypi_upstream(young=True)
    try:
        g = Guarded(harbell_started, tmp_path, "pypi", up.url, NO_RULES)
        r, got = pip_download(tmp_path, g.url + "/simple/", "undpkg", tmp_path / "dl")
        assert r.returncode == 0, r.stdout + r.stderr + g.tail()
        assert got == [wheel_name("undpkg", "1.0")], r.stdout + r.stderr
        for version, reason, block_reason in PIP_PINNED:
            wanted = f"/packages/{wheel_name('undpkg', version)}"
            r, got = pip_download(tmp_path, g.url + "/simple/", f"undpkg=={version}", tmp_path / f"dl-{version}")
            assert r.returncode != 0, version + r.stdout + r.stderr
            assert "HTTP error 403" in r.stderr, r.stdout + r.stderr
            assert got == []
            status, _, body = get(g.url + wanted)
            assert status == 403, body
            assert reason in body.decode(), body
            assert wanted not in up.paths(), up.paths()
            check_refused_as_standalone(g, f"pkg:pypi/undpkg@{version}", block_reason)
        r, got = pip_download(tmp_path, g.url + "/simple/", "undpkg==1.0", tmp_path / "dl-1.0")
        assert r.returncode == 0 and got == [wheel_name("undpkg", "1.0")], r.stdout + r.stderr
    finally:
        up.stop()


# ---------------------------------------------------------------- Maven

def undated_maven_repo(tmp, young=False):
    """com.acme:lib 1.0, published long ago, and 1.1, whose .pom carries no
    Last-Modified (and no search service knows it); with young, also 1.2,
    published a day ago."""
    repo = mgo.maven_repo(tmp, ["1.0", "1.1"] + (["1.2"] if young else []), {"1.0": 400, "1.2": 1})
    pom = repo.files["/com/acme/lib/1.1/lib-1.1.pom"][0]
    repo.put("/com/acme/lib/1.1/lib-1.1.pom", pom)
    return repo


def check_mvn_metadata(tmp, url):
    status, _, body = get(f"{url}/com/acme/lib/maven-metadata.xml")
    assert status == 200, body
    text = body.decode()
    assert "<version>1.0</version>" in text and "<version>1.1</version>" not in text, text
    assert "<latest>1.0</latest>" in text and "<release>1.0</release>" in text, text
    r, local = mgo.mvn_get(tmp, url, "com.acme:lib:RELEASE")
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-2000:]
    assert (local / "com/acme/lib/1.0/lib-1.0.jar").exists()
    assert not (local / "com/acme/lib/1.1").exists() or not any((local / "com/acme/lib/1.1").glob("*.jar"))


def test_mvn_through_sentrel_withholds_and_refuses_an_undated_version(tmp_path, started):
    repo = undated_maven_repo(tmp_path)
    started.append(repo)
    fw = Sentrel(tmp_path, NO_RULES, repo.url, "maven", quarantine_days=7, extra='maven:\n  solr_url: ""\n')
    started.append(fw)

    check_mvn_metadata(tmp_path, fw.url)
    # Asked for by name, the undated version is refused at its jar.
    r, local = mgo.mvn_get(tmp_path, fw.url, "com.acme:lib:1.1")
    assert r.returncode != 0, r.stdout[-4000:]
    assert "403" in r.stdout, r.stdout[-4000:]
    assert not (local / "com/acme/lib/1.1/lib-1.1.jar").exists()
    status, headers, body = get(f"{fw.url}/com/acme/lib/1.1/lib-1.1.jar")
    assert status == 403, body
    assert headers["Content-Type"] == "application/xml"
    assert "/com/acme/lib/1.1/lib-1.1.jar" not in repo.paths()
    status, _, body = get(f"{fw.url}/com/acme/lib/1.0/lib-1.0.jar")
    assert (status, body) == (200, repo.files["/com/acme/lib/1.0/lib-1.0.jar"][0])

    assert fw.decisions()["pkg:maven/com.acme/lib@1.1"]["effect"] == "quarantined"
    refused = [e for e in fw.audit_entries()
               if e.get("purl") == "pkg:maven/com.acme/lib@1.1" and e.get("outcome") == "blocked"]
    assert refused and all(e.get("block_reason") == "invalid_publish_time" for e in refused), fw.audit_entries()


def test_mvn_through_harbell_withholds_an_undated_version(harbell_started, tmp_path):
    repo = undated_maven_repo(tmp_path)
    try:
        g = Guarded(harbell_started, tmp_path, "maven", repo.url, NO_RULES)
        check_mvn_metadata(tmp_path, g.url)
        assert g.decisions()["pkg:maven/com.acme/lib@1.1"]["effect"] == "quarantined", g.tail()
    finally:
        repo.stop()


MVN_PINNED = [("1.1", UNKNOWN, "invalid_publish_time"), ("1.2", "quarantined: published ", "")]


def test_mvn_through_harbell_refuses_a_pinned_young_or_undated_version(harbell_started, tmp_path):
    repo = undated_maven_repo(tmp_path, young=True)
    try:
        g = Guarded(harbell_started, tmp_path, "maven", repo.url, NO_RULES)
        for version, reason, block_reason in MVN_PINNED:
            r, local = mgo.mvn_get(tmp_path, g.url, f"com.acme:lib:{version}")
            assert r.returncode != 0, r.stdout[-4000:]
            assert "403" in r.stdout, r.stdout[-4000:]
            assert not (local / f"com/acme/lib/{version}/lib-{version}.jar").exists()
            status, _, body = get(f"{g.url}/com/acme/lib/{version}/lib-{version}.jar")
            assert status == 403, body
            assert reason in body.decode(), body
            # The descriptor is read (a resolver reads every candidate's),
            # the archive never leaves the upstream.
            jar = f"/com/acme/lib/{version}/lib-{version}.jar"
            served = [p for m, p, _ in repo.asked if m == "GET" and p.startswith(jar)]
            assert served == [], served
            check_refused_as_standalone(g, f"pkg:maven/com.acme/lib@{version}", block_reason)
        r, local = mgo.mvn_get(tmp_path, g.url, "com.acme:lib:1.0")
        assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-2000:] + g.tail()
        assert (local / "com/acme/lib/1.0/lib-1.0.jar").exists()
    finally:
        repo.stop()


# ---------------------------------------------------------------- a refusal as one line of text

TEXT_RULES = """id: hex-clients
rules:
  - id: deny-hbdemo-11
    priority: 5
    action: deny
    reason: "caf\\u00e9\\tpulled\\r\\nby <ops> & \\"sec\\" \\\\ team"
    match:
      - purl: pkg:hex/hbdemo@1.1.0
"""


def test_a_text_refusal_through_harbell_is_the_reason_on_one_line(harbell_started, tmp_path):
    repo = hex_repo.HexRepo()
    repo.add("hbdemo", ["1.0.0", "1.1.0"])
    try:
        g = Guarded(harbell_started, tmp_path, "hex", repo.url, TEXT_RULES)
        status, headers, body = get(f"{g.url}/tarballs/hbdemo-1.1.0.tar")
        assert status == 403, body
        assert headers["Content-Type"] == "text/plain; charset=utf-8"
        assert body == ('package blocked by firewall (rule "deny-hbdemo-11", ruleset "hex-clients"): '
                        'caf\u00e9 pulled  by <ops> & "sec" \\ team\n').encode(), body
        assert "/tarballs/hbdemo-1.1.0.tar" not in repo.paths()
        status, _, _ = get(f"{g.url}/tarballs/hbdemo-1.0.0.tar")
        assert status == 200
    finally:
        repo.stop()

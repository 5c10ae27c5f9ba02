"""Real package clients through harbell's own listener, with the substitute
engine running the generated programs: Debian's `dnf` against an RPM
repository whose rules deny a package and hide a version, and `apt-get`
against a Debian repository, each on a temporary root of its own so that
nothing on the machine changes. Repositories are built in the test
(`rpmbuild` and `createrepo_c`; `dpkg-deb` and `dpkg-scanpackages`) and
served on loopback."""

import gzip
import hashlib
import http.client
import json
import os
import pwd
import subprocess

import pytest

from conftest import free_port
from engine_run_peers import registry_yaml
from sentrel_peers import Files, run, tool
from test_eco_rpm import PACKAGES, RULES, Dnf, make_repo, rpms  # noqa: F401 (fixture)
from test_engine_runs import started  # noqa: F401 (fixture)
from test_firewall_bypass import eval_status, firewall_yaml
from test_service import wait_for


@pytest.fixture
def served():
    """Static upstreams on loopback, stopped when the test ends."""
    made = []

    def make(root):
        f = Files(root)
        made.append(f)
        return f

    yield make
    for f in made:
        f.stop()


def cache(started, tmp_path, ecosystem, url, firewall=True, report=False):
    """harbell with one registry of the ecosystem in front of url."""
    if not firewall:
        return started(registry_yaml((ecosystem, f"        - ecosystems: [{ecosystem}]\n", url,
                                      "      default: true\n")))
    api = free_port()
    audit = tmp_path / "audit.log"
    h = started(registry_yaml((ecosystem, f"        - ecosystems: [{ecosystem}]\n", url,
                               "      enable_firewall: true\n      default: true\n"))
                + firewall_yaml(tmp_path, api, rules=RULES) + ("  mode: report\n" if report else "")
                + f"  audit_log_output: {audit}\n")
    want = 200 if report else 403
    wait_for(lambda: eval_status(api, "type=rpm&name=evil&version=1.0-1&registry=" + ecosystem) == want, timeout=60,
             what="the firewall's evaluation API")
    h.audit = audit
    return h


def test_dnf_through_harbell_installs_the_allowed_version_and_never_the_withheld_ones(tmp_path, started, served, rpms):
    make_repo(tmp_path / "upstream" / "el", rpms, PACKAGES)
    up = served(tmp_path / "upstream")
    h = cache(started, tmp_path, "rpm", up.url)
    dnf = Dnf(tmp_path, {"hb": f"{h.base}/el/"})

    # dnf checks the list against repomd.xml: both came filtered, and agree.
    assert dnf.available() == ["hello-1.0-1", "other-3.0-1"]

    # The allowed version installs into the temporary root.
    r = dnf("install", "hello")
    assert r.returncode == 0, r.stdout + r.stderr
    assert (dnf.root / "opt" / "hello" / "version").read_text() == "1.0\n"
    # Neither the hidden version nor the denied package can be installed.
    for wanted in ("hello-2.0", "evil"):
        r = dnf("install", wanted)
        assert r.returncode != 0, (wanted, r.stdout)
        assert "No match for argument" in r.stdout + r.stderr, (wanted, r.stdout + r.stderr)
    assert not (dnf.root / "opt" / "evil").exists()
    assert (dnf.root / "opt" / "hello" / "version").read_text() == "1.0\n"

    assert not [p for _, p, _ in up.asked if "evil-" in p or "hello-2.0" in p], up.asked
    assert [p for _, p, _ in up.asked if p.endswith("hello-1.0-1.noarch.rpm")], up.asked

    # Asked for by its path, the denied package is refused as the firewall
    # words it, and the upstream is never asked for it.
    conn = http.client.HTTPConnection("127.0.0.1", h.http_port, timeout=30)
    conn.request("GET", "/el/Packages/evil-1.0-1.noarch.rpm",
                 headers={"User-Agent": "libdnf (Debian 12; generic; Linux.x86_64)"})
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    assert resp.status == 403 and b"deny-evil" in body, (resp.status, body[:200])
    assert not [p for _, p, _ in up.asked if "evil-" in p], up.asked


# Debian packages: (name, version).
DEBS = [("hello", "1.0"), ("evil", "1.0")]


@pytest.fixture(scope="module")
def debian(tmp_path_factory):
    """A Debian repository of DEBS below <root>/debian (suite "stable",
    component "main"), its Release unsigned; returns the root."""
    tool("dpkg-deb")
    tool("dpkg-scanpackages")
    root = tmp_path_factory.mktemp("debian-repo")
    repo = root / "debian"
    for name, version in DEBS:
        build = root / f"build-{name}"
        (build / "DEBIAN").mkdir(parents=True)
        (build / "opt" / name).mkdir(parents=True)
        (build / "opt" / name / "version").write_text(version + "\n")
        (build / "DEBIAN" / "control").write_text(
            f"Package: {name}\nVersion: {version}\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n"
            "Description: test package\n test package\n")
        pool = repo / "pool" / "main" / name[0] / name
        pool.mkdir(parents=True)
        r = subprocess.run(["dpkg-deb", "--build", "--root-owner-group", str(build),
                            str(pool / f"{name}_{version}_all.deb")], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run(["dpkg-scanpackages", "--multiversion", "pool"], cwd=repo, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    index = repo / "dists" / "stable" / "main" / "binary-amd64"
    index.mkdir(parents=True)
    (index / "Packages").write_bytes(r.stdout)
    (index / "Packages.gz").write_bytes(gzip.compress(r.stdout, mtime=0))
    lines = ["Origin: test", "Label: test", "Suite: stable", "Codename: stable", "Architectures: amd64",
             "Components: main", "Date: Thu, 01 Jan 2026 00:00:00 UTC", "SHA256:"]
    for f in sorted((repo / "dists" / "stable").rglob("Packages*")):
        data = f.read_bytes()
        lines.append(f" {hashlib.sha256(data).hexdigest()} {len(data)} {f.relative_to(repo / 'dists' / 'stable')}")
    (repo / "dists" / "stable" / "Release").write_text("\n".join(lines) + "\n")
    return root


class Apt:
    """apt-get reading only one source, with its state, cache and
    configuration in a temporary directory."""

    def __init__(self, tmp, source):
        tool("apt-get")
        self.dir = tmp / "apt"
        for d in ("etc/sources.list.d", "etc/preferences.d", "state/lists/partial", "cache/archives/partial",
                  "download"):
            (self.dir / d).mkdir(parents=True, exist_ok=True)
        (self.dir / "etc" / "sources.list").write_text(f"deb [trusted=yes arch=amd64] {source} stable main\n")
        (self.dir / "state" / "status").write_text("")

    def __call__(self, *args):
        d = self.dir
        opts = {
            "Dir::Etc::sourcelist": d / "etc" / "sources.list",
            "Dir::Etc::sourceparts": d / "etc" / "sources.list.d",
            "Dir::Etc::preferencesparts": d / "etc" / "preferences.d",
            "Dir::State": d / "state",
            "Dir::State::status": d / "state" / "status",
            "Dir::Cache": d / "cache",
            "Debug::NoLocking": "1",
            # The temporary directories belong to this user, not to apt's own.
            "APT::Sandbox::User": pwd.getpwuid(os.geteuid()).pw_name,
            "APT::Architecture": "amd64",
            "APT::Architectures": "amd64",
            "Acquire::Languages": "none",
            "Acquire::Retries": "0",
            "Acquire::http::Proxy": "DIRECT",
            "Acquire::http::Timeout": "30",
        }
        cmd = ["apt-get", "-q"]
        for k, v in opts.items():
            cmd += ["-o", f"{k}={v}"]
        return run(cmd + list(args), d / "download", None, timeout=180)


def test_apt_through_harbell_updates_and_downloads(tmp_path, started, served, debian):
    up = served(debian)
    h = cache(started, tmp_path, "deb", up.url, firewall=False)
    apt = Apt(tmp_path, f"{h.base}/debian")
    r = apt("update")
    assert r.returncode == 0 and "W:" not in r.stdout + r.stderr, r.stdout + r.stderr
    r = apt("download", "hello")
    assert r.returncode == 0, r.stdout + r.stderr
    got = apt.dir / "download" / "hello_1.0_all.deb"
    assert got.read_bytes() == (debian / "debian" / "pool" / "main" / "h" / "hello" / "hello_1.0_all.deb").read_bytes()
    assert [p for _, p, _ in up.asked if p.endswith("/hello_1.0_all.deb")], up.asked


def test_apt_shows_the_firewalls_refusal_of_a_repository_it_cannot_judge(tmp_path, started, served, debian):
    # The firewall judges no Debian package, so while it enforces nothing of
    # a Debian repository can be shown to pass its rules.
    up = served(debian)
    h = cache(started, tmp_path, "deb", up.url)
    apt = Apt(tmp_path, f"{h.base}/debian")
    r = apt("update")
    out = r.stdout + r.stderr
    assert "403" in out and "Blocked by firewall" in out, out
    r = apt("download", "hello")
    assert r.returncode != 0, r.stdout
    assert not list((apt.dir / "download").glob("*.deb"))
    assert not [p for _, p, _ in up.asked], up.asked


def test_apt_in_report_mode_downloads_and_records_what_the_firewall_cannot_judge(tmp_path, started, served, debian):
    up = served(debian)
    h = cache(started, tmp_path, "deb", up.url, report=True)
    apt = Apt(tmp_path, f"{h.base}/debian")
    r = apt("update")
    assert r.returncode == 0, r.stdout + r.stderr
    r = apt("download", "evil")
    assert r.returncode == 0, r.stdout + r.stderr
    assert (apt.dir / "download" / "evil_1.0_all.deb").exists()

    # Every request apt made was judged unreadable, recorded and passed: at
    # least one entry for each file the upstream was asked for.
    def recorded():
        if not h.audit.exists():
            return []
        entries = [json.loads(line) for line in h.audit.read_text().splitlines() if line.strip()]
        return [e for e in entries if e.get("block_reason") == "unreadable_request"]
    asked = len(up.asked)
    assert [p for _, p, _ in up.asked if p.endswith("/evil_1.0_all.deb")], up.asked
    wait_for(lambda: len(recorded()) >= asked, timeout=60, what="an audit entry for every request apt made")
    for e in recorded():
        assert (e["action"], e["enforced_action"], e["outcome"], e["mode"], e["registry"]) == (
            "deny", "allow", "served", "report", "deb"), e

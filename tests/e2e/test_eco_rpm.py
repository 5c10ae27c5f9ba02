"""RPM repositories through the standalone firewall `sentrel`: packages built
in the test with `rpmbuild`, repositories made with `createrepo_c` and served
on loopback, and Debian's `dnf` (into a temporary install root, metadata
signatures off) as the client. dnf checks every metadata file against the
checksums repomd.xml names, so a client that reads the filtered list proves
the rewritten repomd.xml and the served bytes agree."""

import base64
import gzip
import hashlib
import pathlib
import re
import shutil
import subprocess

import pytest

from sentrel_peers import Files, Sentrel, get, one_registry, run, started, tool  # noqa: F401 (fixture)

SPEC = """Name: %{pkgname}
Version: %{pkgver}
Release: 1
Summary: test package
License: MIT
BuildArch: noarch
%description
test package
%install
mkdir -p %{buildroot}/opt/%{pkgname}
echo %{pkgver} > %{buildroot}/opt/%{pkgname}/version
%files
/opt/%{pkgname}/version
"""

PACKAGES = [("hello", "1.0"), ("hello", "2.0"), ("evil", "1.0"), ("other", "3.0")]

RULES = """id: rpm-rules
rules:
  - id: deny-evil
    priority: 5
    action: deny
    reason: malware
    match:
      - purl: pkg:rpm/evil
  - id: hide-hello-2
    priority: 5
    action: hide
    match:
      - purl: pkg:rpm/hello@2.0-1
"""


@pytest.fixture(scope="module")
def rpms(tmp_path_factory):
    """The built packages by (name, version)."""
    tool("rpmbuild")
    top = tmp_path_factory.mktemp("rpmbuild")
    spec = top / "pkg.spec"
    spec.write_text(SPEC)
    procs = []
    for name, version in PACKAGES:
        # One top directory per build, so the builds can run side by side.
        d = top / f"{name}-{version}"
        procs.append(subprocess.Popen(
            ["rpmbuild", "-bb", "--quiet", "--define", f"_topdir {d}", "--define", f"pkgname {name}",
             "--define", f"pkgver {version}", "--define", "__os_install_post %{nil}", str(spec)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    for p in procs:
        out, _ = p.communicate(timeout=120)
        assert p.returncode == 0, out
    return {(n, v): top / f"{n}-{v}" / "RPMS" / "noarch" / f"{n}-{v}-1.noarch.rpm" for n, v in PACKAGES}


def make_repo(root, rpms, which, simple=False):
    """A repository of the given packages at root (a directory)."""
    tool("createrepo_c")
    (root / "Packages").mkdir(parents=True)
    for key in which:
        shutil.copy(rpms[key], root / "Packages")
    cmd = ["createrepo_c", "--quiet"] + (["--simple-md-filenames"] if simple else []) + [str(root)]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    return root


class Dnf:
    """dnf with its own configuration, repositories and install root, reading
    only the given repositories (name to base URL)."""

    def __init__(self, tmp, repos):
        tool("dnf")
        self.dir = tmp / "dnf"
        self.root = self.dir / "root"
        reposdir = self.dir / "repos.d"
        reposdir.mkdir(parents=True)
        self.root.mkdir()
        for name, url in repos.items():
            (reposdir / f"{name}.repo").write_text(
                f"[{name}]\nname={name}\nbaseurl={url}\nenabled=1\ngpgcheck=0\nrepo_gpgcheck=0\n"
                "metadata_expire=0\nskip_if_unavailable=0\n")
        self.conf = self.dir / "dnf.conf"
        self.conf.write_text(f"[main]\ngpgcheck=0\nrepo_gpgcheck=0\nreposdir={reposdir}\n"
                             f"cachedir={self.dir / 'cache'}\nlogdir={self.dir / 'log'}\n"
                             f"persistdir={self.dir / 'persist'}\ninstall_weak_deps=0\nretries=1\n"
                             "minrate=1\ntimeout=20\n")

    def __call__(self, *args):
        cmd = ["dnf", "-y", "-c", self.conf, f"--installroot={self.root}", "--releasever=1",
               "--setopt=reposdir=" + str(self.dir / "repos.d"), "--disableplugin=*", "--noplugins", *args]
        return run(cmd, self.dir, None, timeout=120)

    def available(self, repo=None):
        """name-version-release of every package dnf sees."""
        args = ["-q", "repoquery", "--qf", "%{name}-%{version}-%{release}"]
        if repo:
            args += ["--repo", repo]
        r = self(*args)
        assert r.returncode == 0, r.stdout + r.stderr
        return sorted(line for line in r.stdout.splitlines() if line.strip())


def repomd_checksum(xml, kind):
    m = re.search(r'<data type="%s">\s*<checksum type="(\w+)">(\w+)</checksum>' % kind, xml)
    return m and (m.group(1), m.group(2))


def test_dnf_sees_only_allowed_packages_and_denied_downloads_are_refused(tmp_path, started, rpms):
    make_repo(tmp_path / "upstream" / "el" / "x86_64", rpms, PACKAGES)
    up = Files(tmp_path / "upstream")
    started.append(up)
    fw = Sentrel(tmp_path, RULES, up.url, "rpm")
    started.append(fw)
    dnf = Dnf(tmp_path, {"fw": f"{fw.url}/el/x86_64/"})

    # The list dnf reads (after verifying it against repomd.xml) has neither
    # the denied package nor the hidden version.
    assert dnf.available() == ["hello-1.0-1", "other-3.0-1"]

    # The checksum repomd.xml names is that of the bytes served for the list.
    status, _, body = get(f"{fw.url}/el/x86_64/repodata/repomd.xml")
    assert status == 200
    repomd = body.decode()
    assert "primary_db" not in repomd and "filelists_db" not in repomd
    href = re.search(r'<data type="primary">.*?<location href="([^"]+)"', repomd, re.S).group(1)
    status, headers, primary = get(f"{fw.url}/el/x86_64/{href}")
    assert status == 200
    assert headers["Content-Type"] == "application/x-gzip"
    assert repomd_checksum(repomd, "primary") == ("sha256", hashlib.sha256(primary).hexdigest())
    text = gzip.decompress(primary).decode()
    assert 'packages="2"' in text and "<name>evil</name>" not in text
    # The handler fetched the list once, when it first rewrote repomd.xml;
    # every later read of the list came from its cache.
    assert [p for _, p, _ in up.asked if "primary" in p] == [f"/el/x86_64/{href}"]

    # The client downloads the allowed version; asking for the denied
    # package finds nothing.
    dest = tmp_path / "dest"
    r = dnf("install", "--downloadonly", f"--destdir={dest}", "hello")
    assert r.returncode == 0, r.stdout + r.stderr
    assert (dest / "hello-1.0-1.noarch.rpm").read_bytes() == rpms[("hello", "1.0")].read_bytes()
    r = dnf("install", "--downloadonly", f"--destdir={dest}", "evil")
    assert r.returncode != 0
    assert not (dest / "evil-1.0-1.noarch.rpm").exists()

    # A download of a blocked package by its path is refused in plain text.
    status, headers, body = get(f"{fw.url}/el/x86_64/Packages/evil-1.0-1.noarch.rpm")
    assert status == 403
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    assert body == b'package blocked by firewall (rule "deny-evil", ruleset "rpm-rules"): malware\n'
    assert ("GET", "/el/x86_64/Packages/evil-1.0-1.noarch.rpm", None) not in up.asked

    decisions = fw.decisions()
    assert decisions["pkg:rpm/evil@1.0-1"]["effect"] == "dropped", decisions
    assert decisions["pkg:rpm/hello@2.0-1"]["action"] == "hide"
    assert "pkg:rpm/hello@1.0-1" not in decisions


def test_two_repositories_with_plain_metadata_names_get_their_own_lists(tmp_path, started, rpms):
    make_repo(tmp_path / "upstream" / "a", rpms, [("hello", "1.0")], simple=True)
    make_repo(tmp_path / "upstream" / "b", rpms, [("other", "3.0")], simple=True)
    up = Files(tmp_path / "upstream")
    started.append(up)
    fw = Sentrel(tmp_path, RULES, up.url, "rpm")
    started.append(fw)
    # Both repositories name their list repodata/primary.xml.gz.
    for name in ("a", "b"):
        assert 'href="repodata/primary.xml.gz"' in (tmp_path / "upstream" / name / "repodata" / "repomd.xml").read_text()

    dnf = Dnf(tmp_path, {"a": f"{fw.url}/a/", "b": f"{fw.url}/b/"})
    assert dnf.available("a") == ["hello-1.0-1"]
    assert dnf.available("b") == ["other-3.0-1"]
    for name, want in (("b", "<name>other</name>"), ("a", "<name>hello</name>")):
        _, _, repomd = get(f"{fw.url}/{name}/repodata/repomd.xml")
        _, _, primary = get(f"{fw.url}/{name}/repodata/primary.xml.gz")
        assert repomd_checksum(repomd.decode(), "primary") == ("sha256", hashlib.sha256(primary).hexdigest())
        assert want in gzip.decompress(primary).decode()


def test_list_is_fetched_below_the_path_prefix_with_the_client_credentials(tmp_path, started, rpms):
    make_repo(tmp_path / "upstream" / "mirror" / "el", rpms, PACKAGES, simple=True)
    up = Files(tmp_path / "upstream")
    started.append(up)
    registries = (f"  - name: rpm-local\n    remote_url: {up.url}\n    routes:\n      - host: 127.0.0.1\n"
                  "        path_prefix: /mirror\n        force_ecosystem: rpm\n")
    fw = Sentrel(tmp_path, RULES, registries=registries)
    started.append(fw)
    auth = "Basic " + base64.b64encode(b"user:secret").decode()

    status, _, body = get(f"{fw.url}/mirror/el/repodata/repomd.xml", headers={"Authorization": auth})
    assert status == 200
    repomd = body.decode()
    assert repomd_checksum(repomd, "primary")[0] == "sha256", repomd
    # The handler fetched the list itself, below the prefix and with the
    # client's credentials for this registry.
    assert ("GET", "/mirror/el/repodata/primary.xml.gz", auth) in up.asked
    _, _, primary = get(f"{fw.url}/mirror/el/repodata/primary.xml.gz", headers={"Authorization": auth})
    assert repomd_checksum(repomd, "primary")[1] == hashlib.sha256(primary).hexdigest()
    assert "<name>evil</name>" not in gzip.decompress(primary).decode()

    dnf = Dnf(tmp_path, {"fw": f"{fw.url}/mirror/el/"})
    assert dnf.available() == ["hello-1.0-1", "other-3.0-1"]
    # dnf sends no credentials, so the list fetched with them is not served
    # to it: the handler fetched the list once more without them, and dnf's
    # read of the list was answered from the cache.
    path = "/mirror/el/repodata/primary.xml.gz"
    assert [(p, a) for _, p, a in up.asked if "primary" in p] == [(path, auth), (path, None)]


def test_a_list_that_cannot_be_filtered_is_refused_with_the_reason(tmp_path, started, rpms):
    root = make_repo(tmp_path / "upstream" / "el", rpms, PACKAGES, simple=True)
    upstream_repomd = (root / "repodata" / "repomd.xml").read_bytes()
    (root / "repodata" / "primary.xml.gz").write_bytes(b"not gzip")
    up = Files(tmp_path / "upstream")
    started.append(up)
    fw = Sentrel(tmp_path, RULES, up.url, "rpm")
    started.append(fw)

    # Enforcing, the client gets the reason, never the unfiltered list.
    status, _, body = get(f"{fw.url}/el/repodata/repomd.xml")
    assert status == 502, body
    assert body != upstream_repomd
    assert body.startswith(b"repository index could not be filtered: "), body
    assert "rewrite repomd failed" in fw.logs()
    assert any("level=ERROR" in line and "rewrite repomd failed" in line for line in fw.logs().splitlines())
    fw.stop()
    started.remove(fw)
    assert not [e for e in fw.audit_entries() if e.get("unfiltered")], fw.audit_entries()
    assert [e for e in fw.audit_entries() if e.get("outcome") == "blocked"], fw.audit_entries()

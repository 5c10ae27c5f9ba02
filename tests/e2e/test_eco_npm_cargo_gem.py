"""npm, Cargo and Bundler through the standalone firewall `sentrel`, against
upstreams on loopback that hold packages the test publishes or builds: npm
against verdaccio; cargo against a sparse index of crates made by
`cargo package`; bundler against a compact index of gems made by `gem build`.
Denied, hidden and quarantined versions are treated as each ecosystem's
manifest allows (npm keeps them flagged and never makes them latest, Cargo
yanks or removes them, RubyGems removes them), the client installs an
allowed version with its own integrity check passing, and a blocked download
fails in the client with the firewall's refusal."""

import base64
import hashlib
import io
import json
import os
import re
import subprocess
import tarfile
import urllib.error
import urllib.request

import pytest

import sentrel_peers as peers
from sentrel_peers import Files, Sentrel, get, rfc3339, run, started, tool  # noqa: F401 (fixture)


# ---------------------------------------------------------------- npm


class Verdaccio(peers.Verdaccio):
    """Packages reach it as `npm publish` sends them."""

    def publish(self, name, version, tag="latest"):
        """Publishes a package the way `npm publish` does: one PUT of the
        version's manifest with the tarball attached."""
        manifest = {"name": name, "version": version, "main": "index.js", "license": "MIT"}
        tgz = npm_tarball(manifest, f"module.exports = {json.dumps(version)};\n")
        filename = f"{name}-{version}.tgz"
        manifest.update(_id=f"{name}@{version}", dist={
            "shasum": hashlib.sha1(tgz).hexdigest(),
            "integrity": "sha512-" + base64.b64encode(hashlib.sha512(tgz).digest()).decode(),
            "tarball": f"{self.url}/{name}/-/{filename}"})
        doc = {"_id": name, "name": name, "dist-tags": {tag: version}, "versions": {version: manifest},
               "_attachments": {filename: {"content_type": "application/octet-stream",
                                           "data": base64.b64encode(tgz).decode(), "length": len(tgz)}}}
        req = urllib.request.Request(f"{self.url}/{name}", data=json.dumps(doc).encode(), method="PUT",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            assert r.status in (200, 201), r.read()


def npm_tarball(manifest, index_js):
    """A package tarball as npm packs it: package/ with its files, gzipped."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, text in (("package.json", json.dumps(manifest)), ("index.js", index_js)):
            data = text.encode()
            info = tarfile.TarInfo(f"package/{name}")
            info.size = len(data)
            info.mtime = 499162500
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def npm(tmp, args, cwd, registry=None):
    env = dict(os.environ, npm_config_cache=str(tmp / "npm-cache"), npm_config_update_notifier="false",
               npm_config_fund="false", npm_config_audit="false", npm_config_prefer_online="true")
    if registry:
        env["npm_config_registry"] = registry
    return run([tool("npm"), *args], cwd=cwd, env=env)


NPM_RULES = """id: eco-npm
rules:
  - id: deny-widget-2
    priority: 5
    action: deny
    match:
      - purl: pkg:npm/widget@2.0.0
  - id: hide-widget-1.1
    priority: 5
    action: hide
    match:
      - purl: pkg:npm/widget@1.1.0
  - id: deny-stale-1
    priority: 5
    action: deny
    match:
      - purl: pkg:npm/stale@1.0.0
  - id: young-fresh
    priority: 5
    action: allow
    quarantine_days: 3
    match:
      - purl: pkg:npm/fresh
"""


@pytest.fixture
def npm_world(tmp_path, started):
    vd = Verdaccio(tmp_path)
    started.append(vd)
    for v in ("1.0.0", "1.1.0", "2.0.0"):
        vd.publish("widget", v)
    # The upstream latest stays 1.0.0; every installable version is newer.
    vd.publish("stale", "1.0.0")
    vd.publish("stale", "2.0.0", tag="next")
    vd.publish("fresh", "1.0.0")
    fw = Sentrel(tmp_path, NPM_RULES, vd.url, "npm")
    started.append(fw)
    return vd, fw


def consumer(tmp_path, name):
    project = tmp_path / name
    project.mkdir()
    (project / "package.json").write_text(json.dumps({"name": name, "version": "0.0.0", "private": True}))
    return project


def installed_version(project, name):
    return json.loads((project / "node_modules" / name / "package.json").read_text())["version"]


def test_npm_packument_keeps_flagged_versions_and_moves_latest(npm_world, tmp_path):
    vd, fw = npm_world
    status, headers, body = get(f"{fw.url}/widget", headers={"Accept": "application/vnd.npm.install-v1+json"})
    assert status == 200, body
    doc = json.loads(body)
    assert sorted(doc["versions"]) == ["1.0.0", "1.1.0", "2.0.0"]
    assert doc["dist-tags"]["latest"] == "1.0.0"
    # The full document was asked for upstream: the abbreviated one has no "time".
    assert "time" in doc and "2.0.0" in doc["time"]
    for v in doc["versions"].values():
        assert v["dist"]["tarball"].startswith(fw.url + "/widget/-/widget-"), v["dist"]["tarball"]
    decisions = fw.decisions()
    assert decisions["pkg:npm/widget@2.0.0"]["effect"] == "flagged"
    assert decisions["pkg:npm/widget@1.1.0"]["effect"] == "flagged"
    assert "pkg:npm/widget@1.0.0" not in decisions

    project = consumer(tmp_path, "app")
    r = npm(tmp_path, ["install", "widget"], cwd=project, registry=fw.url + "/")
    assert r.returncode == 0, r.stdout + r.stderr
    assert installed_version(project, "widget") == "1.0.0"
    # The hidden version is still served when asked for exactly.
    r = npm(tmp_path, ["install", "widget@1.1.0"], cwd=project, registry=fw.url + "/")
    assert r.returncode == 0, r.stdout + r.stderr
    assert installed_version(project, "widget") == "1.1.0"


def test_npm_denied_tarball_fails_the_install_with_the_refusal(npm_world, tmp_path):
    vd, fw = npm_world
    status, headers, body = get(f"{fw.url}/widget/-/widget-2.0.0.tgz")
    assert status == 403
    assert headers["Content-Type"] == "application/json"
    assert body == b'{"error":"package blocked by firewall (rule \\"deny-widget-2\\", ruleset \\"eco-npm\\")"}\n'
    project = consumer(tmp_path, "app")
    r = npm(tmp_path, ["install", "widget@2.0.0"], cwd=project, registry=fw.url + "/")
    assert r.returncode != 0
    assert "403" in r.stderr and "package blocked by firewall" in r.stderr, r.stderr
    assert not (project / "node_modules" / "widget").exists()


def test_npm_latest_falls_back_when_every_installable_version_is_newer(npm_world, tmp_path):
    vd, fw = npm_world
    status, _, body = get(f"{fw.url}/stale")
    assert status == 200, body
    assert json.loads(body)["dist-tags"]["latest"] == "2.0.0"
    project = consumer(tmp_path, "app")
    r = npm(tmp_path, ["install", "stale"], cwd=project, registry=fw.url + "/")
    assert r.returncode == 0, r.stdout + r.stderr
    assert installed_version(project, "stale") == "2.0.0"


def test_npm_quarantine_of_every_version_refuses_the_packument(npm_world, tmp_path):
    vd, fw = npm_world
    status, headers, body = get(f"{fw.url}/fresh")
    assert status == 403
    assert body == b'{"error":"all versions of this package blocked by firewall"}'
    assert fw.decisions()["pkg:npm/fresh@1.0.0"]["effect"] == "quarantined"
    project = consumer(tmp_path, "app")
    r = npm(tmp_path, ["install", "fresh"], cwd=project, registry=fw.url + "/")
    assert r.returncode != 0
    assert "403" in r.stderr, r.stderr


TAG_RULES = """id: tags
rules:
  - id: deny-evil-2
    priority: 5
    action: deny
    match:
      - purl: pkg:npm/evil@2.0.0
  - id: young-widgets
    priority: 5
    action: allow
    quarantine_days: 3
    match:
      - purl: pkg:npm/young
"""


def test_npm_dist_tag_documents_name_what_the_packument_does(tmp_path, started):
    """A version document asked for by dist-tag is the version the tag names
    in the rewritten packument: "latest" is moved off a denied or
    quarantined version as the packument's is, another tag that names one
    is refused, and a version asked for by number is judged as its tarball
    is."""
    up = Files()
    started.append(up)

    def version_doc(name, v):
        return {"name": name, "version": v,
                "dist": {"tarball": f"{up.url}/{name}/-/{name}-{v}.tgz", "shasum": "0" * 40}}

    times = {"1.0.0": rfc3339(30), "2.0.0": rfc3339(1)}
    for name in ("young", "evil"):
        up.put(f"/{name}", json.dumps({
            "name": name, "dist-tags": {"latest": "2.0.0", "beta": "2.0.0", "stable": "1.0.0"},
            "versions": {v: version_doc(name, v) for v in times},
            "time": dict(times, created=times["1.0.0"], modified=times["2.0.0"])}), "application/json")
        # What the upstream answers for one version: a client asking for a
        # tag must not get the version the rules hold back.
        for sel, v in (("latest", "2.0.0"), ("beta", "2.0.0"), ("stable", "1.0.0"), ("1.0.0", "1.0.0"),
                       ("2.0.0", "2.0.0")):
            up.put(f"/{name}/{sel}", json.dumps(version_doc(name, v)), "application/json")
    fw = Sentrel(tmp_path, TAG_RULES, up.url, "npm")
    started.append(fw)

    blocked = {"young": b"young-widgets", "evil": b"deny-evil-2"}
    for name in ("young", "evil"):
        cases = [
            # path, status, the version answered
            (f"/{name}/latest", 200, "1.0.0"),
            (f"/{name}/latest/", 200, "1.0.0"),
            (f"/{name}/stable", 200, "1.0.0"),
            (f"/{name}/beta", 403, None),
            (f"/{name}/1.0.0", 200, "1.0.0"),
        ]
        for path, want, version in cases:
            for method in ("GET", "HEAD"):
                status, _, body = get(fw.url + path, method=method)
                assert status == want, (path, method, body)
            status, headers, body = get(fw.url + path)
            if version is None:
                assert headers["Content-Type"] == "application/json" and blocked[name] in body, (path, body)
                continue
            doc = json.loads(body)
            assert (doc["name"], doc["version"]) == (name, version), (path, doc)
            assert doc["dist"]["tarball"] == f"{fw.url}/{name}/-/{name}-{version}.tgz", (path, doc)
    # Quarantine holds a version back from the tags, not from its tarball.
    status, _, body = get(fw.url + "/young/2.0.0")
    assert status == 200 and json.loads(body)["version"] == "2.0.0", body
    status, _, _ = get(fw.url + "/evil/2.0.0")
    assert status == 403

    # npm reads the tag from the packument: the same version.
    env = dict(os.environ, npm_config_cache=str(tmp_path / "npm-cache"), npm_config_update_notifier="false")
    for name in ("young", "evil"):
        r = run([tool("npm"), "view", f"{name}@latest", "version", "--registry", fw.url + "/"], cwd=tmp_path,
                env=env)
        assert r.returncode == 0 and r.stdout.strip() == "1.0.0", r.stdout + r.stderr


def test_npm_packument_numbers_keep_their_text(tmp_path, started):
    up = Files()
    started.append(up)
    big = '{"name":"big","dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":{"name":"big","version":"1.0.0",' \
          '"dist":{"tarball":"%s/big/-/big-1.0.0.tgz","unpackedSize":9007199254740993,"fileCount":1.50e1}}}}' % up.url
    up.put("/big", big, "application/json")
    fw = Sentrel(tmp_path, "id: none\nrules: []\n", up.url, "npm")
    started.append(fw)
    status, _, body = get(f"{fw.url}/big")
    assert status == 200, body
    assert b'"unpackedSize":9007199254740993' in body
    assert b'"fileCount":1.50e1' in body
    assert f'"tarball":"{fw.url}/big/-/big-1.0.0.tgz"'.encode() in body


# ---------------------------------------------------------------- cargo


def cargo_env(tmp):
    home = tmp / "cargo-home"
    home.mkdir(exist_ok=True)
    return dict(os.environ, CARGO_HOME=str(home), CARGO_TERM_COLOR="never", CARGO_NET_RETRY="0",
                CARGO_HTTP_TIMEOUT="20")


def cargo_sparse_flags(cargo):
    """Sparse registries became stable in cargo 1.68; Debian 12's cargo
    reads them only as an unstable feature."""
    out = subprocess.run([cargo, "--version"], capture_output=True, text=True, timeout=30).stdout
    m = re.search(r"cargo 1\.(\d+)", out)
    assert m, out
    return ([], {}) if int(m.group(1)) >= 68 else (["-Z", "sparse-registry"],
                                                     {"__CARGO_TEST_CHANNEL_OVERRIDE_DO_NOT_USE_THIS": "nightly"})


def build_crate(tmp, name, version):
    src = tmp / f"crate-{name}-{version}"
    (src / "src").mkdir(parents=True)
    (src / "Cargo.toml").write_text(f'[package]\nname = "{name}"\nversion = "{version}"\nedition = "2018"\n'
                                    'description = "a test crate"\nlicense = "MIT"\n')
    (src / "src" / "lib.rs").write_text(f'pub fn version() -> &\'static str {{ "{version}" }}\n')
    r = run([tool("cargo"), "package", "--no-verify", "--allow-dirty", "--offline"], cwd=src, env=cargo_env(tmp))
    assert r.returncode == 0, r.stderr
    return (src / "target" / "package" / f"{name}-{version}.crate").read_bytes()


CARGO_RULES = """id: eco-cargo
rules:
  - id: deny-demo-1.1
    priority: 5
    action: deny
    match:
      - purl: pkg:cargo/demo-crate@1.1.0
"""


@pytest.fixture
def cargo_world(tmp_path, started):
    up = Files()
    started.append(up)
    up.put("/config.json", json.dumps({"dl": f"{up.url}/api/v1/crates", "api": up.url}), "application/json")
    lines = []
    for version, pubtime in (("1.0.0", rfc3339(40)), ("1.1.0", rfc3339(30)), ("1.2.0", rfc3339(0.5))):
        crate = build_crate(tmp_path, "demo-crate", version)
        up.put(f"/api/v1/crates/demo-crate/{version}/download", crate)
        lines.append(json.dumps({"name": "demo-crate", "vers": version, "deps": [],
                                 "cksum": hashlib.sha256(crate).hexdigest(), "features": {}, "yanked": False,
                                 "pubtime": pubtime}, separators=(",", ":")))
    up.put("/de/mo/demo-crate", "\n".join(lines) + "\n", "text/plain")
    fw = Sentrel(tmp_path, CARGO_RULES, up.url, "cargo", quarantine_days=3)
    started.append(fw)
    return up, fw


def cargo_project(tmp, index, requirement="1", lock=None):
    """A new project below tmp that depends on demo-crate (requirement) from
    the sparse registry at index, with lock as its Cargo.lock when given."""
    proj = tmp / f"app-{len(list(tmp.glob('app-*')))}"
    (proj / "src").mkdir(parents=True)
    (proj / "Cargo.toml").write_text(
        '[package]\nname = "app"\nversion = "0.1.0"\nedition = "2018"\n\n'
        f'[dependencies]\ndemo-crate = {{ version = "{requirement}", registry = "fw" }}\n')
    (proj / "src" / "main.rs").write_text("fn main() {}\n")
    cfg = proj / ".cargo"
    cfg.mkdir()
    (cfg / "config.toml").write_text(f'[registries.fw]\nindex = "sparse+{index}/"\n')
    if lock:
        (proj / "Cargo.lock").write_text(lock)
    return proj


def demo_crate_lock(index, version, crate):
    """A Cargo.lock that holds the project to demo-crate at version, whose
    .crate file is crate, from the sparse registry at index."""
    return ('version = 3\n\n[[package]]\nname = "app"\nversion = "0.1.0"\ndependencies = [\n "demo-crate",\n]\n\n'
            f'[[package]]\nname = "demo-crate"\nversion = "{version}"\nsource = "sparse+{index}/"\n'
            f'checksum = "{hashlib.sha256(crate).hexdigest()}"\n')


def cargo(tmp, proj, *args):
    flags, extra = cargo_sparse_flags(tool("cargo"))
    env = dict(cargo_env(tmp), **extra)
    return run([tool("cargo"), *flags, *args], cwd=proj, env=env)


def test_cargo_resolves_around_yanked_and_quarantined_versions(cargo_world, tmp_path):
    up, fw = cargo_world
    status, _, body = get(f"{fw.url}/de/mo/demo-crate")
    assert status == 200, body
    entries = [json.loads(line) for line in body.decode().splitlines()]
    assert [(e["vers"], e["yanked"]) for e in entries] == [("1.0.0", False), ("1.1.0", True)]
    status, _, body = get(f"{fw.url}/config.json")
    assert json.loads(body)["dl"] == f"{fw.url}/api/v1/crates"

    proj = cargo_project(tmp_path, fw.url)
    r = cargo(tmp_path, proj, "generate-lockfile")
    assert r.returncode == 0, r.stderr
    lock = (proj / "Cargo.lock").read_text()
    assert re.search(r'name = "demo-crate"\nversion = "1.0.0"', lock), lock
    # The crate comes through the firewall, and its checksum still matches.
    r = cargo(tmp_path, proj, "fetch")
    assert r.returncode == 0, r.stderr
    assert "/api/v1/crates/demo-crate/1.0.0/download" in up.paths()
    decisions = fw.decisions()
    assert decisions["pkg:cargo/demo-crate@1.1.0"]["effect"] == "flagged"
    assert decisions["pkg:cargo/demo-crate@1.2.0"]["effect"] == "quarantined"

    pinned = cargo_project(tmp_path, fw.url, "=1.1.0")
    r = cargo(tmp_path, pinned, "generate-lockfile")
    assert r.returncode != 0
    assert "demo-crate" in r.stderr and "1.1.0" in r.stderr, r.stderr


def test_cargo_download_of_a_denied_crate_is_refused(cargo_world, tmp_path):
    up, fw = cargo_world
    status, headers, body = get(f"{fw.url}/api/v1/crates/demo-crate/1.1.0/download")
    assert status == 403
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    assert body == b'crate blocked by firewall (rule "deny-demo-1.1", ruleset "eco-cargo")\n'
    assert "/api/v1/crates/demo-crate/1.1.0/download" not in up.paths()
    # A lock file that names the denied version: cargo still downloads it
    # (yanked versions stay usable when locked) and the firewall refuses.
    lock = demo_crate_lock(fw.url, "1.1.0", up.files["/api/v1/crates/demo-crate/1.1.0/download"][0])
    proj = cargo_project(tmp_path, fw.url, lock=lock)
    r = cargo(tmp_path, proj, "fetch", "--locked")
    assert r.returncode != 0
    assert "403" in r.stderr, r.stderr


# ---------------------------------------------------------------- RubyGems


def build_gem(tmp, name, version):
    src = tmp / f"gem-{name}-{version}"
    lib = name.replace("-", "_")
    (src / "lib").mkdir(parents=True)
    (src / "lib" / f"{lib}.rb").write_text(f'module {lib.title().replace("_", "")}; VERSION = "{version}"; end\n')
    (src / f"{name}.gemspec").write_text(
        f'Gem::Specification.new do |s|\n  s.name = "{name}"\n  s.version = "{version}"\n'
        '  s.summary = "a test gem"\n  s.authors = ["test"]\n  s.license = "MIT"\n'
        f'  s.files = ["lib/{lib}.rb"]\nend\n')
    env = dict(os.environ, HOME=str(tmp), SOURCE_DATE_EPOCH="1700000000")
    r = run([tool("gem"), "build", f"{name}.gemspec"], cwd=src, env=env)
    assert r.returncode == 0, r.stderr
    return (src / f"{name}-{version}.gem").read_bytes()


GEM_RULES = """id: eco-gem
rules:
  - id: deny-demo-1.1
    priority: 5
    action: deny
    match:
      - purl: pkg:gem/demo-gem@1.1.0
"""


@pytest.fixture
def gem_world(tmp_path, started):
    up = Files()
    started.append(up)
    repo = tmp_path / "gem-repo"
    (repo / "gems").mkdir(parents=True)
    info = "---\n"
    for version, created in (("1.0.0", rfc3339(40)), ("1.1.0", rfc3339(30)), ("1.2.0", rfc3339(0.5))):
        gem = build_gem(tmp_path, "demo-gem", version)
        (repo / "gems" / f"demo-gem-{version}.gem").write_bytes(gem)
        info += f"{version} |checksum:{hashlib.sha256(gem).hexdigest()},created_at:{created}\n"
    # The full index and gemspecs, for gem itself; the compact index, for bundler.
    r = run([tool("gem"), "generate_index", "--directory", repo], cwd=tmp_path, env=dict(os.environ, HOME=str(tmp_path)))
    assert r.returncode == 0, r.stderr
    for f in repo.rglob("*"):
        if f.is_file():
            up.put("/" + f.relative_to(repo).as_posix(), f.read_bytes())
    up.put("/info/demo-gem", info, "text/plain")
    up.put("/versions", f"created_at: {rfc3339(1)}\n---\ndemo-gem 1.0.0,1.1.0,1.2.0 "
           f"{hashlib.md5(info.encode()).hexdigest()}\n", "text/plain")
    up.put("/names", "---\ndemo-gem\n", "text/plain")
    fw = Sentrel(tmp_path, GEM_RULES, up.url, "gem", quarantine_days=3)
    started.append(fw)
    return up, fw


def bundle(tmp, proj, *args):
    env = dict(os.environ, HOME=str(tmp), BUNDLE_USER_HOME=str(tmp / "bundle-home"), BUNDLE_PATH=str(tmp / "gems"),
               BUNDLE_DISABLE_VERSION_CHECK="true", BUNDLE_GEMFILE=str(proj / "Gemfile"), BUNDLE_RETRY="0")
    return run([tool("bundle"), *args], cwd=proj, env=env)


def gem_project(tmp, fw, requirement, lock=None):
    proj = tmp / f"gemapp-{len(list(tmp.glob('gemapp-*')))}"
    proj.mkdir()
    (proj / "Gemfile").write_text(f'source "{fw.url}/"\ngem "demo-gem", "{requirement}"\n')
    if lock:
        (proj / "Gemfile.lock").write_text(lock)
    return proj


def test_bundler_resolves_around_denied_and_quarantined_versions(gem_world, tmp_path):
    up, fw = gem_world
    status, _, body = get(f"{fw.url}/info/demo-gem")
    assert status == 200, body
    assert [line.split(" ")[0] for line in body.decode().splitlines()] == ["---", "1.0.0"]

    proj = gem_project(tmp_path, fw, ">= 1.0")
    r = bundle(tmp_path, proj, "install")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "demo-gem (1.0.0)" in (proj / "Gemfile.lock").read_text()
    assert "/gems/demo-gem-1.0.0.gem" in up.paths()
    decisions = fw.decisions()
    assert decisions["pkg:gem/demo-gem@1.1.0"]["effect"] == "dropped"
    assert decisions["pkg:gem/demo-gem@1.2.0"]["effect"] == "quarantined"

    pinned = gem_project(tmp_path, fw, "= 1.1.0")
    r = bundle(tmp_path, pinned, "lock")
    assert r.returncode != 0
    assert "demo-gem" in r.stdout + r.stderr


def test_gem_download_of_a_denied_gem_is_refused(gem_world, tmp_path):
    up, fw = gem_world
    status, headers, body = get(f"{fw.url}/gems/demo-gem-1.1.0.gem")
    assert status == 403
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    assert body == b'gem blocked by firewall (rule "deny-demo-1.1", ruleset "eco-gem")\n'
    assert "/gems/demo-gem-1.1.0.gem" not in up.paths()

    def gem_install(version):
        return run([tool("gem"), "install", "demo-gem", "-v", version, "--clear-sources", "--source", fw.url + "/",
                    "--install-dir", tmp_path / f"gem-install-{version}", "--no-document"], cwd=tmp_path,
                   env=dict(os.environ, HOME=str(tmp_path)))

    # gem reads the full index, which no longer offers the denied version.
    r = gem_install("1.1.0")
    assert r.returncode != 0
    assert "'demo-gem' (= 1.1.0)" in r.stdout + r.stderr, r.stdout + r.stderr
    assert "/quick/Marshal.4.8/demo-gem-1.1.0.gemspec.rz" not in up.paths()
    r = gem_install("1.0.0")
    assert r.returncode == 0, r.stdout + r.stderr
    assert (tmp_path / "gem-install-1.0.0" / "gems" / "demo-gem-1.0.0" / "lib" / "demo_gem.rb").exists()

    # A bundle locked to the denied version no longer finds it.
    lock = (f"GEM\n  remote: {fw.url}/\n  specs:\n    demo-gem (1.1.0)\n\nPLATFORMS\n  ruby\n\n"
            "DEPENDENCIES\n  demo-gem (= 1.1.0)\n\nBUNDLED WITH\n   2.3.15\n")
    proj = gem_project(tmp_path, fw, "= 1.1.0", lock=lock)
    r = bundle(tmp_path, proj, "install")
    assert r.returncode != 0
    assert "demo-gem (1.1.0)" in r.stdout + r.stderr, r.stdout + r.stderr
    assert "/gems/demo-gem-1.1.0.gem" not in up.paths()

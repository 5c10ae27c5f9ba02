"""Each real client through harbell's own listener with the embedded firewall
on, against an upstream on loopback: the client installs an allowed package
and fails on a denied one, whose download never reaches the upstream. The
substitute engine runs the programs harbell generated; the firewall's rules,
audit log and work directory are the test's own."""

import hashlib
import json
import os
import re
import sys

import pytest

import test_eco_hex as hex_repo
import test_eco_maven_go_oci as mgo
import test_eco_rpm as rpm
from conftest import free_port, json_lines, stop_all
from engine_run_peers import SimpleIndex, wait_http
from sentrel_peers import Files, get, rfc3339, run, tool
from test_eco_npm_cargo_gem import (Verdaccio, build_crate, build_gem, cargo_env, cargo_project, cargo_sparse_flags,
                                    demo_crate_lock)
from test_eco_rpm import rpms  # noqa: F401 (fixture)
from test_engine_runs import started  # noqa: F401 (fixture: harbell running its programs)


@pytest.fixture
def upstreams():
    """Upstreams to stop when the test ends."""
    made = []
    yield made
    stop_all(reversed(made))


class Guarded:
    """harbell with one registry, the default route and of the given
    ecosystem, whose remote is upstream and whose requests the embedded
    firewall judges with rules."""

    def __init__(self, started, tmp, ecosystem, upstream, rules, registry=None, quarantine_days=0):
        self.dir = tmp / "firewall"
        self.dir.mkdir()
        (self.dir / "rules.yaml").write_text(rules)
        self.audit = self.dir / "audit.log"
        self.api = free_port()
        name = registry or ecosystem
        self.h = started(f"""\
virtual_registry:
  registries:
    - name: {name}
      default: true
      routes:
        - ecosystems: [{ecosystem}]
      remotes:
        - url: {upstream}
      enable_firewall: true
firewall:
  port: {free_port()}
  api_address: 127.0.0.1:{self.api}
  audit_log_output: {self.audit}
  work_dir: {self.dir / 'work'}
  default_quarantine_days: {quarantine_days}
  npm:
    signatures:
      enabled: false
  rulesets:
    - path: {self.dir / 'rules.yaml'}
""")
        wait_http(f"http://127.0.0.1:{self.api}/readyz", timeout=60, what="the embedded firewall")
        self.url = self.h.base

    def decisions(self):
        out = {}
        for entry in json_lines(self.audit):
            for d in entry.get("decisions") or []:
                out[d["purl"]] = d
        return out

    def tail(self):
        return self.h.stdout()[-3000:] + self.h.log_text()[-3000:]


# ---------------------------------------------------------------- npm

NPM_RULES = """id: clients
rules:
  - id: deny-widget-2
    priority: 5
    action: deny
    match:
      - purl: pkg:npm/widget@2.0.0
"""


def test_npm(started, upstreams, tmp_path):
    vd = Verdaccio(tmp_path)
    upstreams.append(vd)
    for v in ("1.0.0", "2.0.0"):
        vd.publish("widget", v)
    g = Guarded(started, tmp_path, "npm", vd.url, NPM_RULES)
    npm = tool("npm")
    env = dict(os.environ, npm_config_cache=str(tmp_path / "npm-cache"), npm_config_registry=g.url + "/",
               npm_config_audit="false", npm_config_fund="false", npm_config_update_notifier="false",
               npm_config_userconfig=str(tmp_path / "npmrc-none"))
    project = tmp_path / "app"
    project.mkdir()
    (project / "package.json").write_text('{"name":"app","version":"0.0.0","private":true}')

    # The upstream's latest is denied: the client gets the allowed one.
    r = run([npm, "install", "--no-package-lock", "widget"], project, env)
    assert r.returncode == 0, r.stdout + r.stderr + g.tail()
    assert json.loads((project / "node_modules/widget/package.json").read_text())["version"] == "1.0.0"

    r = run([npm, "install", "--no-package-lock", "widget@2.0.0"], project, env)
    assert r.returncode != 0
    assert "403" in r.stderr and "package blocked by firewall" in r.stderr, r.stderr
    assert json.loads((project / "node_modules/widget/package.json").read_text())["version"] == "1.0.0"
    assert g.decisions()["pkg:npm/widget@2.0.0"]["effect"] == "flagged"


NPM_TAG_RULES = NPM_RULES + """  - id: young-widget-3
    priority: 5
    action: allow
    quarantine_days: 3
    match:
      - purl: pkg:npm/widget@3.0.0
"""


def test_npm_dist_tag_documents(started, upstreams, tmp_path):
    """A version's document asked for by dist-tag names the version the
    rewritten packument's tag does: the upstream's latest, held in
    quarantine, and the version before it, denied, are both passed over."""
    vd = Verdaccio(tmp_path)
    upstreams.append(vd)
    for v in ("1.0.0", "2.0.0", "3.0.0"):
        vd.publish("widget", v)
    g = Guarded(started, tmp_path, "npm", vd.url, NPM_TAG_RULES)
    for path in ("/widget/latest", "/widget/latest/"):
        status, _, body = get(g.url + path)
        assert status == 200, (path, body, g.tail())
        doc = json.loads(body)
        assert (doc["name"], doc["version"]) == ("widget", "1.0.0"), (path, doc)
        assert doc["dist"]["tarball"].startswith(g.url + "/widget/-/widget-1.0.0.tgz"), doc
    assert g.decisions()["pkg:npm/widget@3.0.0"]["effect"] == "quarantined"

    npm = tool("npm")
    env = dict(os.environ, npm_config_cache=str(tmp_path / "npm-cache"), npm_config_update_notifier="false",
               npm_config_userconfig=str(tmp_path / "npmrc-none"))
    r = run([npm, "view", "widget@latest", "version", "--registry", g.url + "/"], tmp_path, env)
    assert r.returncode == 0 and r.stdout.strip() == "1.0.0", r.stdout + r.stderr


# ---------------------------------------------------------------- pip

PIP_RULES = """id: clients
rules:
  - id: deny-hbdemo-2
    priority: 5
    action: deny
    match:
      - purl: pkg:pypi/hbdemo@2.0
"""


def test_pip(started, upstreams, tmp_path):
    idx = SimpleIndex([("hbdemo", "1.0")])
    upstreams.append(idx)
    import engine_run_peers
    anchors = []
    for version in ("1.0", "2.0"):
        fname = f"hbdemo-{version}-py3-none-any.whl"
        data = engine_run_peers.wheel("hbdemo", version)
        idx.files[f"/files/{fname}"] = data
        anchors.append(f'<a href="{idx.url}/files/{fname}#sha256={hashlib.sha256(data).hexdigest()}">{fname}</a>')
    idx.pages["/simple/hbdemo/"] = "<!DOCTYPE html><html><body>" + "".join(anchors) + "</body></html>\n"
    g = Guarded(started, tmp_path, "pypi", idx.url, PIP_RULES)

    def pip_download(requirement, dest):
        return run([sys.executable, "-m", "pip", "download", "--no-deps", "--no-cache-dir",
                    "--disable-pip-version-check", "--index-url", g.url + "/simple/", "-d", dest, requirement],
                   tmp_path, dict(os.environ, PIP_CONFIG_FILE=os.devnull, PIP_NO_INPUT="1"))

    r = pip_download("hbdemo", tmp_path / "dl")
    assert r.returncode == 0, r.stdout + r.stderr + g.tail()
    assert sorted(p.name for p in (tmp_path / "dl").iterdir()) == ["hbdemo-1.0-py3-none-any.whl"]

    r = pip_download("hbdemo==2.0", tmp_path / "dl2")
    assert r.returncode != 0
    assert "No matching distribution found for hbdemo==2.0" in r.stderr, r.stderr
    assert not (tmp_path / "dl2").exists() or not list((tmp_path / "dl2").iterdir())
    assert "/files/hbdemo-2.0-py3-none-any.whl" not in idx.requests


# ---------------------------------------------------------------- cargo

CARGO_RULES = """id: clients
rules:
  - id: deny-demo-1.1
    priority: 5
    action: deny
    match:
      - purl: pkg:cargo/demo-crate@1.1.0
"""


def test_cargo(started, upstreams, tmp_path):
    up = Files()
    upstreams.append(up)
    up.put("/config.json", json.dumps({"dl": f"{up.url}/api/v1/crates", "api": up.url}), "application/json")
    lines = []
    for version in ("1.0.0", "1.1.0"):
        crate = build_crate(tmp_path, "demo-crate", version)
        up.put(f"/api/v1/crates/demo-crate/{version}/download", crate)
        lines.append(json.dumps({"name": "demo-crate", "vers": version, "deps": [],
                                 "cksum": hashlib.sha256(crate).hexdigest(), "features": {}, "yanked": False,
                                 "pubtime": rfc3339(30)}, separators=(",", ":")))
    up.put("/de/mo/demo-crate", "\n".join(lines) + "\n", "text/plain")
    g = Guarded(started, tmp_path, "cargo", up.url, CARGO_RULES)
    cargo = tool("cargo")
    flags, extra = cargo_sparse_flags(cargo)
    env = dict(cargo_env(tmp_path), **extra)

    proj = cargo_project(tmp_path, g.url)
    r = run([cargo, *flags, "generate-lockfile"], proj, env)
    assert r.returncode == 0, r.stderr + g.tail()
    assert re.search(r'name = "demo-crate"\nversion = "1.0.0"', (proj / "Cargo.lock").read_text())
    r = run([cargo, *flags, "fetch"], proj, env)
    assert r.returncode == 0, r.stderr + g.tail()
    assert "/api/v1/crates/demo-crate/1.0.0/download" in up.paths()

    # Locked to the denied version, cargo asks for it and is refused.
    lock = demo_crate_lock(g.url, "1.1.0", up.files["/api/v1/crates/demo-crate/1.1.0/download"][0])
    r = run([cargo, *flags, "fetch", "--locked"], cargo_project(tmp_path, g.url, lock=lock), env)
    assert r.returncode != 0
    assert "403" in r.stderr, r.stderr
    assert "/api/v1/crates/demo-crate/1.1.0/download" not in up.paths()


# ---------------------------------------------------------------- gem and bundler

GEM_RULES = """id: clients
rules:
  - id: deny-demo-1.1
    priority: 5
    action: deny
    match:
      - purl: pkg:gem/demo-gem@1.1.0
"""


def test_gem_and_bundler(started, upstreams, tmp_path):
    up = Files()
    upstreams.append(up)
    repo = tmp_path / "gem-repo"
    (repo / "gems").mkdir(parents=True)
    info = "---\n"
    for version in ("1.0.0", "1.1.0"):
        gem = build_gem(tmp_path, "demo-gem", version)
        (repo / "gems" / f"demo-gem-{version}.gem").write_bytes(gem)
        info += f"{version} |checksum:{hashlib.sha256(gem).hexdigest()},created_at:{rfc3339(30)}\n"
    r = run([tool("gem"), "generate_index", "--directory", repo], tmp_path, dict(os.environ, HOME=str(tmp_path)))
    assert r.returncode == 0, r.stderr
    for f in repo.rglob("*"):
        if f.is_file():
            up.put("/" + f.relative_to(repo).as_posix(), f.read_bytes())
    up.put("/info/demo-gem", info, "text/plain")
    up.put("/versions", f"created_at: {rfc3339(1)}\n---\ndemo-gem 1.0.0,1.1.0 "
           f"{hashlib.md5(info.encode()).hexdigest()}\n", "text/plain")
    up.put("/names", "---\ndemo-gem\n", "text/plain")
    g = Guarded(started, tmp_path, "rubygems", up.url, GEM_RULES)

    proj = tmp_path / "gemapp"
    proj.mkdir()
    (proj / "Gemfile").write_text(f'source "{g.url}/"\ngem "demo-gem", ">= 1.0"\n')
    env = dict(os.environ, HOME=str(tmp_path), BUNDLE_USER_HOME=str(tmp_path / "bundle-home"),
               BUNDLE_PATH=str(tmp_path / "gems"), BUNDLE_DISABLE_VERSION_CHECK="true",
               BUNDLE_GEMFILE=str(proj / "Gemfile"), BUNDLE_RETRY="0")
    r = run([tool("bundle"), "install"], proj, env)
    assert r.returncode == 0, r.stdout + r.stderr + g.tail()
    assert "demo-gem (1.0.0)" in (proj / "Gemfile.lock").read_text()
    assert "/gems/demo-gem-1.0.0.gem" in up.paths()

    def gem_install(version):
        return run([tool("gem"), "install", "demo-gem", "-v", version, "--clear-sources", "--source", g.url + "/",
                    "--install-dir", tmp_path / f"gem-install-{version}", "--no-document"], tmp_path,
                   dict(os.environ, HOME=str(tmp_path)))

    r = gem_install("1.0.0")
    assert r.returncode == 0, r.stdout + r.stderr + g.tail()
    assert (tmp_path / "gem-install-1.0.0/gems/demo-gem-1.0.0/lib/demo_gem.rb").exists()
    r = gem_install("1.1.0")
    assert r.returncode != 0
    assert "'demo-gem' (= 1.1.0)" in r.stdout + r.stderr, r.stdout + r.stderr
    assert not (tmp_path / "gem-install-1.1.0/gems/demo-gem-1.1.0").exists()
    assert "/gems/demo-gem-1.1.0.gem" not in up.paths()


# ---------------------------------------------------------------- go

GO_RULES = """id: clients
rules:
  - id: deny-hello-v13
    priority: 5
    action: deny
    match:
      - purl: pkg:golang/example.com/hello@v1.3.0
"""


def test_go(started, upstreams, tmp_path):
    proxy = mgo.go_proxy(tmp_path, {"v1.1.0": rfc3339(200), "v1.3.0": rfc3339(50)})
    upstreams.append(proxy)
    g = Guarded(started, tmp_path, "go", proxy.url, GO_RULES)
    env, work = mgo.go_env(tmp_path, g.url)

    r = run(["go", "get", f"{mgo.GO_MODULE}@v1.1.0"], work, env)
    assert r.returncode == 0, r.stderr + g.tail()
    assert f"{mgo.GO_MODULE} v1.1.0" in (work / "go.mod").read_text()
    r = run(["go", "get", f"{mgo.GO_MODULE}@v1.3.0"], work, env)
    assert r.returncode != 0
    assert 'package blocked by firewall (rule "deny-hello-v13", ruleset "clients")' in r.stderr, r.stderr
    assert f"{mgo.GO_MODULE} v1.1.0" in (work / "go.mod").read_text()
    assert not any(p.endswith("v1.3.0.zip") for p in proxy.paths())


# ---------------------------------------------------------------- mvn

MAVEN_RULES = """id: clients
rules:
  - id: deny-lib-13
    priority: 5
    action: deny
    match:
      - purl: pkg:maven/com.acme/lib@1.3
"""


def test_mvn(started, upstreams, tmp_path):
    repo = mgo.maven_repo(tmp_path, ["1.0", "1.1", "1.3"], {})
    upstreams.append(repo)
    g = Guarded(started, tmp_path, "maven", repo.url, MAVEN_RULES)

    # RELEASE resolves from the filtered list, whose checksum the client checks.
    r, local = mgo.mvn_get(tmp_path, g.url, "com.acme:lib:RELEASE")
    assert r.returncode == 0, r.stdout[-4000:] + g.tail()
    assert (local / "com/acme/lib/1.1/lib-1.1.jar").read_bytes() == repo.files["/com/acme/lib/1.1/lib-1.1.jar"][0]
    r, local = mgo.mvn_get(tmp_path, g.url, "com.acme:lib:1.3")
    assert r.returncode != 0
    assert "403" in r.stdout, r.stdout[-4000:]
    assert not (local / "com/acme/lib/1.3/lib-1.3.jar").exists()
    assert "/com/acme/lib/1.3/lib-1.3.jar" not in repo.paths()


# ---------------------------------------------------------------- dnf

RPM_RULES = """id: clients
rules:
  - id: deny-evil
    priority: 5
    action: deny
    match:
      - purl: pkg:rpm/evil
"""


def test_dnf(started, upstreams, tmp_path, rpms):
    rpm.make_repo(tmp_path / "upstream" / "el" / "x86_64", rpms, [("hello", "1.0"), ("evil", "1.0")])
    up = Files(tmp_path / "upstream")
    upstreams.append(up)
    g = Guarded(started, tmp_path, "rpm", up.url, RPM_RULES)
    dnf = rpm.Dnf(tmp_path, {"guarded": f"{g.url}/el/x86_64/"})

    assert dnf.available() == ["hello-1.0-1"]
    dest = tmp_path / "dest"
    r = dnf("install", "--downloadonly", f"--destdir={dest}", "hello")
    assert r.returncode == 0, r.stdout + r.stderr + g.tail()
    assert (dest / "hello-1.0-1.noarch.rpm").read_bytes() == rpms[("hello", "1.0")].read_bytes()
    r = dnf("install", "--downloadonly", f"--destdir={dest}", "evil")
    assert r.returncode != 0
    assert "No match for argument: evil" in r.stdout + r.stderr, r.stdout + r.stderr
    assert not (dest / "evil-1.0-1.noarch.rpm").exists()
    # Asked for by its path, the package is refused before the upstream.
    status, _, body = get(f"{g.url}/el/x86_64/Packages/evil-1.0-1.noarch.rpm")
    assert status == 403, body
    assert not any("evil-1.0-1.noarch.rpm" in p for p in up.paths())


# ---------------------------------------------------------------- skopeo

OCI_RULES = """id: clients
rules:
  - id: deny-hello-old
    priority: 5
    action: deny
    match:
      - type: oci
        namespace: library
        name: hello
        qualifiers:
          tag: "0.9"
"""


def test_skopeo(started, upstreams, tmp_path):
    skopeo = tool("skopeo")
    reg = mgo.Registry(tmp_path)
    upstreams.append(reg)
    layout, _ = mgo.oci_layout(tmp_path)
    env = dict(os.environ, HOME=str(tmp_path), XDG_RUNTIME_DIR=str(tmp_path))
    policy = tmp_path / "policy.json"
    policy.write_text('{"default":[{"type":"insecureAcceptAnything"}]}')
    common = ["--policy", policy, "--insecure-policy"]
    for tag in ("1.0", "0.9"):
        r = run([skopeo, *common, "copy", "--dest-tls-verify=false", f"oci:{layout}:1.0",
                 f"docker://127.0.0.1:{reg.port}/library/hello:{tag}"], tmp_path, env)
        assert r.returncode == 0, r.stderr
    g = Guarded(started, tmp_path, "oci", reg.url, OCI_RULES)
    host = f"127.0.0.1:{g.h.http_port}"

    out = tmp_path / "out"
    r = run([skopeo, *common, "copy", "--src-tls-verify=false", f"docker://{host}/library/hello:1.0",
             f"oci:{out}:1.0"], tmp_path, env)
    assert r.returncode == 0, r.stderr + g.tail()
    r = run([skopeo, *common, "inspect", "--tls-verify=false", f"docker://{host}/library/hello:0.9"], tmp_path, env)
    assert r.returncode != 0
    assert 'denied: package blocked by firewall (rule \\"deny-hello-old\\", ruleset \\"clients\\")' in r.stderr, r.stderr


# ---------------------------------------------------------------- rebar3 (Hex)

def test_rebar3(started, upstreams, tmp_path):
    repo = hex_repo.HexRepo()
    upstreams.append(repo)
    repo.add("hbdemo", ["1.0.0", "1.1.0"])
    g = Guarded(started, tmp_path, "hex", repo.url, hex_repo.HEX_RULES)
    hex_repo.check_rebar3_through(tmp_path, g.url, repo, g.audit)

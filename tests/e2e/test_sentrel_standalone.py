"""The standalone firewall program `sentrel` in front of real registries on
loopback, used by unmodified clients: npm against a verdaccio that the test
publishes to, pip against a simple index served from a directory. A denied
version is absent from what the client sees, or refused in the client's
own terms."""

import json
import os
import pathlib
import signal
import subprocess
import time

import pytest

from conftest import binary, free_port, stop_all
import sentrel_peers as peers
from sentrel_peers import Sentrel, get, require, stop, wait_for, wheel

# Debian's interpreter and pip (python3-pip), not whatever python runs pytest.
SYSTEM_PYTHON = "/usr/bin/python3"


def sentrel_bin():
    return binary("sentrel", "cmd", "sentrel")


class Verdaccio(peers.Verdaccio):
    """Packages reach it by `npm publish`."""

    def publish(self, tmp: pathlib.Path, name, version):
        pkg = tmp / f"src-{name}-{version}"
        pkg.mkdir()
        (pkg / "package.json").write_text(json.dumps({"name": name, "version": version, "main": "index.js",
                                                      "license": "MIT"}))
        (pkg / "index.js").write_text(f"module.exports = {json.dumps(version)};\n")
        # Anonymous publishing is open; npm only insists on some token.
        (pkg / ".npmrc").write_text(f"//127.0.0.1:{self.port}/:_authToken=anonymous\n")
        # Its own cache, so that installing later fetches the tarball again.
        r = npm(tmp, ["publish", "--registry", self.url + "/", "--userconfig", str(pkg / ".npmrc")], cwd=pkg,
                cache=tmp / "publish-cache")
        assert r.returncode == 0, r.stdout + r.stderr


def npm(tmp, args, cwd, registry=None, cache=None):
    env = dict(os.environ, npm_config_cache=str(cache or tmp / "npm-cache"), npm_config_update_notifier="false",
               npm_config_fund="false", npm_config_audit="false")
    if registry:
        env["npm_config_registry"] = registry
    return subprocess.run(["npm", *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=120)


RULES_NPM = """id: standalone-npm
rules:
  - id: deny-tiny-lib-1.1.0
    priority: 5
    action: deny
    reason: known bad release
    match:
      - purl: pkg:npm/tiny-lib@1.1.0
  - id: deny-evil-lib
    priority: 5
    action: deny
    reason: malware
    match:
      - purl: pkg:npm/evil-lib
"""


@pytest.fixture
def npm_setup(tmp_path):
    vd = Verdaccio(tmp_path)
    started = []
    try:
        for name, version in (("tiny-lib", "1.0.0"), ("tiny-lib", "1.1.0"), ("evil-lib", "1.0.0")):
            vd.publish(tmp_path, name, version)
        # A host route: the upstream gets the client's own paths, and the
        # rewritten links name the configured host and the listener's port.
        # The route names the ecosystem, so that a client that does not say
        # it is npm still gets the filtered documents.
        fw = Sentrel(tmp_path, RULES_NPM, registries=(
                     f"  - name: npm-local\n    remote_url: {vd.url}\n"
                     "    routes:\n      - host: 127.0.0.1\n        force_ecosystem: npm\n"))
        started.append(fw)
        yield vd, fw
    finally:
        stop_all([*started, vd])


def test_npm_install_through_the_firewall(npm_setup, tmp_path):
    vd, fw = npm_setup
    project = tmp_path / "project"
    project.mkdir()
    (project / "package.json").write_text(json.dumps({"name": "consumer", "version": "0.0.0", "private": True}))
    registry = fw.url + "/"

    # The denied latest release is gone: npm picks the newest allowed one,
    # and its tarball comes through the firewall.
    r = npm(tmp_path, ["install", "tiny-lib", "--registry", registry], cwd=project)
    assert r.returncode == 0, r.stdout + r.stderr + fw.logs()
    installed = json.loads((project / "node_modules" / "tiny-lib" / "package.json").read_text())
    assert installed["version"] == "1.0.0"
    entries = fw.audit_entries()
    assert any(e["kind"] == "download" and e["purl"] == "pkg:npm/tiny-lib@1.0.0" and e["outcome"] == "served"
               for e in entries), entries
    listing = [e for e in entries if e["kind"] == "listing" and e["purl"] == "pkg:npm/tiny-lib"]
    assert listing and any(d["purl"] == "pkg:npm/tiny-lib@1.1.0" and d["action"] == "deny"
                           for d in listing[0]["decisions"]), listing

    # The denied version asked for by name: npm fails in its own terms,
    # either finding no such version or naming the refusing rule.
    r = npm(tmp_path, ["install", "tiny-lib@1.1.0", "--registry", registry], cwd=project)
    assert r.returncode != 0
    assert "ETARGET" in r.stderr or ("E403" in r.stderr and "deny-tiny-lib-1.1.0" in r.stderr), r.stderr
    installed = json.loads((project / "node_modules" / "tiny-lib" / "package.json").read_text())
    assert installed["version"] == "1.0.0"

    # A wholly denied package is refused.
    r = npm(tmp_path, ["install", "evil-lib", "--registry", registry], cwd=project)
    assert r.returncode != 0
    assert "evil-lib" in r.stderr
    assert not (project / "node_modules" / "evil-lib").exists()

    # The denied tarball fetched directly is refused too, with the rule named.
    status, _, _ = get(f"{fw.url}/tiny-lib/-/tiny-lib-1.1.0.tgz")
    assert status == 403

    assert any(e["kind"] == "download" and e["purl"] == "pkg:npm/tiny-lib@1.1.0" and e["action"] == "deny"
               for e in fw.audit_entries())


def test_npm_manifest_links_ignore_the_client_host(npm_setup):
    vd, fw = npm_setup
    # A Host of the client's choosing that still matches no route is not
    # served; one that matches the route names only the configured host.
    status, _, body = get(f"{fw.url}/tiny-lib", headers={"Host": "evil.example"})
    assert status == 404
    status, _, body = get(f"{fw.url}/tiny-lib", headers={"Host": "127.0.0.1:1"})
    assert status == 200, body
    doc = json.loads(body)
    # npm keeps a denied version listed but never makes it the latest; its
    # tarball is refused (above). Every link names the firewall.
    assert doc["dist-tags"]["latest"] == "1.0.0"
    for version in doc["versions"].values():
        tarball = version["dist"]["tarball"]
        assert tarball.startswith(fw.url + "/"), tarball


RULES_PYPI = """id: standalone-pypi
rules:
  - id: deny-tinypkg-2.0
    priority: 5
    action: deny
    reason: known bad release
    match:
      - purl: pkg:pypi/tinypkg@2.0
"""


@pytest.fixture
def pypi_setup(tmp_path):
    import hashlib
    # The index lives below /pypi, as the prefix route forwards it upstream.
    root = tmp_path / "index"
    files = root / "pypi" / "files"
    files.mkdir(parents=True)
    links = []
    for version in ("1.0", "2.0"):
        fname = f"tinypkg-{version}-py3-none-any.whl"
        data = wheel("tinypkg", version)
        (files / fname).write_bytes(data)
        links.append(f'<a href="../../files/{fname}#sha256={hashlib.sha256(data).hexdigest()}">{fname}</a><br>')
    page = root / "pypi" / "simple" / "tinypkg"
    page.mkdir(parents=True)
    (page / "index.html").write_text("<!DOCTYPE html><html><body>\n" + "\n".join(links) + "\n</body></html>\n")
    index_port = free_port()
    index = subprocess.Popen([SYSTEM_PYTHON, "-m", "http.server", str(index_port), "--bind", "127.0.0.1",
                              "--directory", str(root)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    fw = None
    try:
        wait_for(f"http://127.0.0.1:{index_port}/pypi/simple/tinypkg/", "simple index", proc=index)
        fw = Sentrel(tmp_path, RULES_PYPI, registries=(
                     f"  - name: pypi-local\n    remote_url: http://127.0.0.1:{index_port}\n"
                     "    routes:\n      - path_prefix: /pypi\n"))
        yield fw
    finally:
        if fw is not None:
            fw.stop()
        stop(index)


def pip_download(tmp, index_url, requirement):
    out = tmp / f"dl-{requirement.replace('=', '_')}"
    env = dict(os.environ, PIP_CONFIG_FILE=os.devnull, PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PIP_INDEX_URL", None)
    env.pop("PIP_EXTRA_INDEX_URL", None)
    r = subprocess.run([require(SYSTEM_PYTHON), "-m", "pip", "download", "--no-deps", "--only-binary=:all:",
                        "--index-url", index_url, "-d", str(out), requirement],
                       env=env, capture_output=True, text=True, timeout=120)
    return r, sorted(p.name for p in out.glob("*")) if out.exists() else []


def test_pip_download_through_the_firewall(pypi_setup, tmp_path):
    fw = pypi_setup
    index_url = fw.url + "/pypi/simple/"

    # The denied newest release is absent: pip takes the allowed one.
    r, got = pip_download(tmp_path, index_url, "tinypkg")
    assert r.returncode == 0, r.stdout + r.stderr + fw.logs()
    assert got == ["tinypkg-1.0-py3-none-any.whl"]

    # Asked for by version, pip finds no distribution.
    r, got = pip_download(tmp_path, index_url, "tinypkg==2.0")
    assert r.returncode != 0
    assert "No matching distribution found for tinypkg==2.0" in r.stderr, r.stderr
    assert got == []


def test_validate_and_version(tmp_path):
    good = tmp_path / "good.yaml"
    good.write_text("address: 127.0.0.1\nregistries:\n  - name: r\n    remote_url: http://127.0.0.1:1\n"
                    "    routes:\n      - path_prefix: /r\n")
    bad = tmp_path / "bad.yaml"
    bad.write_text("address: 127.0.0.1\nmode: loud\n")
    r = subprocess.run([str(sentrel_bin()), "-validate", str(good)], capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stdout) == (0, "configuration is valid\n"), r.stderr
    r = subprocess.run([str(sentrel_bin()), "--validate"], env=dict(os.environ, SENTREL_CONFIG=str(bad)),
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert r.stderr.startswith("configuration is invalid: "), r.stderr
    r = subprocess.run([str(sentrel_bin()), "-version"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and r.stdout.strip(), r.stderr
    r = subprocess.run([str(sentrel_bin()), "-bogus"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 2
    assert "flag provided but not defined: -bogus" in r.stderr


def test_sighup_reloads_rulesets_and_sigterm_stops_cleanly(tmp_path):
    index_port = free_port()
    fw = Sentrel(tmp_path, "id: local\nrules: []\n", registries=(
                 f"  - name: r\n    remote_url: http://127.0.0.1:{index_port}\n    routes:\n      - path_prefix: /r\n"))
    try:
        evaluate = f"http://127.0.0.1:{fw.api_port}/api/eval?purl=pkg:npm/late-bad@1.0.0"
        assert get(evaluate)[0] == 200
        (fw.dir / "rules.yaml").write_text(
            "id: local\nrules:\n  - id: deny-late-bad\n    action: deny\n    match:\n"
            "      - purl: pkg:npm/late-bad\n")
        fw.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 60
        while get(evaluate)[0] != 403 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert get(evaluate)[0] == 403, fw.logs()
        assert fw.proc.poll() is None, fw.logs()
        status, _, body = get(f"{fw.url}/healthz")
        assert (status, body) == (200, b"ready\n")
        status, _, _ = get(f"{fw.url}/no-route-here")
        assert status == 404
    finally:
        rc = fw.stop()
    assert rc == 0, fw.logs()
    assert "stopped Sentrel" in fw.logs()

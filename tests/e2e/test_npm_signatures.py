"""npm registry signatures through the standalone firewall `sentrel`: an
upstream on loopback serves packuments whose versions are signed with a P-256
key made by the test (signed with the openssl command), the firewall trusts
that key from a trusted-keys file, and the real npm client installs what
verifies and is refused what does not."""

import base64
import gzip
import hashlib
import io
import json
import os
import subprocess
import tarfile
import time

import pytest

from conftest import free_port
from sentrel_peers import Files, Sentrel, get, run, tool

RULES = """id: npm-signatures
rules: []
"""


class KeyPair:
    """A P-256 key pair on disk; signs with the openssl command."""

    def __init__(self, directory, keyid):
        self.keyid = keyid
        self.pem = directory / f"{keyid.replace(':', '_')}.pem"
        r = subprocess.run([tool("openssl"), "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
                            str(self.pem)], capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        r = subprocess.run([tool("openssl"), "ec", "-in", str(self.pem), "-pubout", "-outform", "DER"],
                           capture_output=True, timeout=30)
        assert r.returncode == 0, r.stderr
        self.spki = base64.b64encode(r.stdout).decode()

    def sign(self, payload):
        r = subprocess.run([tool("openssl"), "dgst", "-sha256", "-sign", str(self.pem)], input=payload.encode(),
                           capture_output=True, timeout=30)
        assert r.returncode == 0, r.stderr
        return base64.b64encode(r.stdout).decode()


def tarball(name, version):
    """The same bytes on every call (the gzip header carries no time), so a
    package published twice keeps the integrity its first document names."""
    buf = io.BytesIO()
    with gzip.GzipFile(fileobj=buf, mode="wb", mtime=0) as gz, tarfile.open(fileobj=gz, mode="w") as tar:
        for fname, text in (("package.json", json.dumps({"name": name, "version": version, "main": "index.js"})),
                            ("index.js", f"module.exports = {json.dumps(version)};\n")):
            data = text.encode()
            info = tarfile.TarInfo(f"package/{fname}")
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def publish(upstream, key, name, version, served_as=None, tamper=False):
    """Puts a one-version packument and its tarball on the upstream; with
    tamper the signature covers another integrity than the one served."""
    tgz = tarball(name, version)
    integrity = "sha512-" + base64.b64encode(hashlib.sha512(tgz).digest()).decode()
    signed = integrity if not tamper else "sha512-" + base64.b64encode(hashlib.sha512(b"other").digest()).decode()
    path = f"/{name}/-/{name}-{version}.tgz"
    doc = {"name": name, "dist-tags": {"latest": version}, "versions": {version: {
        "name": name, "version": version, "main": "index.js",
        "dist": {"shasum": hashlib.sha1(tgz).hexdigest(), "integrity": integrity, "tarball": upstream.url + path,
                 "signatures": [{"keyid": key.keyid, "sig": key.sign(f"{name}@{version}:{signed}")}]}}},
           "time": {version: "2020-01-01T00:00:00.000Z"}}
    upstream.put(f"/{served_as or name}", json.dumps(doc), "application/json")
    upstream.put(path, tgz, "application/octet-stream")


class SigningSentrel(Sentrel):
    """`sentrel` with registry signature checks on, trusting keys_file (or,
    with boot, npm's keys from that file in the trust repository's format)."""

    def __init__(self, tmp, remote, keys_file, boot=False):
        # The trust repository is never reached: no root is configured, so
        # only the trusted keys or the boot keys are in force.
        super().__init__(tmp, RULES, remote=remote, ecosystem="npm", npm_signatures={
            "enabled": "true", "repository_url": f"http://127.0.0.1:{free_port()}",
            "boot_keys" if boot else "trusted_keys": keys_file})


@pytest.fixture
def signed_world(tmp_path):
    key, stranger = KeyPair(tmp_path, "SHA256:local"), KeyPair(tmp_path, "SHA256:stranger")
    keys_file = tmp_path / "trusted-keys.json"
    keys_file.write_text(json.dumps({"keys": [{"keyid": key.keyid, "keytype": "ecdsa-sha2-nistp256",
                                               "scheme": "ecdsa-sha2-nistp256", "key": key.spki,
                                               "expires": None}]}))
    upstream = Files()
    fw = None
    try:
        publish(upstream, key, "good-lib", "1.0.0")
        publish(upstream, key, "bad-lib", "1.0.0", tamper=True)
        # Signed by a key the firewall does not know, from a registry that
        # is not npm's: nothing to check it against, so it passes.
        publish(upstream, stranger, "stranger-lib", "1.0.0")
        # The registry answers /swapped-lib with good-lib's document.
        publish(upstream, key, "good-lib", "1.0.0", served_as="swapped-lib")
        fw = SigningSentrel(tmp_path, upstream.url, keys_file)
        yield upstream, fw
    finally:
        if fw is not None:
            fw.stop()
        upstream.stop()


def npm(tmp, args, cwd, registry):
    env = dict(os.environ, npm_config_cache=str(tmp / "npm-cache"), npm_config_update_notifier="false",
               npm_config_fund="false", npm_config_audit="false", npm_config_registry=registry,
               # A refused packument is final: no retries with back-off.
               npm_config_fetch_retries="0")
    return run([tool("npm"), *args], cwd=cwd, env=env)


def test_npm_installs_what_verifies_and_is_refused_the_rest(signed_world, tmp_path):
    upstream, fw = signed_world
    project = tmp_path / "project"
    project.mkdir()
    (project / "package.json").write_text(json.dumps({"name": "consumer", "version": "0.0.0", "private": True}))
    registry = fw.url + "/"

    for name in ("good-lib", "stranger-lib"):
        r = npm(tmp_path, ["install", name], cwd=project, registry=registry)
        assert r.returncode == 0, r.stdout + r.stderr + fw.logs()
        installed = json.loads((project / "node_modules" / name / "package.json").read_text())
        assert installed["version"] == "1.0.0"

    r = npm(tmp_path, ["install", "bad-lib"], cwd=project, registry=registry)
    assert r.returncode != 0
    assert "502" in r.stderr, r.stderr
    assert not (project / "node_modules" / "bad-lib").exists()

    status, headers, body = get(f"{fw.url}/bad-lib")
    assert status == 502
    assert body == b'{"error":"registry returned a manifest whose signatures do not verify"}'
    assert headers["Content-Type"] == "application/json"
    status, _, body = get(f"{fw.url}/swapped-lib")
    assert status == 502
    assert body == b'{"error":"registry returned a manifest for another package"}'

    decisions = fw.decisions()
    assert decisions["pkg:npm/bad-lib@1.0.0"]["rule_id"] == "npm-registry-signature", decisions
    assert decisions["pkg:npm/bad-lib@1.0.0"]["effect"] == "dropped"
    assert decisions["pkg:npm/swapped-lib"]["rule_id"] == "npm-registry-signature"
    assert "pkg:npm/good-lib@1.0.0" not in decisions
    assert "npm registry signature check failed" in fw.logs()


def test_trusted_keys_file_faults_stop_the_start(tmp_path):
    key = KeyPair(tmp_path, "SHA256:twice")
    keys_file = tmp_path / "trusted-keys.json"
    entry = {"keyid": key.keyid, "keytype": "ecdsa-sha2-nistp256", "key": key.spki}
    keys_file.write_text(json.dumps({"keys": [entry, entry]}))
    with pytest.raises(AssertionError) as failed:
        SigningSentrel(tmp_path, "http://127.0.0.1:9", keys_file).stop()
    log = (tmp_path / "sentrel" / "sentrel.log").read_text()
    assert "npm signatures: trusted_keys: " in log and "listed twice" in log, str(failed.value)


def test_a_packument_served_with_another_success_status_is_refused(tmp_path):
    """A 203 answer would skip the checks: while keys are in force it is
    refused, recorded under the signature rule, with no body."""
    import http.server
    import threading

    key = KeyPair(tmp_path, "SHA256:local")
    keys_file = tmp_path / "trusted-keys.json"
    keys_file.write_text(json.dumps({"keys": [{"keyid": key.keyid, "keytype": "ecdsa-sha2-nistp256",
                                               "key": key.spki}]}))
    files = Files()
    publish(files, key, "partial-lib", "1.0.0")
    body = files.files["/partial-lib"][0]

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(203 if self.path == "/partial-lib" else 200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    fw = None
    try:
        fw = SigningSentrel(tmp_path, f"http://127.0.0.1:{server.server_address[1]}", keys_file)
        status, _, got = get(f"{fw.url}/partial-lib")
        assert status == 502, got
        assert got == b""
        decisions = fw.decisions()
        assert decisions["pkg:npm/partial-lib"]["rule_id"] == "npm-registry-signature", decisions
    finally:
        if fw is not None:
            fw.stop()
        server.shutdown()
        server.server_close()
        files.stop()


def test_boot_keys_in_the_trust_repository_format_are_checked(tmp_path):
    """npm's keys from a boot file, as the trust repository publishes them:
    the program loads them at start, keeps them when the repository cannot
    be used, and refuses a version whose signature by them does not verify."""
    key = KeyPair(tmp_path, "SHA256:boot")
    boot = tmp_path / "npm-keys.json"
    boot.write_text(json.dumps({"keys": [{"keyId": key.keyid, "keyUsage": "npm:signatures",
                                          "publicKey": {"rawBytes": key.spki}}]}))
    upstream = Files()
    fw = None
    try:
        publish(upstream, key, "good-lib", "1.0.0")
        publish(upstream, key, "bad-lib", "1.0.0", tamper=True)
        fw = SigningSentrel(tmp_path, upstream.url, boot, boot=True)
        status, _, body = get(f"{fw.url}/good-lib")
        assert status == 200, body
        assert json.loads(body)["versions"]["1.0.0"]["dist"]["tarball"].startswith(fw.url + "/")
        status, _, body = get(f"{fw.url}/bad-lib")
        assert status == 502
        assert body == b'{"error":"registry returned a manifest whose signatures do not verify"}'
        # The first fetch from the repository runs in the background: its
        # line comes when it has failed, not with the answers above.
        deadline = time.monotonic() + 60
        while "using the boot keys" not in fw.logs() and time.monotonic() < deadline:
            time.sleep(0.1)
        logs = fw.logs()
        assert 'msg="loaded boot signing keys" keys=1' in logs, logs
        assert 'msg="could not load signing keys, using the boot keys"' in logs, logs
        # The built-in root starts the chain: the repository (which holds
        # none of it here) was asked, and its failure left the boot keys.
        boot_line = next(l for l in logs.splitlines() if "using the boot keys" in l)
        assert "repository=http://127.0.0.1:" in boot_line, boot_line
        assert 'package=bad-lib version=1.0.0 reason="invalid registry signature"' in logs, logs
        decision = fw.decisions()["pkg:npm/bad-lib@1.0.0"]
        assert (decision["rule_id"], decision["effect"]) == ("npm-registry-signature", "dropped"), decision
        assert "pkg:npm/good-lib@1.0.0" not in fw.decisions()
    finally:
        if fw is not None:
            fw.stop()
        upstream.stop()

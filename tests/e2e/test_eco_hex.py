"""Hex through the standalone firewall `sentrel` with the real client:
Debian's `rebar3` fetches packages from a Hex repository the test builds and
serves on loopback. The repository is what rebar3 checks: each package's
registry document is a signed protocol buffer (RSA over SHA-512, with a key
made for the test and given to rebar3 as the repository's public key), and
each tarball carries the inner and outer checksums the registry names. An
allowed version is fetched through every one of those checks; a denied one is
refused before the upstream."""

import gzip
import hashlib
import io
import json
import os
import tarfile

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from sentrel_peers import Files, Sentrel, get, run, started, tool  # noqa: F401 (fixture)


def _varint(n):
    out = bytearray()
    while True:
        low, n = n & 0x7F, n >> 7
        if not n:
            out.append(low)
            return bytes(out)
        out.append(low | 0x80)


def _field(number, data):
    """A length-delimited protocol buffer field."""
    data = data.encode() if isinstance(data, str) else data
    return _varint(number << 3 | 2) + _varint(len(data)) + data


def _tar(members, gz=False):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz" if gz else "w", format=tarfile.USTAR_FORMAT) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size, info.mtime, info.mode = len(data), 1704067200, 0o644
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def hex_tarball(name, version):
    """A package tarball of format 3 holding one Erlang module that returns
    its version: (tarball, inner checksum, outer checksum)."""
    files = [(f"src/{name}.erl", f'-module({name}).\n-export([version/0]).\nversion() -> "{version}".\n'.encode()),
             (f"src/{name}.app.src", (f'{{application,{name},[{{description,"demo"}},{{vsn,"{version}"}},'
                                      '{applications,[kernel,stdlib]},{registered,[]}]}.\n').encode())]
    contents = _tar(files, gz=True)
    meta = "".join(f"{term}.\n" for term in (
        f'{{<<"name">>,<<"{name}">>}}', f'{{<<"version">>,<<"{version}">>}}', f'{{<<"app">>,<<"{name}">>}}',
        '{<<"description">>,<<"demo">>}', '{<<"licenses">>,[<<"MIT">>]}', '{<<"build_tools">>,[<<"rebar3">>]}',
        '{<<"requirements">>,[]}', '{<<"files">>,[' + ",".join(f'<<"{p}">>' for p, _ in files) + "]}")).encode()
    inner = hashlib.sha256(b"3" + meta + contents).digest()
    tarball = _tar([("VERSION", b"3"), ("CHECKSUM", inner.hex().upper().encode()), ("metadata.config", meta),
                    ("contents.tar.gz", contents)])
    return tarball, inner, hashlib.sha256(tarball).digest()


class HexRepo:
    """A Hex repository named `name` on a static loopback upstream, signed
    with a key of its own."""

    def __init__(self, name="local"):
        self.name = name
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.public_pem = self.key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        self.files = Files()
        self.url = self.files.url

    def add(self, package, versions):
        releases = b""
        for v in versions:
            tarball, inner, outer = hex_tarball(package, v)
            # rebar3 keeps a tarball by its ETag and refuses an answer without one.
            self.files.put(f"/tarballs/{package}-{v}.tar", tarball, "application/octet-stream",
                           ETag=f'"{outer.hex()}"')
            releases += _field(1, _field(1, v) + _field(2, inner) + _field(5, outer))
        payload = releases + _field(2, package) + _field(3, self.name)
        signature = self.key.sign(payload, padding.PKCS1v15(), hashes.SHA512())
        self.files.put(f"/packages/{package}", gzip.compress(_field(1, payload) + _field(2, signature), mtime=0),
                       "application/octet-stream")

    def paths(self):
        return self.files.paths()

    def stop(self):
        self.files.stop()


def rebar3_get_deps(tmp, name, repo_url, public_pem, package, version):
    """`rebar3 get-deps` of a project needing package at exactly version,
    with the Hex repository at repo_url as its only one (hex.pm replaced)."""
    home = tmp / f"{name}-home"
    (home / ".config" / "rebar3").mkdir(parents=True)
    (home / ".config" / "rebar3" / "rebar.config").write_text(
        '{hex, [{repos, replace, [#{name => <<"local">>, repo_url => <<"%s">>, '
        'repo_public_key => <<"%s">>}]}]}.\n' % (repo_url, public_pem))
    app = tmp / name
    (app / "src").mkdir(parents=True)
    (app / "src" / "app.app.src").write_text('{application,app,[{vsn,"0.1.0"},{applications,[kernel,stdlib]}]}.\n')
    (app / "rebar.config").write_text(f'{{deps, [{{{package}, "{version}"}}]}}.\n')
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(HOME=str(home), REBAR_GLOBAL_CONFIG_DIR=str(home), REBAR_CACHE_DIR=str(tmp / f"{name}-cache"),
               REBAR_COLOR="none", QUIET="", DEBUG="1")
    r = run([tool("rebar3"), "get-deps"], app, env)
    return r, app / "_build" / "default" / "lib" / package


def fetched_version(lib):
    """The version in the fetched package's module, or None."""
    src = lib / "src" / f"{lib.name}.erl"
    if not src.exists():
        return None
    return src.read_text().split('version() -> "', 1)[1].split('"', 1)[0]


HEX_RULES = """id: hex-clients
rules:
  - id: deny-hbdemo-11
    priority: 5
    action: deny
    match:
      - purl: pkg:hex/hbdemo@1.1.0
"""

REFUSAL = b'package blocked by firewall (rule "deny-hbdemo-11", ruleset "hex-clients")\n'


def check_rebar3_through(tmp, url, repo, audit_log):
    """rebar3 through the firewall at url: the allowed version arrives past
    rebar3's signature and checksum checks, the denied one is refused before
    the upstream, and the refusal reads as the firewall wrote it."""
    r, lib = rebar3_get_deps(tmp, "allowed", url, repo.public_pem, "hbdemo", "1.0.0")
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-2000:]
    assert fetched_version(lib) == "1.0.0"
    assert "/tarballs/hbdemo-1.0.0.tar" in repo.paths()

    r, lib = rebar3_get_deps(tmp, "denied", url, repo.public_pem, "hbdemo", "1.1.0")
    assert r.returncode != 0, r.stdout[-4000:]
    # rebar3 names the status of a refused tarball but shows no body: the
    # firewall's reason is read below as any client would get it.
    assert "Request for package hbdemo-1.1.0 failed: status code 403" in r.stdout, r.stdout[-4000:]
    assert "Failed to fetch and copy dep: hbdemo-1.1.0" in r.stdout, r.stdout[-4000:]
    assert fetched_version(lib) is None
    assert "/tarballs/hbdemo-1.1.0.tar" not in repo.paths()

    status, headers, body = get(f"{url}/tarballs/hbdemo-1.1.0.tar")
    assert (status, headers["Content-Type"], body) == (403, "text/plain; charset=utf-8", REFUSAL)
    entries = [json.loads(line) for line in audit_log.read_text().splitlines() if line.strip()]
    refused = [e for e in entries if e.get("purl") == "pkg:hex/hbdemo@1.1.0"]
    assert refused and all((e["outcome"], e["rule_id"]) == ("blocked", "deny-hbdemo-11") for e in refused), entries


def test_rebar3_fetches_an_allowed_version_and_a_denied_one_is_refused(tmp_path, started):
    repo = HexRepo()
    started.append(repo)
    repo.add("hbdemo", ["1.0.0", "1.1.0"])
    fw = Sentrel(tmp_path, HEX_RULES, repo.url, "hex")
    started.append(fw)
    check_rebar3_through(tmp_path, fw.url, repo, fw.audit)


def test_the_test_repository_is_one_rebar3_checks(tmp_path, started):
    """Without the firewall: the repository passes rebar3's checks as built,
    and fails them when its signature or a tarball is wrong, so the test
    above shows a client that verified what it fetched."""
    repo = HexRepo()
    started.append(repo)
    repo.add("hbdemo", ["1.0.0"])
    r, lib = rebar3_get_deps(tmp_path, "direct", repo.url, repo.public_pem, "hbdemo", "1.0.0")
    assert r.returncode == 0 and fetched_version(lib) == "1.0.0", r.stdout[-4000:]

    other = HexRepo().public_pem
    r, lib = rebar3_get_deps(tmp_path, "wrong-key", repo.url, other, "hbdemo", "1.0.0")
    assert r.returncode != 0 and fetched_version(lib) is None, r.stdout[-4000:]

    body, headers = repo.files.files["/tarballs/hbdemo-1.0.0.tar"]
    repo.files.files["/tarballs/hbdemo-1.0.0.tar"] = (body[:-1] + bytes([body[-1] ^ 1]), headers)
    r, lib = rebar3_get_deps(tmp_path, "bad-tarball", repo.url, repo.public_pem, "hbdemo", "1.0.0")
    assert r.returncode != 0 and fetched_version(lib) is None, r.stdout[-4000:]

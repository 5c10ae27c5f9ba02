"""Ways around the ecosystem handlers, tried through the standalone firewall
`sentrel` against static upstreams on loopback, with the real clients where
one is installed (gem, pip, skopeo): a path shape the handler cannot read, a
media type in other letter case, a link whose text and href disagree, a tag
that resolves to a denied digest, markers without a version list, an index
that cannot be filtered, and RubyGems' full index. In each, the denied bytes
never reach the client and, where the request names them, the upstream is
never asked for them."""

import hashlib
import json
import os

import sentrel_peers as peers
from sentrel_peers import Files, Sentrel, get, run, started, tool, wheel, wheel_name  # noqa: F401 (fixture)
from test_eco_npm_cargo_gem import build_gem

RULES = """id: bypass
rules:
  - id: deny-evil
    priority: 5
    action: deny
    match:
      - purl: pkg:npm/evil-lib@1.1.0
      - purl: pkg:pypi/casepkg@2.0.0
      - purl: pkg:gem/mygem@2.0.0
      - purl: pkg:maven/com.acme/lib@1.1
  - id: hide-some
    priority: 5
    action: hide
    match:
      - purl: pkg:gem/mygem@1.2.0
"""


def firewall(tmp_path, started, up, ecosystem, rules=RULES):
    fw = Sentrel(tmp_path, rules, up.url + "/", ecosystem)
    started.append(fw)
    return fw


# ---------------------------------------------------------------- npm


def npm_version(name, version, up):
    return {"name": name, "version": version,
            "dist": {"tarball": f"{up.url}/{name}/-/{name}-{version}.tgz", "shasum": "0" * 40}}


def test_npm_paths_the_recognisers_do_not_read(tmp_path, started):
    up = Files()
    started.append(up)
    denied = b"denied tarball bytes"
    for path in ("/evil-lib/-/@x/evil-lib-1.1.0.tgz", "/evil-lib/-/evil-lib.tgz", "/evil-lib/x/evil-lib-1.1.0.tgz"):
        up.put(path, denied, "application/octet-stream")
    up.put("/evil-lib/latest", json.dumps(npm_version("evil-lib", "1.1.0", up)), "application/json")
    up.put("/evil-lib/1.0.0", json.dumps(npm_version("evil-lib", "1.0.0", up)), "application/json")
    packument = {"name": "evil-lib", "dist-tags": {"latest": "1.1.0"},
                 "versions": {v: npm_version("evil-lib", v, up) for v in ("1.0.0", "1.1.0")}}
    for path, ctype in (("/evil-lib/", "application/json"), ("/evil-lib", "Application/JSON")):
        up.put(path, json.dumps(packument), ctype)
    fw = firewall(tmp_path, started, up, "npm")

    # Tarball shapes the handler cannot read are refused before the upstream.
    for path in ("/evil-lib/-/@x/evil-lib-1.1.0.tgz", "/evil-lib/-/evil-lib.tgz", "/evil-lib/x/evil-lib-1.1.0.tgz"):
        status, _, body = get(fw.url + path)
        assert status == 403, (path, body)
        assert denied not in body
        assert path not in up.paths(), path

    cases = [
        # path, status, the version the answer may name
        # The tag names the denied version: answered for the latest the
        # rewritten packument names.
        ("/evil-lib/latest", 200, "1.0.0"),
        ("/evil-lib/1.1.0", 403, None),  # judged before it is asked for
        ("/evil-lib/1.0.0", 200, "1.0.0"),
    ]
    for path, want, version in cases:
        status, _, body = get(fw.url + path)
        assert status == want, (path, body)
        if version:
            doc = json.loads(body)
            assert doc["version"] == version
            assert doc["dist"]["tarball"].startswith(fw.url + "/"), doc
    assert "/evil-lib/1.1.0" not in up.paths()

    # The packument, asked for with a trailing "/" or served as
    # "Application/JSON", never names the denied version as latest.
    for path in ("/evil-lib/", "/evil-lib"):
        status, _, body = get(fw.url + path)
        assert status == 200, (path, body)
        doc = json.loads(body)
        assert doc["dist-tags"]["latest"] == "1.0.0", (path, doc)
        assert up.url not in body.decode(), path
    assert any(e.get("outcome") == "blocked" and e.get("http_status") == 403 for e in fw.audit_entries()), \
        fw.audit_entries()


# ---------------------------------------------------------------- PyPI


def test_pip_cannot_fetch_a_denied_file_through_an_odd_page(tmp_path, started):
    up = Files()
    started.append(up)
    for v in ("1.0.0", "2.0.0"):
        up.put(f"/packages/{wheel_name('casepkg', v)}", wheel("casepkg", v), "application/octet-stream")
    good, bad = wheel_name("casepkg", "1.0.0"), wheel_name("casepkg", "2.0.0")
    # The media type in other letter case; one anchor's text names the
    # allowed file while its href names the denied one; one anchor is left
    # open at the end.
    page = (f'<html><body><a href="/packages/{good}">{good}</a>\n'
            f'<a href="/packages/{bad}">{good}</a>\n'
            f'<a href="/packages/{bad}">{bad}')
    up.put("/simple/casepkg/", page, "Text/HTML")
    fw = firewall(tmp_path, started, up, "pypi")

    status, _, body = get(fw.url + "/simple/casepkg/")
    assert status == 200, body
    assert bad not in body.decode(), body
    assert good in body.decode()

    def pip_download(requirement, dest):
        return run([tool("pip"), "download", "--no-deps", "--no-cache-dir", "--disable-pip-version-check",
                    "--index-url", fw.url + "/simple/", "-d", str(dest), requirement], cwd=tmp_path,
                   env=dict(os.environ, HOME=str(tmp_path), PIP_CONFIG_FILE=os.devnull))

    r = pip_download("casepkg==2.0.0", tmp_path / "bad")
    assert r.returncode != 0, r.stdout + r.stderr
    assert not (tmp_path / "bad" / bad).exists()
    r = pip_download("casepkg", tmp_path / "good")
    assert r.returncode == 0, r.stdout + r.stderr
    assert (tmp_path / "good" / good).exists()
    assert f"/packages/{bad}" not in up.paths()

    # A page the firewall cannot read is refused, not passed.
    up.put("/simple/other/", f'<a href="/packages/{bad}">x</a>', "text/plain")
    status, _, body = get(fw.url + "/simple/other/")
    assert status == 502, body
    assert bad not in body.decode()


# ---------------------------------------------------------------- OCI


def test_a_tag_pointing_at_a_denied_digest_is_refused(tmp_path, started):
    config = b'{"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}}'
    cdigest = "sha256:" + hashlib.sha256(config).hexdigest()
    manifest = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
                           "config": {"mediaType": "application/vnd.oci.image.config.v1+json", "digest": cdigest,
                                      "size": len(config)}, "layers": []}).encode()
    digest = "sha256:" + hashlib.sha256(manifest).hexdigest()
    up = Files()
    started.append(up)
    up.put("/v2/", "{}", "application/json")
    for ref in ("stable", digest):
        up.put(f"/v2/acme/app/manifests/{ref}", manifest, "application/vnd.oci.image.manifest.v1+json",
               **{"Docker-Content-Digest": digest})
    up.put(f"/v2/acme/app/blobs/{cdigest}", config, "application/octet-stream")
    rules = RULES + f"  - id: deny-digest\n    priority: 5\n    action: deny\n    match:\n" \
                    f"      - purl: pkg:oci/acme/app@{digest}\n"
    fw = firewall(tmp_path, started, up, "oci", rules)

    host = fw.url.removeprefix("http://")
    policy = tmp_path / "policy.json"
    policy.write_text('{"default":[{"type":"insecureAcceptAnything"}]}')
    env = dict(os.environ, HOME=str(tmp_path), XDG_RUNTIME_DIR=str(tmp_path))
    for ref in (":stable", "@" + digest):
        dest = tmp_path / f"copy{len(list(tmp_path.glob('copy*')))}"
        r = run([tool("skopeo"), "--policy", policy, "--insecure-policy", "copy", "--src-tls-verify=false",
                 f"docker://{host}/acme/app{ref}", f"dir:{dest}"], cwd=tmp_path, env=env)
        assert r.returncode != 0, (ref, r.stdout + r.stderr)
        assert not (dest / "manifest.json").exists(), ref
    assert f"/v2/acme/app/blobs/{cdigest}" not in up.paths()
    assert f"/v2/acme/app/manifests/{digest}" not in up.paths()
    purls = [e.get("purl", "") for e in fw.audit_entries()] + list(fw.decisions())
    assert any(digest in p for p in purls), fw.audit_entries()


# ---------------------------------------------------------------- Maven


def test_maven_markers_without_a_version_list_are_judged(tmp_path, started):
    up = Files()
    started.append(up)
    up.put("/com/acme/lib/maven-metadata.xml",
           "<metadata><groupId>com.acme</groupId><artifactId>lib</artifactId><versioning>"
           "<latest>1.1</latest><release>1.1</release><lastUpdated>20240101000000</lastUpdated>"
           "</versioning></metadata>", "application/xml")
    fw = firewall(tmp_path, started, up, "maven")
    status, _, body = get(fw.url + "/com/acme/lib/maven-metadata.xml")
    assert status == 200, body
    assert b"1.1" not in body, body
    assert b"<lastUpdated>20240101000000</lastUpdated>" in body


# ---------------------------------------------------------------- Conda


def test_an_index_that_cannot_be_filtered_is_refused(tmp_path, started):
    up = Files()
    started.append(up)
    up.put("/main/linux-64/repodata.json", '{"packages": {}, "packages.conda": []}', "application/json")
    fw = firewall(tmp_path, started, up, "conda")
    status, _, body = get(fw.url + "/main/linux-64/repodata.json")
    assert status == 502, body
    assert body.startswith(b"repository index could not be filtered: "), body


# ---------------------------------------------------------------- RubyGems


def test_gem_reads_a_filtered_full_index(tmp_path, started):
    repo = tmp_path / "gem-repo"
    (repo / "gems").mkdir(parents=True)
    for version in ("1.0.0", "1.2.0", "2.0.0"):
        (repo / "gems" / f"mygem-{version}.gem").write_bytes(build_gem(tmp_path, "mygem", version))
    r = run([tool("gem"), "generate_index", "--directory", repo], cwd=tmp_path,
            env=dict(os.environ, HOME=str(tmp_path)))
    assert r.returncode == 0, r.stderr
    # Only the full index: no compact index, and HEAD / fails.
    up = Files()
    started.append(up)
    for f in repo.rglob("*"):
        if f.is_file():
            up.put("/" + f.relative_to(repo).as_posix(), f.read_bytes())
    fw = firewall(tmp_path, started, up, "gem")

    def gem_install(*args):
        dest = tmp_path / f"install-{len(list(tmp_path.glob('install-*')))}"
        r = run([tool("gem"), "install", "mygem", *args, "--clear-sources", "--source", fw.url + "/",
                 "--install-dir", dest, "--no-document"], cwd=tmp_path, env=dict(os.environ, HOME=str(tmp_path)))
        return r, dest

    # 2.0.0 is denied and 1.2.0 hidden: a plain install resolves to 1.0.0.
    r, dest = gem_install()
    assert r.returncode == 0, r.stdout + r.stderr
    assert (dest / "gems" / "mygem-1.0.0" / "lib" / "mygem.rb").exists(), r.stdout
    assert "/specs.4.8.gz" in up.paths()
    for version in ("1.2.0", "2.0.0"):
        r, dest = gem_install("-v", version)
        assert r.returncode != 0, (version, r.stdout + r.stderr)
        assert not (dest / "gems" / f"mygem-{version}").exists()
        assert f"/gems/mygem-{version}.gem" not in up.paths()
        assert f"/quick/Marshal.4.8/mygem-{version}.gemspec.rz" not in up.paths()
    decisions = fw.decisions()
    assert decisions["pkg:gem/mygem@2.0.0"]["effect"] == "dropped"

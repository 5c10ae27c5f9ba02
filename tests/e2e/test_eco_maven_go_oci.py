"""Maven, Go modules and container images through the standalone firewall
`sentrel`, each with its real client against an upstream on loopback:
`mvn dependency:get` against a static Maven repository (the test's own
artifacts over Debian's plugin repository, so that the plugin prefix, the
plugin and its dependencies come through the firewall too); `go` against a
directory in the module proxy layout served over HTTP; `skopeo` against
Debian's docker-registry holding an image the test builds. Denied, hidden and
quarantined versions are treated as each handler says, and the client sees
the outcome: it picks an allowed version or fails with the refusal."""

import hashlib
import io
import json
import os
import pathlib
import shutil
import subprocess
import tarfile
import time
import zipfile

from conftest import free_port
from sentrel_peers import Files, Sentrel, get, http_date, rfc3339, run, started, stop, tool, wait_for  # noqa: F401 (fixture)

DEBIAN_MAVEN_REPO = pathlib.Path("/usr/share/maven-repo")


# ---------------------------------------------------------------- Maven

PLUGIN_GROUP_METADATA = """<?xml version="1.0" encoding="UTF-8"?>
<metadata>
  <plugins>
    <plugin>
      <name>Apache Maven Dependency Plugin</name>
      <prefix>dependency</prefix>
      <artifactId>maven-dependency-plugin</artifactId>
    </plugin>
  </plugins>
</metadata>
"""


def maven_metadata(group, artifact, versions, latest, release):
    vs = "".join(f"<version>{v}</version>" for v in versions)
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<metadata xmlns="http://maven.apache.org/METADATA/1.1.0">'
            f"<groupId>{group}</groupId><artifactId>{artifact}</artifactId><versioning><latest>{latest}</latest>"
            f"<release>{release}</release><versions>{vs}</versions><lastUpdated>20240101000000</lastUpdated>"
            "</versioning></metadata>\n")


def jar(name):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
        z.writestr(f"{name}.txt", name)
    return buf.getvalue()


def maven_repo(tmp, versions, days_ago):
    """Debian's plugin repository with com.acme:lib in the given versions
    (with checksums, published days_ago[v] days ago) and the metadata a
    client resolves plugin prefixes and version ranges with."""
    assert DEBIAN_MAVEN_REPO.joinpath("org/apache/maven/plugins/maven-dependency-plugin/3.5.0").is_dir(), \
        "test peer missing: libmaven-dependency-plugin-java (run scripts/install-deps.sh)"
    # Debian's files are dated long ago, as a real repository dates what it
    # serves: a quarantine window then holds back none of the plugin's.
    repo = Files(DEBIAN_MAVEN_REPO, root_headers={"Last-Modified": http_date(400)})
    repo.put("/org/apache/maven/plugins/maven-metadata.xml", PLUGIN_GROUP_METADATA)
    repo.put("/org/apache/maven/plugins/maven-dependency-plugin/maven-metadata.xml",
             maven_metadata("org.apache.maven.plugins", "maven-dependency-plugin", ["3.5.0"], "3.5.0", "3.5.0"))
    repo.put("/com/acme/lib/maven-metadata.xml", maven_metadata("com.acme", "lib", versions, versions[-1], versions[-1]))
    # Checksums of the upstream's documents: a client that checks them
    # against a document the firewall rewrote refuses it.
    for path in ("/org/apache/maven/plugins/maven-metadata.xml",
                 "/org/apache/maven/plugins/maven-dependency-plugin/maven-metadata.xml",
                 "/com/acme/lib/maven-metadata.xml"):
        body = repo.files[path][0]
        repo.put(path + ".sha1", hashlib.sha1(body).hexdigest())
        repo.put(path + ".md5", hashlib.md5(body).hexdigest())
    for v in versions:
        pom = (f'<project xmlns="http://maven.apache.org/POM/4.0.0"><modelVersion>4.0.0</modelVersion>'
               f"<groupId>com.acme</groupId><artifactId>lib</artifactId><version>{v}</version></project>\n").encode()
        for name, body in ((f"lib-{v}.pom", pom), (f"lib-{v}.jar", jar(f"lib-{v}"))):
            path = f"/com/acme/lib/{v}/{name}"
            repo.put(path, body, **{"Last-Modified": http_date(days_ago.get(v, 400))})
            repo.put(path + ".sha1", hashlib.sha1(body).hexdigest())
    return repo


def mvn_get(tmp, fw_url, artifact):
    """`mvn dependency:get` with settings that reach only the firewall, and
    dependencies whose checksums must match (Debian's plugin repository has
    none, so plugins keep the lenient default)."""
    tool("mvn")
    settings = tmp / "settings.xml"
    local = tmp / "m2"
    settings.write_text(
        f"<settings><localRepository>{local}</localRepository>"
        f"<mirrors><mirror><id>fw</id><mirrorOf>*</mirrorOf><url>{fw_url}/</url></mirror></mirrors>"
        "<profiles><profile><id>strict</id><repositories><repository><id>central</id><url>http://127.0.0.1:1/</url>"
        "<releases><checksumPolicy>fail</checksumPolicy><updatePolicy>always</updatePolicy></releases>"
        "</repository></repositories></profile></profiles>"
        "<activeProfiles><activeProfile>strict</activeProfile></activeProfiles></settings>\n")
    env = dict(os.environ, MAVEN_OPTS="-Xshare:auto -XX:TieredStopAtLevel=1", HOME=str(tmp))
    env.pop("JAVA_TOOL_OPTIONS", None)
    r = run(["mvn", "-B", "-s", settings, "-gs", settings, "-Dtransitive=false", "-Dmaven.wagon.http.retryHandler.count=0",
             "dependency:get", f"-Dartifact={artifact}"], tmp, env)
    return r, local


MAVEN_RULES = """id: maven-rules
rules:
  - id: deny-lib-13
    priority: 5
    action: deny
    match:
      - purl: pkg:maven/com.acme/lib@1.3
  - id: hide-lib-12
    priority: 5
    action: hide
    match:
      - purl: pkg:maven/com.acme/lib@1.2
"""


def test_maven_range_resolves_to_an_allowed_version_and_a_denied_jar_is_refused(tmp_path, started):
    repo = maven_repo(tmp_path, ["1.0", "1.1", "1.2", "1.3"], {})
    started.append(repo)
    fw = Sentrel(tmp_path, MAVEN_RULES, repo.url, "maven")
    started.append(fw)

    # The version list the client sees has neither the denied nor the hidden
    # version, and its markers name one that remains.
    status, headers, body = get(f"{fw.url}/com/acme/lib/maven-metadata.xml")
    assert status == 200, body
    text = body.decode()
    assert "<version>1.2</version>" not in text and "<version>1.3</version>" not in text
    assert "<latest>1.1</latest>" in text and "<release>1.1</release>" in text

    # A group's plugin list (what plugin prefixes are resolved with) has no
    # versions to filter and passes unchanged.
    status, _, body = get(f"{fw.url}/org/apache/maven/plugins/maven-metadata.xml")
    assert status == 200
    assert body.decode() == PLUGIN_GROUP_METADATA

    # The client resolves RELEASE from the filtered list; the plugin and its
    # dependencies come through the firewall as well.
    r, local = mvn_get(tmp_path, fw.url, "com.acme:lib:RELEASE")
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-2000:]
    assert (local / "com/acme/lib/1.1/lib-1.1.jar").read_bytes() == repo.files["/com/acme/lib/1.1/lib-1.1.jar"][0]
    assert not (local / "com/acme/lib/1.3/lib-1.3.jar").exists()
    assert any("maven-dependency-plugin" in p for _, p, _ in repo.asked)
    assert "/com/acme/lib/maven-metadata.xml.sha1" in repo.paths(), [p for p in repo.paths() if "acme" in p]

    # A denied version asked for by name is refused at its jar.
    r, local = mvn_get(tmp_path, fw.url, "com.acme:lib:1.3")
    assert r.returncode != 0
    assert "403" in r.stdout, r.stdout[-4000:]
    assert not (local / "com/acme/lib/1.3/lib-1.3.jar").exists()
    status, headers, body = get(f"{fw.url}/com/acme/lib/1.3/lib-1.3.jar")
    assert status == 403
    assert headers["Content-Type"] == "application/xml"
    assert body == b"<error>package blocked by firewall (rule &#39;deny-lib-13&#39;, ruleset &#39;maven-rules&#39;)</error>"

    decisions = fw.decisions()
    assert decisions["pkg:maven/com.acme/lib@1.3"]["effect"] == "dropped"
    assert decisions["pkg:maven/com.acme/lib@1.2"]["action"] == "hide"


def test_maven_quarantine_from_pom_headers_and_no_credentials_to_the_search_api(tmp_path, started):
    # 1.1 was published a day ago: inside the 7-day window.
    repo = maven_repo(tmp_path, ["1.0", "1.1"], {"1.0": 30, "1.1": 1})
    started.append(repo)
    search = Files()
    started.append(search)
    fw = Sentrel(tmp_path, "id: none\nrules: []\n", repo.url, "maven", quarantine_days=7,
                 extra=f"maven:\n  solr_url: {search.url}/solrsearch/select\n")
    started.append(fw)

    status, _, body = get(f"{fw.url}/com/acme/lib/maven-metadata.xml", headers={"Authorization": "Bearer client"})
    assert status == 200, body
    text = body.decode()
    assert "<version>1.0</version>" in text and "<version>1.1</version>" not in text
    assert "<latest>1.0</latest>" in text
    assert fw.decisions()["pkg:maven/com.acme/lib@1.1"]["effect"] == "quarantined"
    # The search service was asked without the client's credentials; the
    # registry for the POM headers with them.
    assert search.asked and all(auth is None for _, _, auth in search.asked)
    heads = [(p, auth) for m, p, auth in repo.asked if m == "HEAD"]
    assert ("/com/acme/lib/1.1/lib-1.1.pom", "Bearer client") in heads

    r, local = mvn_get(tmp_path, fw.url, "com.acme:lib:RELEASE")
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-2000:]
    assert (local / "com/acme/lib/1.0/lib-1.0.jar").exists()
    assert not (local / "com/acme/lib/1.1").exists()


SNAPSHOT_RULES = """id: snapshot-rules
rules:
  - id: deny-lib-2-snapshot
    priority: 5
    action: deny
    match:
      - purl: pkg:maven/com.acme/lib@2.0-SNAPSHOT
"""


def snapshot_repo(tmp, versions):
    """maven_repo with SNAPSHOT versions in the timestamped layout."""
    repo = maven_repo(tmp, ["1.0"], {})
    for v in versions:
        base = v[: -len("-SNAPSHOT")]
        stamp, build = "20240101.000000", 1
        repo.put(f"/com/acme/lib/{v}/maven-metadata.xml",
                 '<?xml version="1.0" encoding="UTF-8"?>\n<metadata modelVersion="1.1.0"><groupId>com.acme</groupId>'
                 f"<artifactId>lib</artifactId><version>{v}</version><versioning><snapshot><timestamp>{stamp}"
                 f"</timestamp><buildNumber>{build}</buildNumber></snapshot><lastUpdated>20240101000000</lastUpdated>"
                 "<snapshotVersions>"
                 + "".join(f"<snapshotVersion><extension>{ext}</extension><value>{base}-{stamp}-{build}</value>"
                           f"<updated>20240101000000</updated></snapshotVersion>" for ext in ("jar", "pom"))
                 + "</snapshotVersions></versioning></metadata>\n")
        pom = (f'<project xmlns="http://maven.apache.org/POM/4.0.0"><modelVersion>4.0.0</modelVersion>'
               f"<groupId>com.acme</groupId><artifactId>lib</artifactId><version>{v}</version></project>\n").encode()
        for name, body in ((f"lib-{base}-{stamp}-{build}.pom", pom), (f"lib-{base}-{stamp}-{build}.jar", jar(v))):
            path = f"/com/acme/lib/{v}/{name}"
            repo.put(path, body)
            repo.put(path + ".sha1", hashlib.sha1(body).hexdigest())
    return repo


def test_maven_snapshot_metadata_is_guarded_and_broken_metadata_refused(tmp_path, started):
    repo = snapshot_repo(tmp_path, ["2.0-SNAPSHOT", "3.0-SNAPSHOT"])
    repo.put("/com/acme/broken/maven-metadata.xml", '<!DOCTYPE metadata [<!ENTITY e "1.0">]><metadata/>')
    started.append(repo)
    fw = Sentrel(tmp_path, SNAPSHOT_RULES, repo.url, "maven")
    started.append(fw)

    # An allowed SNAPSHOT version's metadata passes byte for byte; a denied
    # one is refused with the error element.
    status, _, body = get(f"{fw.url}/com/acme/lib/3.0-SNAPSHOT/maven-metadata.xml")
    assert status == 200 and body == repo.files["/com/acme/lib/3.0-SNAPSHOT/maven-metadata.xml"][0]
    status, headers, body = get(f"{fw.url}/com/acme/lib/2.0-SNAPSHOT/maven-metadata.xml")
    assert status == 403 and headers["Content-Type"] == "application/xml"
    assert body == b"<error>all versions of this package blocked by firewall</error>"
    # A document with a type declaration is not read: an internal error.
    status, headers, body = get(f"{fw.url}/com/acme/broken/maven-metadata.xml")
    assert status == 500 and body == b"<error>internal error processing maven manifest</error>"

    # The client needs a repository with snapshots enabled (the mirror
    # still sends everything to the firewall).
    tool("mvn")
    settings = tmp_path / "settings.xml"
    local = tmp_path / "m2"
    settings.write_text(
        f"<settings><localRepository>{local}</localRepository>"
        f"<mirrors><mirror><id>fw</id><mirrorOf>*</mirrorOf><url>{fw.url}/</url></mirror></mirrors>"
        "<profiles><profile><id>snap</id><repositories><repository><id>snap</id><url>http://127.0.0.1:1/</url>"
        "<snapshots><enabled>true</enabled><updatePolicy>always</updatePolicy></snapshots></repository>"
        "</repositories></profile></profiles><activeProfiles><activeProfile>snap</activeProfile></activeProfiles>"
        "</settings>\n")
    env = dict(os.environ, MAVEN_OPTS="-Xshare:auto -XX:TieredStopAtLevel=1", HOME=str(tmp_path))
    env.pop("JAVA_TOOL_OPTIONS", None)

    def get_artifact(artifact):
        return run(["mvn", "-B", "-s", settings, "-gs", settings, "-Dtransitive=false",
                    "-Dmaven.wagon.http.retryHandler.count=0", "dependency:get", f"-Dartifact={artifact}"], tmp_path, env)

    r = get_artifact("com.acme:lib:3.0-SNAPSHOT")
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-2000:]
    assert (local / "com/acme/lib/3.0-SNAPSHOT/lib-3.0-20240101.000000-1.jar").exists() or \
        (local / "com/acme/lib/3.0-SNAPSHOT/lib-3.0-SNAPSHOT.jar").exists()
    r = get_artifact("com.acme:lib:2.0-SNAPSHOT")
    assert r.returncode != 0
    assert "403" in r.stdout, r.stdout[-4000:]
    assert not any((local / "com/acme/lib/2.0-SNAPSHOT").glob("*.jar"))


# ---------------------------------------------------------------- Go modules

GO_MODULE = "example.com/hello"


def go_proxy(tmp, versions):
    """A module proxy directory for example.com/hello, served over HTTP:
    versions maps a version to its publish time (RFC 3339)."""
    root = tmp / "goproxy"
    d = root / GO_MODULE / "@v"
    d.mkdir(parents=True)
    (d / "list").write_text("".join(f"{v}\n" for v in versions))
    for v, t in versions.items():
        mod = f"module {GO_MODULE}\n\ngo 1.19\n"
        (d / f"{v}.info").write_text(json.dumps({"Version": v, "Time": t}))
        (d / f"{v}.mod").write_text(mod)
        with zipfile.ZipFile(d / f"{v}.zip", "w") as z:
            z.writestr(f"{GO_MODULE}@{v}/go.mod", mod)
            z.writestr(f"{GO_MODULE}@{v}/hello.go", f'package hello\n\nconst Version = "{v}"\n')
    return Files(root)


def go_env(tmp, proxy_url):
    tool("go")
    env = dict(os.environ, GOPROXY=proxy_url, GOSUMDB="off", GONOSUMDB=GO_MODULE, GOFLAGS="-mod=mod",
               GOPATH=str(tmp / "gopath"), GOMODCACHE=str(tmp / "gomodcache"), GOCACHE=str(tmp / "gocache"),
               HOME=str(tmp), GO111MODULE="on", GOTOOLCHAIN="local", CGO_ENABLED="0")
    env.pop("GOPRIVATE", None)
    env.pop("GONOPROXY", None)
    work = tmp / "app"
    work.mkdir(exist_ok=True)
    (work / "go.mod").write_text("module example.com/app\n\ngo 1.19\n")
    return env, work


GO_RULES = """id: go-rules
rules:
  - id: deny-hello-v13
    priority: 5
    action: deny
    match:
      - purl: pkg:golang/example.com/hello@v1.3.0
  - id: hide-hello-v12
    priority: 5
    action: hide
    match:
      - purl: pkg:golang/example.com/hello@v1.2.0
"""


def test_go_picks_an_allowed_version_and_refusals_reach_the_client(tmp_path, started):
    proxy = go_proxy(tmp_path, {"v1.0.0": rfc3339(300), "v1.1.0": rfc3339(200), "v1.2.0": rfc3339(100),
                                "v1.3.0": rfc3339(50), "v1.4.0": rfc3339(1)})
    started.append(proxy)
    fw = Sentrel(tmp_path, GO_RULES, proxy.url, "golang", quarantine_days=7)
    started.append(fw)
    env, work = go_env(tmp_path, fw.url)

    # The list loses the denied and hidden versions, and v1.4.0, whose .info
    # tells it is inside its quarantine window.
    status, _, body = get(f"{fw.url}/{GO_MODULE}/@v/list")
    assert status == 200
    assert body == b"v1.0.0\nv1.1.0\n"

    # So go resolves the module without a version to the newest it may use.
    r = run(["go", "get", GO_MODULE], work, env)
    assert r.returncode == 0, r.stderr
    assert f"{GO_MODULE} v1.1.0" in (work / "go.mod").read_text()
    r = run(["go", "list", "-m", "-versions", GO_MODULE], work, env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [GO_MODULE, "v1.0.0", "v1.1.0"]
    r = run(["go", "mod", "download", "-json", f"{GO_MODULE}@latest"], work, env)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["Version"] == "v1.1.0"

    # Asked for by its version, the quarantined one is refused.
    r = run(["go", "get", f"{GO_MODULE}@v1.4.0"], work, env)
    assert r.returncode != 0
    assert "404" in r.stderr, r.stderr

    r = run(["go", "get", f"{GO_MODULE}@v1.3.0"], work, env)
    assert r.returncode != 0
    assert 'package blocked by firewall (rule "deny-hello-v13", ruleset "go-rules")' in r.stderr, r.stderr

    r = run(["go", "get", f"{GO_MODULE}@v1.2.0"], work, env)
    assert r.returncode != 0
    assert "404" in r.stderr, r.stderr

    # The download of a denied version is refused before it goes upstream.
    status, headers, body = get(f"{fw.url}/{GO_MODULE}/@v/v1.3.0.zip")
    assert status == 403
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    assert not any(p.endswith("v1.3.0.zip") for _, p, _ in proxy.asked)
    assert fw.decisions()["pkg:golang/example.com/hello@v1.4.0"]["effect"] == "quarantined"


def test_go_list_in_report_mode_is_served_whole_and_its_audit_entry_says_what_enforcing_would_withhold(
        tmp_path, started):
    proxy = go_proxy(tmp_path, {"v1.0.0": rfc3339(300), "v1.1.0": rfc3339(200), "v1.2.0": rfc3339(100),
                                "v1.3.0": rfc3339(50), "v1.4.0": rfc3339(1)})
    started.append(proxy)
    fw = Sentrel(tmp_path, GO_RULES, proxy.url, "golang", quarantine_days=7, extra="mode: report\n")
    started.append(fw)
    env, work = go_env(tmp_path, fw.url)

    r = run(["go", "get", GO_MODULE], work, env)
    assert r.returncode == 0, r.stderr
    assert f"{GO_MODULE} v1.4.0" in (work / "go.mod").read_text()

    # The client's list was answered before its versions were timed; a list
    # that follows, once they are, records all that enforcing would withhold.
    def listings():
        return [e for e in fw.audit_entries() if e["kind"] == "listing" and e["purl"] == f"pkg:golang/{GO_MODULE}"]

    deadline = time.monotonic() + 30
    while not any(len(e.get("decisions") or []) == 3 for e in listings()) and time.monotonic() < deadline:
        status, _, body = get(f"{fw.url}/{GO_MODULE}/@v/list")
        assert status == 200 and b"v1.4.0" in body, body
        time.sleep(0.2)
    last = listings()[-1]
    would = {d["purl"]: (d["effect"], d["enforced_effect"]) for d in last["decisions"]}
    assert would == {
        "pkg:golang/example.com/hello@v1.2.0": ("dropped", "none"),
        "pkg:golang/example.com/hello@v1.3.0": ("dropped", "none"),
        "pkg:golang/example.com/hello@v1.4.0": ("quarantined", "none"),
    }, last
    # Nothing was taken from what the client got.
    assert all((e["mode"], e["outcome"]) == ("report", "served") for e in listings()), listings()


# ---------------------------------------------------------------- OCI


def oci_layout(tmp):
    """An OCI image layout holding one small image, tag 1.0."""
    root = tmp / "layout"
    blobs = root / "blobs" / "sha256"
    blobs.mkdir(parents=True)

    def blob(data):
        h = hashlib.sha256(data).hexdigest()
        (blobs / h).write_bytes(data)
        return {"digest": f"sha256:{h}", "size": len(data)}

    layer_buf = io.BytesIO()
    with tarfile.open(fileobj=layer_buf, mode="w") as t:
        data = b"hello from the firewall test\n"
        info = tarfile.TarInfo("hello.txt")
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    layer = blob(layer_buf.getvalue())
    diff_id = layer["digest"]
    config = blob(json.dumps({"architecture": "amd64", "os": "linux",
                              "rootfs": {"type": "layers", "diff_ids": [diff_id]}}).encode())
    manifest = json.dumps({
        "schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": dict(config, mediaType="application/vnd.oci.image.config.v1+json"),
        "layers": [dict(layer, mediaType="application/vnd.oci.image.layer.v1.tar")],
    }).encode()
    m = blob(manifest)
    (root / "oci-layout").write_text('{"imageLayoutVersion": "1.0.0"}')
    (root / "index.json").write_text(json.dumps({
        "schemaVersion": 2,
        "manifests": [dict(m, mediaType="application/vnd.oci.image.manifest.v1+json",
                           annotations={"org.opencontainers.image.ref.name": "1.0"})]}))
    return root, m["digest"]


class Registry:
    """Debian's docker-registry on loopback, storing in the test's directory."""

    def __init__(self, tmp):
        exe = shutil.which("docker-registry") or "/usr/bin/docker-registry"
        assert os.path.exists(exe), "test peer missing: docker-registry (run scripts/install-deps.sh)"
        self.port = free_port()
        cfg = tmp / "registry.yml"
        cfg.write_text(f"version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: {tmp / 'registry'}\n"
                       f"http:\n  addr: 127.0.0.1:{self.port}\n")
        self.log = open(tmp / "registry.log", "w")
        self.proc = subprocess.Popen([exe, "serve", str(cfg)], stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(f"{self.url}/v2/", "docker-registry", self.proc)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        stop(self.proc)
        self.log.close()


class Skopeo:
    """skopeo, accepting any image without a signature, beside a registry
    of the test's own and the test's image in an OCI layout."""

    def __init__(self, tmp, started):
        self.exe, self.tmp = tool("skopeo"), tmp
        self.registry = Registry(tmp)
        started.append(self.registry)
        self.layout, _ = oci_layout(tmp)
        self.env = dict(os.environ, HOME=str(tmp), XDG_RUNTIME_DIR=str(tmp))
        policy = tmp / "policy.json"
        policy.write_text('{"default":[{"type":"insecureAcceptAnything"}]}')
        self.common = ["--policy", policy, "--insecure-policy"]

    def __call__(self, *args):
        return run([self.exe, *self.common, *args], self.tmp, self.env)

    def push(self, ref):
        """Copies the image to ref (repository:tag) in the registry."""
        r = self("copy", "--dest-tls-verify=false", f"oci:{self.layout}:1.0",
                 f"docker://127.0.0.1:{self.registry.port}/{ref}")
        assert r.returncode == 0, r.stderr


OCI_RULES = """id: oci-rules
rules:
  - id: deny-hello-old
    priority: 5
    action: deny
    reason: end of life
    match:
      - type: oci
        namespace: library
        name: hello
        qualifiers:
          tag: "0.9"
"""


def test_skopeo_copies_an_allowed_tag_and_a_denied_tag_is_refused(tmp_path, started):
    sk = Skopeo(tmp_path, started)
    reg = sk.registry
    for tag in ("1.0", "0.9"):
        sk.push(f"library/hello:{tag}")
    fw = Sentrel(tmp_path, OCI_RULES, reg.url, "oci")
    started.append(fw)
    fwhost = f"127.0.0.1:{fw.port}"

    # Pushing may have compressed the layer: the registry's digest is the one.
    status, headers, _ = get(f"{reg.url}/v2/library/hello/manifests/1.0", method="HEAD",
                             headers={"Accept": "application/vnd.oci.image.manifest.v1+json"})
    assert status == 200
    digest = headers["Docker-Content-Digest"]

    out = tmp_path / "out"
    r = sk("copy", "--src-tls-verify=false", f"docker://{fwhost}/library/hello:1.0", f"oci:{out}:1.0")
    assert r.returncode == 0, r.stderr
    assert digest.split(":")[1] in {p.name for p in (out / "blobs" / "sha256").iterdir()}
    # By digest the denied tag's image is another version: allowed.
    r = sk("inspect", "--raw", "--tls-verify=false", f"docker://{fwhost}/library/hello@{digest}")
    assert r.returncode == 0, r.stderr

    r = sk("inspect", "--tls-verify=false", f"docker://{fwhost}/library/hello:0.9")
    assert r.returncode != 0
    assert "package blocked by firewall" in r.stderr and "end of life" in r.stderr, r.stderr

    status, headers, body = get(f"{fw.url}/v2/library/hello/manifests/0.9",
                                headers={"Accept": "application/vnd.oci.image.manifest.v1+json"})
    assert status == 403
    assert headers["Content-Type"] == "application/json"
    assert json.loads(body) == {"errors": [{"code": "DENIED", "message":
                                            'package blocked by firewall (rule "deny-hello-old", ruleset "oci-rules"): '
                                            "end of life"}]}


# ---------------------------------------------------------------- Hex (no client is packaged: its documents)

HEX_RULES = """id: hex-rules
rules:
  - id: deny-plug-rc
    priority: 5
    action: deny
    match:
      - purl: pkg:hex/plug@2.0.0-rc.1
  - id: deny-private
    priority: 5
    action: deny
    match:
      - type: hex
        namespace: acme
        name: secret
"""


def test_hex_downloads_and_package_documents_are_judged_at_preflight(tmp_path, started):
    repo = Files()
    started.append(repo)
    signed = b"\x1f\x8b\x08\x00signed package document"
    repo.put("/packages/plug", signed)
    repo.put("/repos/acme/packages/secret", signed)
    repo.put("/tarballs/plug-1.15.0.tar", b"tarball 1.15.0")
    repo.put("/tarballs/plug-2.0.0-rc.1.tar", b"tarball rc")
    fw = Sentrel(tmp_path, HEX_RULES, repo.url, "hex")
    started.append(fw)

    # Documents and allowed tarballs pass byte for byte.
    assert get(f"{fw.url}/packages/plug")[2] == signed
    assert get(f"{fw.url}/tarballs/plug-1.15.0.tar")[2] == b"tarball 1.15.0"

    for path, rule in (("/tarballs/plug-2.0.0-rc.1.tar", "deny-plug-rc"), ("/repos/acme/packages/secret", "deny-private")):
        status, headers, body = get(fw.url + path)
        assert status == 403, path
        assert headers["Content-Type"] == "text/plain; charset=utf-8"
        assert body == f'package blocked by firewall (rule "{rule}", ruleset "hex-rules")\n'.encode()
    assert not any(p in ("/tarballs/plug-2.0.0-rc.1.tar", "/repos/acme/packages/secret") for _, p, _ in repo.asked)


def test_a_head_gets_the_verdict_its_get_gets(tmp_path, started):
    """A client may resolve a tag with a HEAD and read the digest from its
    headers: a tag whose image is denied by its digest is refused to a HEAD
    as to a GET, and never named in an answer's headers."""
    sk = Skopeo(tmp_path, started)
    reg = sk.registry
    sk.push("library/hello:1.0")
    accept = {"Accept": "application/vnd.oci.image.manifest.v1+json"}
    status, headers, _ = get(f"{reg.url}/v2/library/hello/manifests/1.0", method="HEAD", headers=accept)
    assert status == 200
    digest = headers["Docker-Content-Digest"]
    # The same image under a second tag, in another repository that no
    # rule names.
    sk.push("library/other:1.0")
    rules = ("id: oci-digest\nrules:\n  - id: deny-hello-image\n    priority: 5\n    action: deny\n"
             f"    reason: known bad\n    match:\n      - purl: pkg:oci/library/hello@{digest}\n")
    fw = Sentrel(tmp_path, rules, reg.url, "oci")
    started.append(fw)

    # (path, status of the GET and the HEAD)
    cases = [
        ("/v2/library/hello/manifests/1.0", 403),
        (f"/v2/library/hello/manifests/{digest}", 403),
        ("/v2/library/other/manifests/1.0", 200),
    ]
    for path, want in cases:
        got = {}
        for method in ("GET", "HEAD"):
            status, headers, body = get(fw.url + path, method=method, headers=accept)
            got[method] = status
            if want != 200:
                assert digest not in json.dumps(headers), (method, path, headers)
            if method == "HEAD":
                assert body == b"", (path, body[:200])
        assert got == {"GET": want, "HEAD": want}, (path, got)
    # The allowed image's HEAD names the digest its GET serves.
    status, headers, _ = get(fw.url + "/v2/library/other/manifests/1.0", method="HEAD", headers=accept)
    assert headers.get("Docker-Content-Digest") == digest, headers

    fwhost = f"127.0.0.1:{fw.port}"
    r = sk("inspect", "--tls-verify=false", f"docker://{fwhost}/library/hello:1.0")
    assert r.returncode != 0
    assert "known bad" in r.stderr, r.stderr
    r = sk("inspect", "--raw", "--tls-verify=false", f"docker://{fwhost}/library/other:1.0")
    assert r.returncode == 0, r.stderr

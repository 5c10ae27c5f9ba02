"""pip through the standalone firewall `sentrel` against package indexes on
loopback that hold wheels built by the test: a directory of HTML project
pages served by Python's http.server, and a small server of JSON project
pages with upload times. Denied versions are gone, hidden and quarantined
ones are yanked with their reason (pip takes them only when pinned, and
says why), file links point at the firewall, a blocked file is refused with
the firewall's JSON body, and a page with nothing to change comes through
byte for byte."""

import datetime
import hashlib
import http.server
import io
import json
import os
import subprocess
import tarfile
import threading

import pytest

from conftest import free_port
import sentrel_peers as peers
from sentrel_peers import Files, get, require, stop, wait_for, wheel, wheel_name  # noqa: F401
from test_engine_runs import started as harbell_started  # noqa: F401 (fixture: harbell running its programs)
from test_firewall_undated import Guarded

# Debian's interpreter, pip and venv (python3-pip, python3-venv), not
# whatever python runs pytest.
SYSTEM_PYTHON = "/usr/bin/python3"

RULES = """id: e2e-pypi
rules:
  - id: deny-tinypkg-2.0
    priority: 5
    action: deny
    reason: known bad release
    match:
      - purl: pkg:pypi/tinypkg@2.0
  - id: hide-tinypkg-1.1
    priority: 5
    action: hide
    reason: under review
    match:
      - purl: pkg:pypi/tinypkg@1.1
  - id: young-tinypkg
    priority: 5
    action: allow
    quarantine_days: 7
    match:
      - purl: pkg:pypi/tinypkg@3.0
"""

VERSIONS = ("1.0", "1.1", "2.0", "3.0")


def pypi_firewall(tmp, upstream, route):
    """The firewall on the test's rules, one pypi registry on the given route.
    No resolver may leave loopback: the public JSON API is off."""
    return peers.Sentrel(tmp, RULES, extra='pypi:\n  api_url: ""\n', registries=(
        f"  - name: pypi-local\n    remote_url: {upstream}\n"
        f"    routes:\n      - {route}\n        force_ecosystem: pypi\n"))


def pip(tmp, python, args):
    """pip with no configuration, cache or index but the one given."""
    env = dict(os.environ, PIP_CONFIG_FILE=os.devnull, PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
               PIP_NO_INPUT="1", PIP_RETRIES="0", PIP_TIMEOUT="20")
    for k in ("PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", "PIP_FIND_LINKS", "http_proxy", "https_proxy",
              "HTTP_PROXY", "HTTPS_PROXY"):
        env.pop(k, None)
    return subprocess.run([python, "-m", "pip", *args], env=env, capture_output=True, text=True, timeout=120,
                          cwd=tmp)


def pip_download(tmp, index_url, requirement):
    out = tmp / f"dl-{requirement.replace('=', '_')}"
    r = pip(tmp, require(SYSTEM_PYTHON), ["download", "--no-deps", "--only-binary=:all:", "--index-url", index_url,
                                          "-d", str(out), requirement])
    return r, sorted(p.name for p in out.glob("*")) if out.exists() else []


DENIED_BODY = b'{"error":"package blocked by firewall (rule \\"deny-tinypkg-2.0\\", ruleset \\"e2e-pypi\\")"}\n'


@pytest.fixture
def html_index(tmp_path):
    """A PEP 503 index below /pypi: tinypkg in four versions, and plainpkg
    with nothing the rules touch."""
    root = tmp_path / "index"
    files = root / "pypi" / "packages"
    files.mkdir(parents=True)
    pages = {}
    for name, versions in (("tinypkg", VERSIONS), ("plainpkg", ("0.1",))):
        links = []
        for version in versions:
            data = wheel(name, version)
            fname = wheel_name(name, version)
            (files / fname).write_bytes(data)
            links.append(f'    <a href="../../packages/{fname}#sha256={hashlib.sha256(data).hexdigest()}" '
                         f'data-requires-python="&gt;=3.7">{fname}</a><br />')
        page = root / "pypi" / "simple" / name
        page.mkdir(parents=True)
        text = ("<!DOCTYPE html>\n<html>\n  <head>\n    <meta name=\"pypi:repository-version\" content=\"1.0\">\n"
                f"    <title>Links for {name}</title>\n  </head>\n  <body>\n    <h1>Links for {name}</h1>\n" +
                "\n".join(links) + "\n  </body>\n</html>\n")
        (page / "index.html").write_text(text)
        pages[name] = text.encode()
    port = free_port()
    proc = subprocess.Popen([require(SYSTEM_PYTHON), "-m", "http.server", str(port), "--bind", "127.0.0.1",
                             "--directory", str(root)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    fw = None
    try:
        wait_for(f"http://127.0.0.1:{port}/pypi/simple/tinypkg/", "simple index", proc=proc)
        fw = pypi_firewall(tmp_path, f"http://127.0.0.1:{port}", "path_prefix: /pypi")
        yield fw, pages
    finally:
        if fw is not None:
            fw.stop()
        stop(proc)


def test_pip_download_through_html_pages(html_index, tmp_path):
    fw, pages = html_index
    index_url = fw.url + "/pypi/simple/"

    # Denied 2.0 is gone and hidden 1.1 is yanked; 3.0 has no publish time
    # in this form without a JSON API, so inside its window it is yanked as
    # quarantined too, and 1.0 is the newest pip may take.
    r, got = pip_download(tmp_path, index_url, "tinypkg")
    assert r.returncode == 0, r.stdout + r.stderr + fw.logs()
    assert got == [wheel_name("tinypkg", "1.0")]
    r, got = pip_download(tmp_path, index_url, "tinypkg<3")
    assert r.returncode == 0, r.stdout + r.stderr
    assert got == [wheel_name("tinypkg", "1.0")]

    # A yanked version pinned exactly is taken, with the firewall's reason.
    r, got = pip_download(tmp_path, index_url, "tinypkg==1.1")
    assert r.returncode == 0, r.stdout + r.stderr
    assert got == [wheel_name("tinypkg", "1.1")]
    assert "Reason for being yanked: under review" in r.stderr, r.stderr

    r, got = pip_download(tmp_path, index_url, "tinypkg==2.0")
    assert r.returncode != 0
    assert "No matching distribution found for tinypkg==2.0" in r.stderr, r.stderr
    assert got == []

    # The page as pip saw it: hrefs as upstream wrote them, the denied
    # anchor gone, the hidden one marked.
    status, headers, body = get(index_url + "tinypkg/")
    assert status == 200
    text = body.decode()
    assert "tinypkg-2.0" not in text
    assert 'data-yanked="under review">tinypkg-1.1-py3-none-any.whl</a>' in text
    assert 'href="../../packages/tinypkg-1.0-py3-none-any.whl#sha256=' in text

    # Nothing to change: the upstream bytes exactly.
    status, _, body = get(index_url + "plainpkg/")
    assert (status, body) == (200, pages["plainpkg"])

    # The denied file fetched directly is refused in the index's own terms.
    status, headers, body = get(fw.url + "/pypi/packages/" + wheel_name("tinypkg", "2.0"))
    assert status == 403
    assert headers.get("Content-Type") == "application/json"
    assert headers.get("FW-Rule-ID") == "deny-tinypkg-2.0"
    assert body == DENIED_BODY
    # An allowed one comes through unchanged.
    status, _, body = get(fw.url + "/pypi/packages/" + wheel_name("tinypkg", "1.0"))
    assert (status, body) == (200, wheel("tinypkg", "1.0"))

    decisions = [d for e in fw.audit_entries() for d in e.get("decisions") or []]
    effects = {(d["purl"], d["effect"]) for d in decisions}
    assert ("pkg:pypi/tinypkg@2.0", "dropped") in effects, decisions
    assert ("pkg:pypi/tinypkg@1.1", "flagged") in effects, decisions


class JSONIndex:
    """A PEP 691 index: JSON project pages with upload times and absolute
    file URLs on this server, and the files themselves."""

    def __init__(self, uploads):
        self.files = {}
        self.pages = {}
        self.asked = []
        versions = []
        entries = []
        for version, uploaded in uploads.items():
            data = wheel("tinypkg", version)
            fname = wheel_name("tinypkg", version)
            self.files[f"/packages/{fname}"] = data
            versions.append(version)
            entries.append({"filename": fname, "url": None, "hashes": {"sha256": hashlib.sha256(data).hexdigest()},
                            "requires-python": ">=3.7", "upload-time": uploaded})
        self.port = free_port()
        for e in entries:
            e["url"] = f"http://127.0.0.1:{self.port}/packages/{e['filename']}"
        self.pages["/simple/tinypkg/"] = json.dumps(
            {"meta": {"api-version": "1.1"}, "name": "tinypkg", "versions": versions, "files": entries}).encode()
        index = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                index.asked.append(self.path)
                if self.path in index.pages:
                    body, kind = index.pages[self.path], "application/vnd.pypi.simple.v1+json"
                elif self.path in index.files:
                    body, kind = index.files[self.path], "application/octet-stream"
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def json_index(tmp_path):
    now = datetime.datetime.now(datetime.timezone.utc)
    uploads = {"1.0": "2020-01-01T00:00:00.000000Z", "1.1": "2020-06-01T00:00:00Z", "2.0": "2021-01-01T00:00:00Z",
               "3.0": (now - datetime.timedelta(days=1)).strftime("%Y-%m-%dT%H:%M:%S.%fZ")}
    index = JSONIndex(uploads)
    fw = None
    try:
        # A host route: absolute file links move onto the firewall's own
        # origin with their paths, which the same route serves.
        fw = pypi_firewall(tmp_path, f"http://127.0.0.1:{index.port}", "host: 127.0.0.1")
        yield fw, index
    finally:
        if fw is not None:
            fw.stop()
        index.stop()


def test_pip_install_in_a_venv_through_json_pages(json_index, tmp_path):
    fw, index = json_index
    index_url = fw.url + "/simple/"

    status, headers, body = get(index_url + "tinypkg/", headers={"Accept": "application/vnd.pypi.simple.v1+json"})
    assert status == 200, body
    page = json.loads(body)
    assert page["versions"] == ["1.0", "1.1", "3.0"]
    files = {f["filename"]: f for f in page["files"]}
    assert sorted(files) == [wheel_name("tinypkg", v) for v in ("1.0", "1.1", "3.0")]
    for f in files.values():
        assert f["url"].startswith(fw.url + "/packages/"), f["url"]
    assert files[wheel_name("tinypkg", "1.1")]["yanked"] == "under review"
    assert files[wheel_name("tinypkg", "3.0")]["yanked"].startswith("quarantined until ")
    assert "yanked" not in files[wheel_name("tinypkg", "1.0")]

    venv = tmp_path / "venv"
    r = subprocess.run([require(SYSTEM_PYTHON), "-m", "venv", str(venv)], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    python = str(venv / "bin" / "python")

    # Neither the quarantined 3.0 nor the denied 2.0 nor the hidden 1.1:
    # the newest version pip may take is 1.0, fetched through the firewall.
    r = pip(tmp_path, python, ["install", "--no-deps", "--index-url", index_url, "tinypkg"])
    assert r.returncode == 0, r.stdout + r.stderr + fw.logs()
    got = subprocess.run([python, "-c", "import tinypkg; print(tinypkg.VERSION)"], capture_output=True, text=True)
    assert got.stdout.strip() == "1.0", got.stdout + got.stderr
    assert f"/packages/{wheel_name('tinypkg', '1.0')}" in index.asked

    # Pinned, pip takes the quarantined version, but its file is refused:
    # the download is dated too, and this index's JSON API cannot date it.
    r = pip(tmp_path, python, ["install", "--no-deps", "--index-url", index_url, "tinypkg==3.0"])
    assert r.returncode != 0, r.stdout + r.stderr
    assert "HTTP error 403" in r.stderr, r.stdout + r.stderr
    assert f"/packages/{wheel_name('tinypkg', '3.0')}" not in index.asked

    r = pip(tmp_path, python, ["install", "--no-deps", "--index-url", index_url, "tinypkg==2.0"])
    assert r.returncode != 0
    assert "No matching distribution found for tinypkg==2.0" in r.stderr, r.stderr

    status, headers, body = get(fw.url + "/packages/" + wheel_name("tinypkg", "2.0"))
    assert (status, body) == (403, DENIED_BODY)

    decisions = {(d["purl"], d["effect"]) for e in fw.audit_entries() for d in e.get("decisions") or []}
    assert ("pkg:pypi/tinypkg@3.0", "quarantined") in decisions, decisions


# Pages that hide a link to a denied wheel from an HTML5 reading while pip's
# own parser records it: the name of each project, and its page around the
# denied link (which the shape puts where it hides) and an allowed one.
HIDING_SHAPES = {
    "twohref": '<a href="{allowed}" href="{denied}">x</a>',
    "nested": '<a href="{allowed}">x <a href="{denied}">y</a>',
    "intitle": '<title><a href="{denied}">t</a></title>',
    "intextarea": '<textarea><a href="{denied}">t</a></textarea>',
    "innoscript": '<noscript><a href="{denied}">t</a></noscript>',
    "inplaintext": '<a href="{allowed}">x</a><plaintext><a href="{denied}">t</a>',
}


def hiding_index(up, prefix=""):
    """Puts on the static upstream `up` a project page of each shape below
    prefix + /simple/, each linking wheels 1.0 and 2.0 of its project by
    absolute URLs on the upstream itself, so that only the page filter
    stands between pip and the denied 2.0."""
    for name, shape in HIDING_SHAPES.items():
        links = {}
        for version in ("1.0", "2.0"):
            fname = wheel_name(name, version)
            data = wheel(name, version)
            up.put(f"/files/{fname}", data, "application/octet-stream")
            links[version] = f"{up.url}/files/{fname}#sha256={hashlib.sha256(data).hexdigest()}"
        page = ("<!DOCTYPE html><html><body>" + shape.format(allowed=links["1.0"], denied=links["2.0"]) +
                (f'<a href="{links["1.0"]}">{wheel_name(name, "1.0")}</a>' if "plaintext" not in shape else "") +
                "</body></html>\n")
        up.put(f"{prefix}/simple/{name}/", page, "text/html")


def hiding_rules(extra=""):
    return "id: e2e-hiding\nrules:\n" + extra + "".join(
        f"  - id: deny-{name}-2.0\n    priority: 5\n    action: deny\n    match:\n      - purl: pkg:pypi/{name}@2.0\n"
        for name in HIDING_SHAPES)


def test_pip_never_fetches_a_denied_wheel_a_page_hides_from_an_html5_reading(tmp_path):
    up = peers.Files()
    fw = None
    try:
        hiding_index(up, "/pypi")
        fw = peers.Sentrel(tmp_path, hiding_rules(), extra='pypi:\n  api_url: ""\n', registries=(
            f"  - name: pypi-local\n    remote_url: {up.url}\n"
            "    routes:\n      - path_prefix: /pypi\n        force_ecosystem: pypi\n"))
        index_url = fw.url + "/pypi/simple/"
        for name in HIDING_SHAPES:
            r, got = pip_download(tmp_path, index_url, f"{name}==2.0")
            assert r.returncode != 0, (name, r.stdout + r.stderr)
            assert f"No matching distribution found for {name}==2.0" in r.stderr, (name, r.stderr)
            assert got == [], name
            r, got = pip_download(tmp_path, index_url, name)
            assert r.returncode == 0, (name, r.stdout + r.stderr + fw.logs())
            assert got == [wheel_name(name, "1.0")], name
        assert not [p for p in up.paths() if "-2.0-" in p], up.paths()
    finally:
        if fw is not None:
            fw.stop()
        up.stop()


def test_a_denied_versions_metadata_and_a_file_of_no_known_form_are_refused(html_index, tmp_path):
    fw, _ = html_index
    files = tmp_path / "index" / "pypi" / "packages"
    for version in ("1.0", "2.0"):
        (files / (wheel_name("tinypkg", version) + ".metadata")).write_text(
            f"Metadata-Version: 2.1\nName: tinypkg\nVersion: {version}\n")
    # A tree built for one platform: the name carries no version a rule can
    # judge, so on a guarded route it is refused.
    (files / "tinypkg-2.0.linux-x86_64.tar.gz").write_bytes(b"\x1f\x8b")
    status, _, body = get(fw.url + "/pypi/packages/" + wheel_name("tinypkg", "1.0") + ".metadata")
    assert (status, body) == (200, b"Metadata-Version: 2.1\nName: tinypkg\nVersion: 1.0\n")
    status, headers, body = get(fw.url + "/pypi/packages/" + wheel_name("tinypkg", "2.0") + ".metadata")
    assert (status, body) == (403, DENIED_BODY)
    status, _, body = get(fw.url + "/pypi/packages/tinypkg-2.0.linux-x86_64.tar.gz")
    assert status == 403, body[:300]
    assert b"cannot identify" in body, body[:300]


def test_a_file_name_that_splits_in_two_places_is_judged_by_each(tmp_path):
    """"ambigpkg-1.0-1.tar.gz" is project ambigpkg at 1.0-1 as much as
    "ambigpkg-1.0" at 1: a rule on ambigpkg refuses its download and takes
    its link off any page, and a file of another project with the same
    shape passes."""
    rules = ("id: e2e-split\nrules:\n  - id: no-ambigpkg\n    priority: 5\n    action: deny\n"
             "    match:\n      - purl: pkg:pypi/ambigpkg\n")
    root = tmp_path / "index"
    files = root / "pypi" / "packages"
    files.mkdir(parents=True)
    links = []
    for name in ("ambigpkg-1.0-1.tar.gz", "otherpkg-1.0-1.tar.gz", "ambigpkg-2.0.macosx-10.9-x86_64.tar.gz"):
        (files / name).write_bytes(b"\x1f\x8b")
        links.append(f'<a href="../../packages/{name}">{name}</a>')
    page = root / "pypi" / "simple" / "otherpkg"
    page.mkdir(parents=True)
    (page / "index.html").write_text("<html><body>\n" + "\n".join(links) + "\n</body></html>\n")
    port = free_port()
    proc = subprocess.Popen([require(SYSTEM_PYTHON), "-m", "http.server", str(port), "--bind", "127.0.0.1",
                             "--directory", str(root)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    fw = None
    try:
        wait_for(f"http://127.0.0.1:{port}/pypi/simple/otherpkg/", "simple index", proc=proc)
        fw = peers.Sentrel(tmp_path, rules, extra='pypi:\n  api_url: ""\n', registries=(
            f"  - name: pypi-local\n    remote_url: http://127.0.0.1:{port}\n"
            "    routes:\n      - path_prefix: /pypi\n        force_ecosystem: pypi\n"))
        status, _, body = get(fw.url + "/pypi/packages/ambigpkg-1.0-1.tar.gz")
        assert status == 403, body[:300]
        assert b"no-ambigpkg" in body, body[:300]
        status, _, body = get(fw.url + "/pypi/packages/otherpkg-1.0-1.tar.gz")
        assert (status, body) == (200, b"\x1f\x8b")
        status, _, body = get(fw.url + "/pypi/simple/otherpkg/")
        assert status == 200, body[:300]
        assert b"otherpkg-1.0-1.tar.gz" in body
        assert b"ambigpkg-1.0-1.tar.gz" not in body and b"macosx" not in body, body
    finally:
        if fw is not None:
            fw.stop()
        stop(proc)


def test_links_another_client_reads_as_a_denied_file_leave_the_page(tmp_path):
    """pip reads these hrefs as names of no distribution, but a client that
    decodes an escape before it cuts off the fragment, cuts parameters off
    a segment, resolves dot segments after a host or reads a backslash as a
    slash fetches the denied wheel; a distribution whose version cannot be
    read is judged by no rule. Such links leave the page, and pip still
    takes the allowed wheel from it."""
    up = peers.Files()
    fw = None
    ok, bad = wheel_name("tinypkg", "1.0"), wheel_name("tinypkg", "2.0")
    try:
        for version, name in (("1.0", ok), ("2.0", bad)):
            up.put("/pypi/packages/" + name, wheel("tinypkg", version), "application/octet-stream")
        files = up.url + "/pypi/packages/"
        odd = [files + bad + "%23", files + bad + ";a", files + bad + "%3Bx", files + bad + "/.",
               files + bad + "/x/..", files + bad + "%2F.", up.url + "/pypi/packages\\" + bad,
               "../../packages/tinypkg-2.0.tgz"]
        page = ("<html><body>\n" + "".join(f'<a href="{h}">{bad}</a>\n' for h in odd)
                + f'<a href="{files}{ok}">{ok}</a>\n</body></html>\n')
        up.put("/pypi/simple/tinypkg/", page, "text/html")
        fw = pypi_firewall(tmp_path, up.url, "path_prefix: /pypi")
        status, _, body = get(fw.url + "/pypi/simple/tinypkg/")
        assert status == 200, body[:300]
        assert body.decode() == ("<html><body>\n" + "\n" * len(odd)
                                 + f'<a href="{files}{ok}">{ok}</a>\n</body></html>\n'), body
        r, got = pip_download(tmp_path, fw.url + "/pypi/simple/", "tinypkg")
        assert r.returncode == 0, r.stdout + r.stderr + fw.logs()
        assert got == [ok]
        assert not [p for p in up.paths() if "2.0" in p], up.paths()
    finally:
        if fw is not None:
            fw.stop()
        up.stop()


def test_a_legacy_file_another_reading_of_which_is_quarantined_is_refused(tmp_path):
    """"ambigq-1.0-1.tar.gz" is ambigq-1.0 at 1, which no window holds, and
    ambigq at 1.0-1, uploaded a day ago inside the window of ambigq: the
    download is refused as quarantined. A file of the same shape uploaded
    long ago comes through, which also shows the publish time was read."""
    rules = ("id: e2e-young\nrules:\n  - id: young-ambigq\n    priority: 5\n    action: allow\n"
             "    quarantine_days: 7\n    match:\n      - purl: pkg:pypi/ambigq\n")
    up = peers.Files()
    fw = None
    try:
        up.put("/pypi/packages/ambigq-1.0-1.tar.gz", b"\x1f\x8b young", "application/octet-stream")
        up.put("/pypi/packages/ambigq-2.0-1.tar.gz", b"\x1f\x8b old", "application/octet-stream")
        releases = {"1.0-1": [{"upload_time_iso_8601": peers.rfc3339(1)}],
                    "2.0-1": [{"upload_time_iso_8601": peers.rfc3339(30)}]}
        # The registry's own JSON API, below the route's prefix.
        up.put("/pypi/pypi/ambigq/json", json.dumps({"info": {"name": "ambigq"}, "releases": releases}),
               "application/json")
        fw = peers.Sentrel(tmp_path, rules, extra='pypi:\n  api_url: ""\n', registries=(
            f"  - name: pypi-local\n    remote_url: {up.url}\n"
            "    routes:\n      - path_prefix: /pypi\n        force_ecosystem: pypi\n"))
        status, _, body = get(fw.url + "/pypi/packages/ambigq-1.0-1.tar.gz")
        assert status == 403, body[:300]
        assert b"young-ambigq" in body, body[:300]
        status, _, body = get(fw.url + "/pypi/packages/ambigq-2.0-1.tar.gz")
        assert (status, body) == (200, b"\x1f\x8b old"), fw.logs()
        assert "/pypi/packages/ambigq-1.0-1.tar.gz" not in up.paths(), up.paths()
        assert fw.decisions()["pkg:pypi/ambigq@1.0-1"]["effect"] == "quarantined", fw.decisions()
    finally:
        if fw is not None:
            fw.stop()
        up.stop()


def sdist(name, version):
    """A source distribution setuptools prepares offline."""
    buf = io.BytesIO()
    top = f"{name}-{version}"
    members = {
        "PKG-INFO": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
        "setup.py": f"from setuptools import setup\nsetup(name={name!r}, version={version!r}, py_modules=[])\n",
    }
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for member, text in members.items():
            data = text.encode()
            info = tarfile.TarInfo(f"{top}/{member}")
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def test_a_dashed_projects_old_source_release_is_not_held_back(tmp_path):
    """"dash-pkg-1.0.tar.gz" also reads as project "dash" at "pkg-1.0",
    which is no version and which nothing dates: inside a window, that
    reading must not hold back the file its page dates as old, so an
    unpinned pip takes 1.0 and passes over 2.0, uploaded a day ago."""
    up = peers.Files()
    fw = None
    try:
        files, releases = [], {}
        for version, days in (("1.0", 400), ("2.0", 1)):
            releases[version] = [{"upload_time_iso_8601": peers.rfc3339(days)}]
            data = sdist("dash-pkg", version)
            fname = f"dash-pkg-{version}.tar.gz"
            up.put(f"/packages/{fname}", data, "application/octet-stream")
            files.append({"filename": fname, "url": f"{up.url}/packages/{fname}",
                          "hashes": {"sha256": hashlib.sha256(data).hexdigest()}, "upload-time": peers.rfc3339(days)})
        up.put("/simple/dash-pkg/", json.dumps({"meta": {"api-version": "1.1"}, "name": "dash-pkg",
                                                "versions": ["1.0", "2.0"], "files": files}),
               "application/vnd.pypi.simple.v1+json")
        # The registry's own JSON API, which dates a download.
        up.put("/pypi/dash-pkg/json", json.dumps({"info": {"name": "dash-pkg"}, "releases": releases}),
               "application/json")
        fw = peers.Sentrel(tmp_path, "id: none\nrules: []\n", up.url, "pypi", quarantine_days=7,
                           extra='pypi:\n  api_url: ""\n')
        out = tmp_path / "dl"
        r = pip(tmp_path, require(SYSTEM_PYTHON), ["download", "--no-deps", "--no-build-isolation",
                                                    "--no-binary=:all:", "--index-url", fw.url + "/simple/",
                                                    "-d", str(out), "dash-pkg"])
        assert r.returncode == 0, r.stdout + r.stderr + fw.logs()
        assert sorted(p.name for p in out.glob("*")) == ["dash-pkg-1.0.tar.gz"], r.stdout + r.stderr
        assert fw.decisions()["pkg:pypi/dash-pkg@2.0"]["effect"] == "quarantined", fw.decisions()
    finally:
        if fw is not None:
            fw.stop()
        up.stop()


def test_a_held_back_file_linked_at_the_upstream_is_not_offered_standing_alone(tmp_path):
    """An HTML page whose hrefs lead to the upstream keeps them so through
    the firewall standing alone: a file a window holds back would be fetched
    past it by a pinned pip, so it is left out, and the upstream is never
    asked for it; the older release is installed as before."""
    up = peers.Files()
    fw = None
    try:
        links, releases = [], {}
        for version, days in (("1.0", 400), ("2.0", 1)):
            data, fname = wheel("heldpkg", version), wheel_name("heldpkg", version)
            up.put(f"/packages/{fname}", data, "application/octet-stream")
            links.append(f'<a href="{up.url}/packages/{fname}#sha256={hashlib.sha256(data).hexdigest()}">{fname}</a>')
            releases[version] = [{"upload_time_iso_8601": peers.rfc3339(days)}]
        up.put("/simple/heldpkg/", "<html><body>\n" + "<br/>\n".join(links) + "\n</body></html>\n",
               "text/html; charset=utf-8")
        up.put("/pypi/heldpkg/json", json.dumps({"info": {"name": "heldpkg"}, "releases": releases}),
               "application/json")
        fw = peers.Sentrel(tmp_path, "id: none\nrules: []\n", up.url, "pypi", quarantine_days=7,
                           extra='pypi:\n  api_url: ""\n')
        index_url = fw.url + "/simple/"
        r, got = pip_download(tmp_path, index_url, "heldpkg==2.0")
        assert r.returncode != 0 and got == [], r.stdout + r.stderr
        r, got = pip_download(tmp_path, index_url, "heldpkg")
        assert r.returncode == 0, r.stdout + r.stderr + fw.logs()
        assert got == [wheel_name("heldpkg", "1.0")]
        assert f"/packages/{wheel_name('heldpkg', '2.0')}" not in up.paths(), up.paths()
        assert fw.decisions()["pkg:pypi/heldpkg@2.0"]["effect"] == "quarantined", fw.decisions()
    finally:
        if fw is not None:
            fw.stop()
        up.stop()


# Spellings of a link to the upstream that pip reads as the plain absolute
# URL while the link move and the origins named to the cache read them as no
# absolute link: "@" stands for the upstream's host and port.
ODD_HTML_LINKS = [
    "//@/packages/{f}",
    " http://@/packages/{f}",
    "HTTP://@/packages/{f}",
    "hTtP://@/packages/{f}",
    "ht&#x09;tp://@/packages/{f}",
    "&#10;http://@/packages/{f}",
    "&Tab;//@/packages/{f}",
    "&NewLine;//@/packages/{f}",
]
ODD_JSON_LINKS = ["//@/packages/{f}", " http://@/packages/{f}", "HTTP://@/packages/{f}"]


def odd_link_upstream():
    """An upstream of one project per odd spelling, each with an old 1.0
    linked relatively and a 2.0 a day old linked at the upstream in that
    spelling: HTML pages dated by the upstream's JSON API, JSON pages by
    their upload times."""
    up = Files()
    host = up.url.removeprefix("http://")
    projects = []
    for form, spellings in (("h", ODD_HTML_LINKS), ("j", ODD_JSON_LINKS)):
        for i, spelling in enumerate(spellings):
            name = f"odd{form}{i}"
            projects.append(name)
            anchors, files, releases = [], [], {}
            for version, days in (("1.0", 400), ("2.0", 1)):
                data, fname = wheel(name, version), wheel_name(name, version)
                up.put(f"/packages/{fname}", data, "application/octet-stream")
                link = f"../../packages/{fname}" if version == "1.0" else spelling.replace("@", host).format(f=fname)
                digest = hashlib.sha256(data).hexdigest()
                anchors.append(f'<a href="{link}#sha256={digest}">{fname}</a>')
                files.append({"filename": fname, "url": link, "hashes": {"sha256": digest},
                              "upload-time": peers.rfc3339(days)})
                releases[version] = [{"upload_time_iso_8601": peers.rfc3339(days)}]
            if form == "h":
                up.put(f"/simple/{name}/", "<html><body>\n" + "<br/>\n".join(anchors) + "\n</body></html>\n",
                       "text/html; charset=utf-8")
            else:
                up.put(f"/simple/{name}/", json.dumps({"meta": {"api-version": "1.1"}, "name": name,
                                                       "versions": ["1.0", "2.0"], "files": files}),
                       "application/vnd.pypi.simple.v1+json")
            up.put(f"/pypi/{name}/json", json.dumps({"info": {"name": name}, "releases": releases}),
                   "application/json")
    return up, projects


def check_odd_links(tmp, index_url, up, projects, decisions):
    """A pinned pip never gets a held-back 2.0 whatever its link's spelling,
    and the upstream is never asked for it; unpinned, pip takes 1.0."""
    for name in projects:
        r, got = pip_download(tmp, index_url, f"{name}==2.0")
        assert r.returncode != 0 and got == [], name + r.stdout + r.stderr
        assert f"/packages/{wheel_name(name, '2.0')}" not in up.paths(), (name, up.paths())
        r, got = pip_download(tmp, index_url, name)
        assert r.returncode == 0 and got == [wheel_name(name, "1.0")], name + r.stdout + r.stderr
    seen = decisions()
    for name in projects:
        assert seen[f"pkg:pypi/{name}@2.0"]["effect"] == "quarantined", (name, seen)


def test_a_held_back_file_linked_at_the_upstream_in_an_odd_spelling_is_not_offered(tmp_path):
    up, projects = odd_link_upstream()
    fw = None
    try:
        fw = peers.Sentrel(tmp_path, "id: none\nrules: []\n", up.url, "pypi", quarantine_days=7,
                           extra='pypi:\n  api_url: ""\n')
        check_odd_links(tmp_path, fw.url + "/simple/", up, projects, fw.decisions)
    finally:
        if fw is not None:
            fw.stop()
        up.stop()


def test_a_held_back_file_linked_at_the_upstream_in_an_odd_spelling_is_not_offered_through_harbell(
        harbell_started, tmp_path):
    up, projects = odd_link_upstream()
    try:
        g = Guarded(harbell_started, tmp_path, "pypi", up.url, "id: none\nrules: []\n")
        check_odd_links(tmp_path, g.url + "/simple/", up, projects, g.decisions)
    finally:
        up.stop()

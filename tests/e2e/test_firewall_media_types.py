"""An index page's media type in any spelling the HTTP rules allow (letter
case, parameters) is read as that type: its links are moved onto this
listener and the firewall's verdicts apply, tried through harbell's own
listener while the substitute engine runs the generated programs."""

import hashlib
import json
import re
import urllib.parse

from conftest import free_port
from engine_run_peers import QuietHandler, Served, registry_yaml, request, wheel
from test_engine_runs import PIP_UA, PYPI_ROUTES, pip_download, started  # noqa: F401
from test_firewall_bypass import firewall_mode, firewall_yaml
from test_service import wait_for

HTML_TYPES = [
    "text/html",
    "Text/HTML; charset=UTF-8",
    "text/html;charset=utf-8",
    "TEXT/HTML",
    "application/vnd.pypi.simple.v1+html",
    "Application/VND.PyPI.Simple.V1+HTML; charset=utf-8",
]
JSON_TYPES = [
    "application/vnd.pypi.simple.v1+json",
    "Application/Vnd.PyPI.Simple.V1+JSON; charset=utf-8",
    "application/vnd.pypi.simple.v1+json ;charset=utf-8",
]


class TypedIndex(Served):
    """A simple index on loopback whose page for package pN is served with
    the N-th of the given media types; every package has versions 1.0 and
    2.0 as absolute links to this index."""

    def __init__(self, types):
        super().__init__()
        self.files, self.pages, self.requests = {}, {}, []
        for n, ctype in enumerate(types):
            name = f"p{n}"
            entries = []
            for version in ("1.0", "2.0"):
                fname = f"{name}-{version}-py3-none-any.whl"
                data = wheel(name, version)
                self.files[f"/files/{fname}"] = data
                entries.append((fname, f"{self.url}/files/{fname}", hashlib.sha256(data).hexdigest()))
            if "json" in ctype.lower():
                body = json.dumps({"meta": {"api-version": "1.1"}, "name": name, "versions": ["1.0", "2.0"],
                                   "files": [{"filename": f, "url": u, "hashes": {"sha256": s}}
                                             for f, u, s in entries]})
            else:
                body = "<!DOCTYPE html><html><body>" + "".join(
                    f'<a href="{u}#sha256={s}">{f}</a>' for f, u, s in entries) + "</body></html>\n"
            self.pages[f"/simple/{name}/"] = (body.encode(), ctype)
        owner = self

        class Handler(QuietHandler):
            def do_GET(self):
                owner.requests.append(self.path)
                path = self.path.split("?")[0]
                if path in owner.pages:
                    body, ctype, status = *owner.pages[path], 200
                elif path in owner.files:
                    body, ctype, status = owner.files[path], "application/octet-stream", 200
                else:
                    body, ctype, status = b"not found\n", "text/plain", 404
                self.reply(status, body, ctype)

        self.serve(Handler)


def deny_version_2(count):
    # evil-lib is what the readiness probe asks about.
    return ("id: local\nrules:\n  - id: no-evil-lib\n    action: deny\n    match: [{type: npm, name: evil-lib}]\n"
            + "".join(
        f"  - id: no-p{n}-2\n    action: deny\n    match: [{{type: pypi, name: p{n}, version: \"vers:pypi/2.0\"}}]\n"
        for n in range(count)))


def test_index_pages_of_every_media_type_spelling_are_rewritten_and_filtered(started, tmp_path):
    types = HTML_TYPES + JSON_TYPES
    idx = TypedIndex(types)
    try:
        api = free_port()
        h = started(registry_yaml(("pypi", PYPI_ROUTES, idx.url, "      enable_firewall: true\n      default: true\n"))
                    + firewall_yaml(tmp_path, api, rules=deny_version_2(len(types))))
        wait_for(lambda: firewall_mode(api) == 403, timeout=30, what="the firewall's evaluation API")
        for n, ctype in enumerate(types):
            name = f"p{n}"
            accept = "application/vnd.pypi.simple.v1+json" if "json" in ctype.lower() else "text/html"
            page_url = f"{h.base}/simple/{name}/"
            status, _, page = request(page_url, headers={"User-Agent": PIP_UA, "Accept": accept})
            assert status == 200, (ctype, status, page[:300])
            text = page.decode()
            # No link leads straight to the upstream, and the denied
            # version is gone.
            assert idx.url not in text, (ctype, text)
            assert f"{name}-2.0" not in text, (ctype, text)
            links = re.findall(r'(?:href="|"url"\s*:\s*")([^"#]*' + name + r'-1\.0[^"#]*)', text)
            assert len(links) == 1 and links[0].startswith(h.base + "/"), (ctype, text)
            status, _, body = request(urllib.parse.urljoin(page_url, links[0]), headers={"User-Agent": PIP_UA})
            assert status == 200, (links[0], ctype, status, body[:300])
            assert body == idx.files[f"/files/{name}-1.0-py3-none-any.whl"], ctype
            # The denied file is refused on this listener too.
            status, _, body = request(links[0].replace("-1.0-", "-2.0-"), headers={"User-Agent": PIP_UA})
            assert status == 403, (ctype, status, body[:300])
        assert not any("-2.0-" in p for p in idx.requests), idx.requests
    finally:
        idx.stop()


def test_pip_downloads_allowed_files_from_json_pages(started, tmp_path):
    idx = TypedIndex(JSON_TYPES[:1])
    try:
        api = free_port()
        h = started(registry_yaml(("pypi", PYPI_ROUTES, idx.url, "      enable_firewall: true\n      default: true\n"))
                    + firewall_yaml(tmp_path, api, rules=deny_version_2(1)))
        wait_for(lambda: firewall_mode(api) == 403, timeout=30, what="the firewall's evaluation API")
        r, dest = pip_download(tmp_path, h.base + "/simple/", "p0", "allowed")
        assert r.returncode == 0, r.stdout + r.stderr
        assert [p.name for p in dest.iterdir()] == ["p0-1.0-py3-none-any.whl"]
        assert (dest / "p0-1.0-py3-none-any.whl").read_bytes() == idx.files["/files/p0-1.0-py3-none-any.whl"]
        r, dest = pip_download(tmp_path, h.base + "/simple/", "p0==2.0", "denied")
        assert r.returncode != 0
        assert not dest.exists() or not any(dest.iterdir())
        assert not any("-2.0-" in p for p in idx.requests), idx.requests
    finally:
        idx.stop()

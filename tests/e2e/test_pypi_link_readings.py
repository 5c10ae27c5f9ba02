"""pip through harbell with the embedded firewall, against an index whose
page links its files on another host in ways an HTML5 reader of the page
does not see as links: the cache follows its redirect links only to the
origins the firewall names, and those are named as pip reads the page."""

import hashlib

from conftest import free_port
from engine_run_peers import QuietHandler, Served, registry_yaml
from test_engine_runs import PYPI_ROUTES, pip_download, started  # noqa: F401 (fixture)
from test_firewall_bypass import firewall_mode, firewall_yaml
from test_firewall_link_origins import FILES_HOST, WHEELS, Files, across_two_hosts, wheel_path
from test_service import wait_for


class Page(Served):
    """A simple index that serves one project page as it is given."""

    def __init__(self, text):
        super().__init__()
        body = text.encode()

        class Handler(QuietHandler):
            def do_GET(self):
                found = self.path == "/simple/hbdemo/"
                self.reply(200 if found else 404, body if found else b"not found\n", "text/html")

        self.serve(Handler)


def test_pip_reaches_files_whose_links_only_the_installer_reads_as_links(started, tmp_path):
    # Links inside the title are text to an HTML5 reader; pip follows them,
    # and they are the page's only links to the files host.
    def make_files():
        return Files(FILES_HOST, {wheel_path(v): WHEELS[v] for v in ("1.0", "3.0")})

    def body(files):
        sha = {v: hashlib.sha256(WHEELS[v]).hexdigest() for v in ("1.0", "3.0")}
        idx = Page("<!DOCTYPE html><html><head><title>"
                   + "".join(f'<a href="{files.url}{wheel_path(v)}#sha256={sha[v]}">hbdemo-{v}-py3-none-any.whl</a>'
                             for v in ("1.0", "3.0"))
                   + "</title></head><body></body></html>\n")
        try:
            api = free_port()
            h = started(registry_yaml(("pypi", PYPI_ROUTES, idx.url, "      enable_firewall: true\n"))
                        + firewall_yaml(tmp_path, api))
            wait_for(lambda: firewall_mode(api) == 403, timeout=60, what="the firewall's evaluation API")
            for version in ("1.0", "3.0"):
                r, dest = pip_download(tmp_path, h.base + "/simple/", f"hbdemo=={version}", version)
                assert r.returncode == 0, r.stdout + r.stderr
                assert (dest / f"hbdemo-{version}-py3-none-any.whl").read_bytes() == WHEELS[version]
                assert files.asked.count(wheel_path(version)) == 1, files.asked
        finally:
            idx.stop()
            files.stop()

    across_two_hosts(make_files, body)

"""harbell runs the embedded firewall when a registry enables it: the
evaluation API answers on its address, manifests go through the firewall's
proxy and come back filtered, and a ruleset change makes the firewall purge
the engine's cached manifests through its webhook. Every peer is on
loopback."""

import hashlib
import http.client
import json
import re
import time
import urllib.parse

from conftest import free_port
from engine_run_peers import registry_yaml, request, wheel
from test_engine_runs import PIP_UA, PYPI_ROUTES, simple_index, started  # noqa: F401 (fixtures)
from test_service import wait_for

ALLOW_ALL = """\
id: local
rules:
  - id: nothing-yet
    action: deny
    match: [{type: pypi, name: no-such-package}]
"""

DENY_OLD = """\
id: local
rules:
  - id: no-hbdemo-1
    action: deny
    match: [{type: pypi, name: hbdemo, version: "vers:pypi/1.0"}]
"""


def two_version_page(idx):
    """The index's hbdemo page with versions 1.0 and 2.0."""
    anchors = []
    for version in ("1.0", "2.0"):
        fname = f"hbdemo-{version}-py3-none-any.whl"
        data = wheel("hbdemo", version)
        idx.files[f"/files/{fname}"] = data
        anchors.append(f'<a href="{idx.url}/files/{fname}#sha256={hashlib.sha256(data).hexdigest()}">{fname}</a>')
    idx.pages["/simple/hbdemo/"] = "<!DOCTYPE html><html><body>" + "".join(anchors) + "</body></html>\n"


def evaluate(api, version):
    conn = http.client.HTTPConnection("127.0.0.1", api, timeout=10)
    conn.request("GET", f"/api/eval?type=pypi&name=hbdemo&version={version}&registry=pypi")
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, r.getheader("FW-Rule-ID"), body


def test_embedded_firewall_filters_and_purges_after_a_ruleset_change(started, simple_index, tmp_path):
    idx = simple_index()
    two_version_page(idx)
    rules = tmp_path / "rules.yaml"
    rules.write_text(ALLOW_ALL)
    api, proxy = free_port(), free_port()
    h = started(registry_yaml(("pypi", PYPI_ROUTES, idx.url, "      enable_firewall: true\n")) + f"""\
firewall:
  port: {proxy}
  api_address: 127.0.0.1:{api}
  log_level: debug
  rulesets:
    - path: {rules}
""")
    wait_for(lambda: evaluate(api, "1.0")[0] == 200, timeout=60, what="the firewall's evaluation API")

    ua = {"User-Agent": PIP_UA}
    status, _, page = request(h.base + "/simple/hbdemo/", headers=ua)
    assert status == 200, page
    assert b"hbdemo-1.0-py3" in page and b"hbdemo-2.0-py3" in page
    old_href = re.search(rb'href="([^"#]*hbdemo-1\.0-py3-none-any\.whl)', page).group(1).decode()

    # A ruleset change, applied through the admin API, reaches the decisions
    # and purges the cached manifest through the webhook.
    rules.write_text(DENY_OLD)
    conn = http.client.HTTPConnection("127.0.0.1", api, timeout=30)
    conn.request("POST", "/api/update", body=b"{}", headers={"Content-Type": "application/json"})
    r = conn.getresponse()
    r.read()
    conn.close()
    assert r.status == 200
    status, rule, _ = evaluate(api, "1.0")
    assert (status, rule) == (403, "no-hbdemo-1")
    assert evaluate(api, "2.0")[0] == 200

    # The webhook's PURGE reached the engine's purge path and was allowed.
    sent = f'msg="webhook sent" url=http://127.0.0.1:{h.http_port}/purgez method=PURGE tags=1 status=200'
    wait_for(lambda: sent in h.log_text(), timeout=20, what="the reload webhook")
    status, _, page = request(h.base + "/simple/hbdemo/", headers=ua)
    assert status == 200
    assert b"hbdemo-1.0-py3" not in page and b"hbdemo-2.0-py3" in page

    # The denied download, asked for through harbell's listener, is the
    # firewall's own refusal: its status and reason, one Content-Type, its
    # body.
    url = urllib.parse.urlsplit(urllib.parse.urljoin(h.base + "/simple/hbdemo/", old_href))
    conn = http.client.HTTPConnection("127.0.0.1", h.http_port, timeout=30)
    conn.request("GET", url.path + (f"?{url.query}" if url.query else ""), headers=ua)
    r = conn.getresponse()
    body = r.read()
    conn.close()
    assert (r.status, r.reason) == (403, "Blocked by firewall"), (r.status, r.reason, body)
    assert r.headers.get_all("Content-Type") == ["application/json"], r.headers.items()
    assert json.loads(body)["error"].startswith("package blocked by firewall"), body

    # The firewall logs where harbell logs, in its format, and keeps its
    # audit log and work directory under harbell's work directory, saying
    # where the audit log is.
    audit = h.work / "firewall-audit.log"
    assert "loaded rulesets" in h.log_text()
    assert "loaded rulesets" not in h.stdout(), h.stdout()[-2000:]
    assert f'msg="the firewall\'s audit log" audit_log_output={audit}' in h.log_text()
    wait_for(lambda: audit.exists() and "no-hbdemo-1" in audit.read_text(), timeout=20, what="the audit entry")
    entries = [json.loads(line) for line in audit.read_text().splitlines()]
    assert any(e.get("rule_id") == "no-hbdemo-1" and e["outcome"] == "blocked" for e in entries), entries
    assert not any(line.startswith("{") for line in h.stdout().splitlines()), h.stdout()[-2000:]
    assert (h.work / "firewall").is_dir()


def test_a_configuration_reload_reconfigures_the_embedded_firewall(started, simple_index, tmp_path):
    import signal

    idx = simple_index()
    rules = tmp_path / "rules.yaml"
    rules.write_text(DENY_OLD)
    api, proxy = free_port(), free_port()

    def section(mode, port):
        return registry_yaml(("pypi", PYPI_ROUTES, idx.url, "      enable_firewall: true\n")) + f"""\
firewall:
  port: {port}
  api_address: 127.0.0.1:{api}
  mode: {mode}
  rulesets:
    - path: {rules}
"""

    h = started(section("normal", proxy))
    wait_for(lambda: evaluate(api, "1.0")[0] == 403, timeout=60, what="the firewall's evaluation API")

    # The mode is live: in report mode nothing is refused.
    h.rewrite(section("report", proxy))
    h.proc.send_signal(signal.SIGHUP)
    wait_for(lambda: evaluate(api, "1.0")[0] == 200, timeout=30, what="report mode")

    # The proxy's port needs a restart: the reload is refused whole and the
    # firewall keeps serving as before.
    h.rewrite(section("normal", free_port()))
    h.proc.send_signal(signal.SIGHUP)
    refusal = 'error="configuration changes not allowed for fields: [firewall.port]"'
    wait_for(lambda: refusal in h.log_text(), timeout=30, what="the refusal")
    assert evaluate(api, "1.0")[0] == 200
    assert h.proc.poll() is None


def test_sighup_reloads_changed_rulesets_and_purges(started, simple_index, tmp_path):
    import signal

    idx = simple_index()
    rules = tmp_path / "rules.yaml"
    rules.write_text(DENY_OLD)
    api, proxy = free_port(), free_port()
    h = started(registry_yaml(("pypi", PYPI_ROUTES, idx.url, "      enable_firewall: true\n")) + f"""\
firewall:
  port: {proxy}
  api_address: 127.0.0.1:{api}
  log_level: debug
  rulesets:
    - path: {rules}
""")
    wait_for(lambda: evaluate(api, "1.0")[0] == 403, timeout=60, what="the firewall's evaluation API")
    sent = f'msg="webhook sent" url=http://127.0.0.1:{h.http_port}/purgez method=PURGE tags=1 status=200'
    before = h.log_text().count(sent)

    # The file alone changes nothing; SIGHUP makes the firewall reload it
    # and purge the engine's manifests once the new rules are in force.
    rules.write_text(ALLOW_ALL)
    assert evaluate(api, "1.0")[0] == 403
    h.proc.send_signal(signal.SIGHUP)
    wait_for(lambda: evaluate(api, "1.0")[0] == 200, timeout=30, what="the reloaded rulesets")
    wait_for(lambda: h.log_text().count(sent) > before, timeout=20, what="the reload webhook")

    # A broken file is refused on the next SIGHUP: the rules in force stay
    # and nothing is purged.
    after = h.log_text().count(sent)
    rules.write_text("id: local\nrules: [oops\n")
    h.proc.send_signal(signal.SIGHUP)
    wait_for(lambda: "failed to reload the firewall rulesets" in h.stdout() + h.log_text(), timeout=30,
             what="the refused reload")
    assert evaluate(api, "1.0")[0] == 200
    assert h.log_text().count(sent) == after
    assert h.proc.poll() is None


def test_webhook_reaches_an_ipv6_listener(simple_index, tmp_path):
    from engine_run_peers import wait_http
    from test_service import Harbell

    idx = simple_index()
    two_version_page(idx)
    rules = tmp_path / "rules.yaml"
    rules.write_text(ALLOW_ALL)
    api, proxy = free_port(), free_port()
    h = Harbell(tmp_path, extra_yaml=registry_yaml(("pypi", PYPI_ROUTES, idx.url, "      enable_firewall: true\n")) + f"""\
firewall:
  port: {proxy}
  api_address: 127.0.0.1:{api}
  log_level: debug
  rulesets:
    - path: {rules}
""")
    # The engine listens on the IPv6 loopback address only; the webhook
    # must name it in brackets and come from an address allowed to purge.
    h.config.write_text(h.config.read_text().replace("    - address: 127.0.0.1\n", "    - address: \"[::1]\"\n", 1))
    try:
        h.start()
        wait_for(lambda: "start" in h.commands(), timeout=90, what="the engine's start command")
        h.base = f"http://[::1]:{h.http_port}"
        wait_http(h.base + "/healthz", timeout=60, what="the engine's listener")
        wait_for(lambda: evaluate(api, "1.0")[0] == 200, timeout=60, what="the firewall's evaluation API")

        rules.write_text(DENY_OLD)
        conn = http.client.HTTPConnection("127.0.0.1", api, timeout=30)
        conn.request("POST", "/api/update", body=b"{}", headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        conn.close()
        assert r.status == 200
        sent = f'msg="webhook sent" url=http://[::1]:{h.http_port}/purgez method=PURGE tags=1 status=200'
        wait_for(lambda: sent in h.log_text(), timeout=20, what="the reload webhook")
    finally:
        h.close()

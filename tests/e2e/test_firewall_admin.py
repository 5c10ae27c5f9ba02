"""The firewall's admin API through the `sentrel` program on loopback: the
evaluation endpoint as the generated programs call it, and the routes that
change the firewall, which a page in a browser or a caller without the
admin token cannot use."""

import http.client
import http.server
import json
import subprocess
import threading

import pytest

import sentrel_peers as peers

RULES = """id: sec
rules:
  - id: d1
    action: deny
    reason: known <bad> & worse
    match:
      - purl: pkg:npm/evil
"""


def request(port, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


class Hook:
    """A webhook target on loopback that keeps what it receives."""

    def __init__(self):
        seen = self.seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_PURGE(self):
                seen.append((self.command, self.path, dict(self.headers)))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def admin_firewall(tmp, extra="", env=None, wait=True, api_host="127.0.0.1"):
    """The firewall on the test's rules with one npm registry nothing reaches."""
    return peers.Sentrel(tmp, RULES, extra=extra, env=env, wait=wait, api_host=api_host, log_level=None,
                         registries="  - name: npmjs\n    remote_url: http://127.0.0.1:1\n"
                         "    routes:\n      - path_prefix: /npm\n")


@pytest.fixture
def hook():
    h = Hook()
    yield h
    h.close()


def test_eval_and_guarded_changes(tmp_path, hook):
    fw = admin_firewall(tmp_path, extra=(
        f"webhook:\n  url: http://127.0.0.1:{hook.port}/purgez?key=s3cret\n  method: PURGE\n"
        "  headers:\n    cache-tags: resource_manifest\n"))
    try:
        status, headers, body = request(fw.api_port, "GET", "/api/eval?purl=pkg:npm/evil@1.0.0&registry=npmjs")
        assert status == 403
        assert headers["FW-Rule-ID"] == "d1" and headers["FW-Ruleset-ID"] == "sec"
        assert body == (b'{"error":"package blocked by firewall (rule \\"d1\\", ruleset \\"sec\\"): known \\u003cbad\\u003e '
                        b'\\u0026 worse","action":"deny","rule_id":"d1","ruleset_id":"sec","reason":"known \\u003cbad'
                        b'\\u003e \\u0026 worse"}\n')
        assert request(fw.api_port, "GET", "/api/eval?purl=pkg:npm/fine@1.0.0")[0] == 200

        # What a form or a fetch with a simple type in a page would send.
        for ctype in ("text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x"):
            status, _, _ = request(fw.api_port, "POST", "/api/mode", b'{"mode":"report"}', {"Content-Type": ctype})
            assert status == 415, ctype
        assert request(fw.api_port, "GET", "/api/update")[0] == 405
        assert hook.seen == []
        status, _, body = request(fw.api_port, "GET", "/api/mode")
        assert (status, json.loads(body)) == (200, {"mode": "normal"})

        status, _, body = request(fw.api_port, "POST", "/api/mode", b'{"mode":"report"}',
                                  {"Content-Type": "application/json"})
        assert (status, body) == (200, b'{"mode":"report"}\n')
        assert len(hook.seen) == 1
        method, path, hook_headers = hook.seen[0]
        assert (method, path, hook_headers.get("Cache-Tags")) == ("PURGE", "/purgez?key=s3cret", "resource_manifest")
        assert request(fw.api_port, "GET", "/api/eval?purl=pkg:npm/evil@1.0.0")[0] == 200

        status, _, body = request(fw.api_port, "PATCH", "/api/rulesets/sec/rules/d1", b'{"disabled":true}',
                                  {"Content-Type": "application/json"})
        assert status == 200 and json.loads(body)["disabled"] is True

        status, _, _ = request(fw.api_port, "POST", "/api/update", b"", {"Content-Type": "application/json"})
        assert status == 200
        assert len(hook.seen) == 2
        # The webhook's secret query never reaches the log.
        assert "s3cret" not in fw.log_path.read_text()
    finally:
        fw.stop()
    audit = [json.loads(line) for line in fw.audit.read_text().splitlines()]
    assert [e["kind"] for e in audit] == ["eval"] * 3
    assert [e["enforced_action"] for e in audit] == ["deny", "allow", "allow"]


def test_admin_token(tmp_path):
    fw = admin_firewall(tmp_path, extra="api_token_env: SENTREL_TEST_ADMIN_TOKEN\n",
                 env={"SENTREL_TEST_ADMIN_TOKEN": "t0ken"})
    try:
        json_type = {"Content-Type": "application/json"}
        for auth, want in ((None, 401), ("Bearer wrong", 401), ("Bearer t0ken", 200)):
            headers = dict(json_type, **({"Authorization": auth} if auth else {}))
            status, resp_headers, _ = request(fw.api_port, "POST", "/api/mode", b'{"mode":"hide"}', headers)
            assert status == want, auth
            if want == 401:
                assert resp_headers.get("WWW-Authenticate") == "Bearer"
        # The evaluation endpoint stays as the generated programs call it.
        assert request(fw.api_port, "GET", "/api/eval?purl=pkg:npm/evil@1.0.0")[0] == 200  # mode hide
    finally:
        fw.stop()


def test_refuses_a_public_admin_address_without_a_token(tmp_path):
    # Refused while the configuration is read, before anything listens.
    cases = [
        ("every interface", "0.0.0.0", "", "is not a loopback address"),
        ("a token variable that is unset", "127.0.0.1", "api_token_env: SENTREL_TEST_TOKEN_NOT_SET\n",
         "which is unset or empty"),
    ]
    for i, (name, host, extra, message) in enumerate(cases):
        d = tmp_path / str(i)
        d.mkdir()
        fw = admin_firewall(d, extra=extra, wait=False, api_host=host)
        try:
            rc = fw.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fw.stop()
            raise AssertionError(f"{name}: sentrel kept running")
        fw.stop()
        assert rc != 0, name
        assert message in fw.log_path.read_text(), (name, fw.log_path.read_text())

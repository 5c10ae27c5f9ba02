"""Routing never takes a request off a firewall-enabled registry: not the
spelling of the Host (letter case, a port, the dot of a fully qualified
name), nor what the client says its type is (User-Agent, Accept, the type a
/redirectz link names). Sent through harbell's own listener with the
substitute engine to a stand-in upstream that answers every path; an
unguarded default registry on the same upstream serves whatever routing
lets fall to it. Every peer listens on loopback."""

import http.client

import pytest

from conftest import free_port
from engine_run_peers import QuietHandler, Served
from test_engine_runs import started  # noqa: F401 (fixture: harbell running its programs)
from test_firewall_bypass import eval_status, firewall_yaml
from test_service import wait_for

RULES = """\
id: local
rules:
  - id: no-evil
    action: deny
    match:
      - purl: pkg:npm/evil-lib
      - purl: pkg:pypi/evil-pkg
"""

BYTES = b"bytes of whatever the path names\n"

NPM_EVIL = "/evil-lib/-/evil-lib-1.0.0.tgz"
NPM_GOOD = "/good-lib/-/good-lib-1.0.0.tgz"
PYPI_EVIL = "/packages/evil-pkg-1.0.0.tar.gz"
PYPI_GOOD = "/packages/good-pkg-1.0.0.tar.gz"

NPM_UA = "npm/10.2.4 node/v20.11.0 linux x64 workspaces/false"
PIP_UA = "pip/24.0 {\"python\":\"3.12.1\"}"

# Routes by host glob ("js", "Py"), by host glob with ecosystems ("Py" alone
# on its host; "mjs" and "mpy" sharing theirs; "multi", one registry of two
# ecosystems), the same pair without the firewall ("ojs", "opy"), and the
# unguarded default. Names and globs hold capitals where the configuration
# may.
REGISTRIES = """\
    - name: js
      routes:
        - glob: "npm.corp.example"
      remotes: [{{url: {up}}}]
      enable_firewall: true
    - name: Py
      routes:
        - glob: "*.PyPI.example"
          ecosystems: [pypi]
      remotes: [{{url: {up}}}]
      enable_firewall: true
    - name: mjs
      routes:
        - glob: "*.multi.example"
          ecosystems: [npm]
      remotes: [{{url: {up}}}]
      enable_firewall: true
    - name: mpy
      routes:
        - glob: "*.multi.example"
          ecosystems: [pypi]
      remotes: [{{url: {up}}}]
      enable_firewall: true
    - name: multi
      routes:
        - glob: "both.example"
          ecosystems: [npm, pypi]
      remotes: [{{url: {up}}}]
      enable_firewall: true
    - name: ojs
      routes:
        - glob: "*.open.example"
          ecosystems: [npm]
      remotes: [{{url: {up}}}]
    - name: opy
      routes:
        - glob: "*.open.example"
          ecosystems: [pypi]
      remotes: [{{url: {up}}}]
    - name: withport
      routes:
        - glob: "svc.example:8080"
        - glob: "*.svc.example:8443"
          ecosystems: [npm]
      remotes: [{{url: {up}}}]
      enable_firewall: true
    - name: rest
      default: true
      remotes: [{{url: {up}}}]
"""


class Upstream(Served):
    """Answers every GET with BYTES and records the paths it was asked."""

    def __init__(self):
        super().__init__()
        self.paths = []
        owner = self

        class Handler(QuietHandler):
            def do_GET(self):
                owner.paths.append(self.path)
                self.reply(200, BYTES, "application/octet-stream")

            do_HEAD = do_GET

        self.serve(Handler)


@pytest.fixture(scope="module")
def upstream():
    u = Upstream()
    yield u
    u.stop()


@pytest.fixture
def harbell(started, upstream, tmp_path):  # noqa: F811
    api = free_port()
    h = started("virtual_registry:\n  registries:\n" + REGISTRIES.format(up=upstream.url)
                + firewall_yaml(tmp_path, api, RULES))
    wait_for(lambda: eval_status(api, "type=npm&name=evil-lib&version=1.0.0&registry=js") == 403, timeout=30,
             what="the firewall's evaluation API")
    return h


def send(port, host, path, headers):
    """One GET with exactly this Host and these headers (a None value: the
    header is left out); (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.putrequest("GET", path, skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", host)
    for k, v in headers.items():
        if v is not None:
            conn.putheader(k, v)
    conn.endheaders()
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, data


def check(h, cases):
    """Each case (host, path, headers, status, [reason]): the status, with a
    body of the upstream's bytes exactly when served; all failures listed."""
    wrong = []
    for host, path, headers, want, *reason in cases:
        status, body = send(h.http_port, host, path, headers)
        served = body == BYTES
        if status != want or served != (want == 200) or (reason and reason[0].encode() not in body):
            wrong.append(f"{host!r} {path} {headers}: {status} {body[:120]!r}, want {want} {reason}")
    assert not wrong, "\n".join(wrong)


def spellings(host, port):
    """The ways a client may write host: any letter case, the final dot of a
    fully qualified name, a port."""
    return [host, host.upper(), host.capitalize(), host + ".", f"{host}:{port}", f"{host.upper()}.:{port}"]


def test_host_spelling_keeps_the_guarded_registry(harbell):
    port = harbell.http_port
    cases = []
    for host in spellings("npm.corp.example", port):
        cases += [(host, NPM_EVIL, {"User-Agent": NPM_UA}, 403), (host, NPM_GOOD, {"User-Agent": NPM_UA}, 200)]
    for host in spellings("x.pypi.example", port):
        cases += [(host, PYPI_EVIL, {"User-Agent": PIP_UA}, 403), (host, PYPI_GOOD, {"User-Agent": PIP_UA}, 200)]
    # By the registry's name, whose configured spelling has a capital: the
    # name alone, or followed by a dot or a port.
    for host in ["py", "PY", "Py", "py.anything", "PY.Anything.", f"py:{port}"]:
        cases += [(host, PYPI_EVIL, {"User-Agent": PIP_UA}, 403), (host, PYPI_GOOD, {"User-Agent": PIP_UA}, 200)]
    for host in ["JS", "Js.elsewhere", f"js.:{port}"]:
        cases += [(host, NPM_EVIL, {"User-Agent": NPM_UA}, 403)]
    # Hosts no route names still reach the default.
    for host in ["npm.corp.example.evil", "pypi.example", "y.pypi.example.com"]:
        cases += [(host, PYPI_EVIL, {"User-Agent": PIP_UA}, 200)]
    check(harbell, cases)


# Clients whose type root routing cannot tell, or tells as another ecosystem.
AGENTS = [None, "curl/8.5.0", "Mozilla/5.0 (X11; Linux x86_64)", "Python-urllib/3.12", "uv/0.4.18", NPM_UA,
          "pip/24.0", "twine/5.0.0", "poetry/1.8.2"]


def test_type_does_not_take_a_request_off_its_host(harbell, upstream):
    up = upstream.url.removeprefix("http://")
    cases = []
    for ua in AGENTS:
        for host in ["x.pypi.example", "X.PYPI.EXAMPLE"]:
            cases += [(host, PYPI_EVIL, {"User-Agent": ua}, 403), (host, PYPI_GOOD, {"User-Agent": ua}, 200)]
        # An Accept of another ecosystem types nothing away either.
        cases += [("x.pypi.example", PYPI_EVIL, {"User-Agent": ua, "Accept": "application/vnd.npm.install-v1+json"},
                   403)]
    # A link naming another ecosystem, or one no registry of the host serves.
    for ptype in ["npm", "rpm", "maven", "nonsense", ""]:
        for prefix in [f"/redirectz;ptype={ptype}", f"/redirectz%3Bptype%3D{ptype}"]:
            cases += [("x.pypi.example", f"{prefix}/http/{up}{PYPI_EVIL}", {}, 403),
                      ("x.pypi.example", f"{prefix}/http/{up}{PYPI_GOOD}", {}, 200)]
    check(harbell, cases)


def test_a_host_of_several_guarded_registries_refuses_what_it_cannot_tell_apart(harbell, upstream):
    up = upstream.url.removeprefix("http://")
    refused = "request type not recognised"
    cases = [
        # A type the host's registries serve reaches its registry.
        ("a.multi.example", NPM_EVIL, {"User-Agent": NPM_UA}, 403),
        ("A.Multi.Example:80", NPM_GOOD, {"User-Agent": NPM_UA}, 200),
        ("a.multi.example", PYPI_EVIL, {"User-Agent": PIP_UA}, 403),
        ("a.multi.example", PYPI_GOOD, {"User-Agent": "uv/0.4.18"}, 200),
        ("a.multi.example", f"/redirectz;ptype=pypi/http/{up}{PYPI_GOOD}", {}, 200),
    ]
    # Any other is refused, never served by the default.
    for ua in [None, "curl/8.5.0", "Mozilla/5.0 (X11; Linux x86_64)", "Python-urllib/3.12"]:
        cases += [("a.multi.example", PYPI_GOOD, {"User-Agent": ua}, 403, refused),
                  ("A.MULTI.EXAMPLE.", NPM_GOOD, {"User-Agent": ua}, 403, refused)]
    cases += [("a.multi.example", f"/redirectz;ptype=rpm/http/{up}{PYPI_GOOD}", {}, 403, refused),
              ("a.multi.example", PYPI_GOOD, {"User-Agent": "libdnf/0.73"}, 403, refused)]
    # The same pair without the firewall routes on as it always has: to the
    # default registry.
    cases += [("a.open.example", PYPI_EVIL, {}, 200), ("a.open.example", NPM_EVIL, {"User-Agent": NPM_UA}, 200)]
    check(harbell, cases)


def test_a_link_of_its_own_ecosystem_types_a_request_on_a_registry_of_several(harbell, upstream):
    up = upstream.url.removeprefix("http://")
    cases = []
    for prefix in ["/redirectz;ptype=pypi", "/redirectz%3Bptype%3Dpypi", "/redirectz;cttl=60s;ptype=pypi"]:
        for ua in [None, "curl/8.5.0"]:
            cases += [("both.example", f"{prefix}/http/{up}{PYPI_GOOD}", {"User-Agent": ua}, 200),
                      ("both.example", f"{prefix}/http/{up}{PYPI_EVIL}", {"User-Agent": ua}, 403)]
    cases += [("both.example", f"/redirectz;ptype=npm/http/{up}{NPM_GOOD}", {}, 200),
              ("both.example", f"/redirectz;ptype=npm/http/{up}{NPM_EVIL}", {}, 403),
              # An npm link to a PyPI file is read as npm, and also as PyPI.
              ("both.example", f"/redirectz;ptype=npm/http/{up}{PYPI_EVIL}", {}, 403),
              # An ecosystem the registry does not serve types nothing.
              ("both.example", f"/redirectz;ptype=maven/http/{up}{PYPI_GOOD}", {}, 403),
              ("both.example", PYPI_GOOD, {"User-Agent": "uv/0.4.18"}, 200),
              ("both.example", PYPI_EVIL, {"User-Agent": "uv/0.4.18"}, 403)]
    check(harbell, cases)


def test_a_glob_that_names_a_port_matches_that_port_in_any_spelling(harbell):
    cases = []
    for host in ["svc.example:8080", "SVC.Example:8080", "svc.example.:8080"]:
        cases += [(host, NPM_EVIL, {"User-Agent": NPM_UA}, 403), (host, NPM_GOOD, {"User-Agent": NPM_UA}, 200)]
    for host in ["a.svc.example:8443", "A.SVC.EXAMPLE.:8443"]:
        for ua in [NPM_UA, None, "curl/8.5.0"]:
            cases += [(host, NPM_EVIL, {"User-Agent": ua}, 403)]
        cases += [(host, NPM_GOOD, {"User-Agent": NPM_UA}, 200)]
    # Another port is another host to such a glob.
    for host in ["svc.example", "svc.example:9090", "a.svc.example:8080"]:
        cases += [(host, NPM_EVIL, {"User-Agent": NPM_UA}, 200)]
    check(harbell, cases)

"""A firewall-enabled registry that serves several ecosystems, asked through
harbell's own listener while the substitute engine runs the generated
programs. The programs type a request by what its client says (Accept,
User-Agent) and run that ecosystem's parser; a client naming another of the
registry's ecosystems must not make a denied file read as a package no rule
names. Every path is also judged as each of the registry's ecosystems reads
it, so the denied bytes never reach the client, whatever agent it sends."""

import http.client

import pytest

from conftest import free_port
from engine_run_peers import registry_yaml
from test_engine_runs import started  # noqa: F401
from test_firewall_bypass import eval_status, firewall_yaml
from test_firewall_unjudged_paths import assert_refusal, upstream  # noqa: F401
from test_service import wait_for

RULES = """\
id: local
rules:
  - id: no-evil
    action: deny
    match:
      - purl: pkg:golang/example.com/bad
      - purl: pkg:npm/%40acme/evil
      - purl: pkg:pypi/hbdemo@2.0
      - purl: pkg:conda/main/evilpkg
      - purl: pkg:rpm/evil
      - purl: pkg:golang/example.com/pin@v1.0.0-RC1
      - purl: pkg:pypi/torch@2.0.0
"""

ECOSYSTEMS = "[npm, maven, pypi, go, conda, rpm]"

EVIL = b"EVIL-BYTES"

# Denied files of one ecosystem; each is asked for with every agent below.
DENIED = [
    "/example.com/bad/@v/v1.0.0.zip",
    "/@acme/evil/-/evil-1.0.0.tgz",
    "/packages/ab/cd/0123abcd/hbdemo-2.0.zip",
    "/main/noarch/evilpkg-1.0-0.tar.bz2",
    "/x/evil/1.0/evil-1.0-1.noarch.rpm",
    # A repository manager's path: each parser reads it without its own
    # prefix, and so must every other ecosystem's reading.
    "/repository/r/example.com/bad/@v/v1.0.0.zip",
    "/nexus/repository/r/example.com/bad/@v/v1.0.0.zip",
    "/artifactory/api/go/r/example.com/bad/@v/v1.0.0.zip",
]

# The forms an upstream may be asked for a prefixed path.
UPSTREAM_FORMS = [
    "/r/example.com/bad/@v/v1.0.0.zip",
    "/go/r/example.com/bad/@v/v1.0.0.zip",
    "/example.com/bad/@v/v1.0.0.zip",
]

AGENTS = [
    {},
    {"User-Agent": "Apache-Maven/3.9.6"},
    {"User-Agent": "Gradle/8.5"},
    {"User-Agent": "pip/23.0.1"},
    {"User-Agent": "npm/10.2.0 node/v20.0.0"},
    {"User-Agent": "Go-http-client/1.1"},
    {"User-Agent": "conda/23.1.0"},
    {"Accept": "application/vnd.npm.install-v1+json"},
]

# Files of the same shapes that no rule names, with their own client's
# agent: the other ecosystems' readings refuse none of them.
ALLOWED = [
    ("/example.com/good/@v/v1.0.0.zip", {"User-Agent": "Go-http-client/1.1"}),
    ("/@acme/fine/-/fine-1.0.0.tgz", {"User-Agent": "npm/10.2.0 node/v20.0.0"}),
    ("/packages/ab/cd/0123abcd/hbdemo-1.0.zip", {"User-Agent": "pip/23.0.1"}),
    ("/main/noarch/goodpkg-1.0-0.tar.bz2", {"User-Agent": "conda/23.1.0"}),
    ("/x/good/1.0/good-1.0-1.noarch.rpm", {"User-Agent": "libdnf (Fedora 39; generic; Linux.x86_64)"}),
    ("/com/acme/lib/1.0/lib-1.0.jar", {"User-Agent": "Apache-Maven/3.9.6"}),
]


def fetch(port, path, headers):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", path, headers=headers)
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, r.headers, body


@pytest.fixture
def registry(started, tmp_path, upstream):  # noqa: F811
    up = upstream({p: EVIL for p in DENIED + UPSTREAM_FORMS} | {p: b"fine" for p, _ in ALLOWED})
    api = free_port()
    h = started(registry_yaml(("multi", f"        - ecosystems: {ECOSYSTEMS}\n", up.url,
                               "      enable_firewall: true\n      default: true\n"))
                + firewall_yaml(tmp_path, api, rules=RULES))
    query = "type=golang&name=bad&namespace=example.com&version=v1.0.0&registry=multi"
    wait_for(lambda: eval_status(api, query) == 403, timeout=30, what="the firewall's evaluation API")
    return h, up


def test_denied_file_of_one_ecosystem_is_refused_whatever_the_agent_names(registry):
    h, up = registry
    leaks = []
    for path in DENIED:
        for headers in AGENTS:
            status, resp_headers, body = fetch(h.http_port, path, headers)
            if EVIL in body or status != 403:
                leaks.append((path, headers, status, body[:80]))
            else:
                assert_refusal(resp_headers, body, (path, headers))
    assert leaks == []
    # Refused before the upstream was asked for the file.
    assert [p for p in up.asked if p.split("?")[0] in DENIED + UPSTREAM_FORMS] == []


def test_allowed_files_still_pass(registry):
    h, _ = registry
    for path, headers in ALLOWED:
        status, _, body = fetch(h.http_port, path, headers)
        assert (status, body) == (200, b"fine"), (path, headers)


# On a registry of one ecosystem: an escaped "!" or "+" is the character to
# the upstream, which decodes it, and so to the parser; a "!" that escapes
# no small letter names no module the protocol writes.
ESCAPED = [
    ("go", "/example.com/%21bad/@v/v1.0.0.zip", "/example.com/!bad/@v/v1.0.0.zip"),
    ("go", "/example.com/pin/@v/v1.0.0-%21r%21c1.zip", "/example.com/pin/@v/v1.0.0-!r!c1.zip"),
    ("go", "/example.com/!1ad/@v/v1.0.0.zip", "/example.com/!1ad/@v/v1.0.0.zip"),
    # An escaped slash in a repository manager's prefix is a slash to the
    # parsers, so the prefix is one too.
    ("go", "/repository%2Fr/example.com/bad/@v/v1.0.0.zip", "/repository/r/example.com/bad/@v/v1.0.0.zip"),
    ("go", "/nexus%2Frepository/r/example.com/bad/@v/v1.0.0.zip", "/nexus/repository/r/example.com/bad/@v/v1.0.0.zip"),
    ("go", "/artifactory%2Fapi/go/r/example.com/bad/@v/v1.0.0.zip", "/artifactory/api/go/r/example.com/bad/@v/v1.0.0.zip"),
    ("pypi", "/whl/torch-2.0.0%2Bcu118-cp311-cp311-linux_x86_64.whl",
     "/whl/torch-2.0.0+cu118-cp311-cp311-linux_x86_64.whl"),
    ("pypi", "/whl/torch-2.0.0%2bcu118-cp311-cp311-linux_x86_64.whl",
     "/whl/torch-2.0.0+cu118-cp311-cp311-linux_x86_64.whl"),
    # The tarball path's reader hands the scope over without its "@".
    ("npm", "/@acme/evil/-/evil-1.0.0.tgz", "/@acme/evil/-/evil-1.0.0.tgz"),
    ("npm", "/@acme/evil/-/evil-2.3.4.tgz", "/@acme/evil/-/evil-2.3.4.tgz"),
]


@pytest.mark.parametrize("ecosystem", ["go", "pypi", "npm"])
def test_escaped_marks_are_judged_as_the_characters_they_stand_for(started, tmp_path, upstream, ecosystem):  # noqa: F811
    cases = [(path, served) for eco, path, served in ESCAPED if eco == ecosystem]
    up = upstream({served: EVIL for _, served in cases})
    api = free_port()
    h = started(registry_yaml((ecosystem, f"        - ecosystems: [{ecosystem}]\n", up.url,
                               "      enable_firewall: true\n      default: true\n"))
                + firewall_yaml(tmp_path, api, rules=RULES))
    wait_for(lambda: fetch(h.http_port, cases[0][0], {})[0] == 403, timeout=30, what="the firewall's evaluation API")
    for path, _ in cases:
        status, _, body = fetch(h.http_port, path, {})
        assert EVIL not in body and status == 403, (path, status, body[:80])
        # In the words of the ecosystem's refusals (the go command prints
        # a plain text one).
        assert b"blocked by firewall" in body.lower(), (path, body[:200])

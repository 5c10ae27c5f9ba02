"""Real clients through harbell's listener while the substitute engine runs
the programs harbell generated: npm against a local registry, pip against a
local simple index, purges by tag, the health paths, and routing between
registries. Every peer listens on loopback."""

import json
import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import run
from engine_run_peers import (SimpleIndex, Verdaccio, registry_yaml, request, require_tool, wait_http)
from test_service import Harbell

NPM_ROUTES = "        - ecosystems: [npm]\n"
PYPI_ROUTES = "        - ecosystems: [pypi]\n"


@pytest.fixture
def started(tmp_path):
    """Starts a harbell on the given registries and waits until the engine
    runs its programs (the root program answers /healthz)."""
    made = []

    def start(yaml, tag="", **kw):
        h = Harbell(tmp_path, extra_yaml=yaml, tag=tag, **kw)
        made.append(h)
        h.start()
        h.wait_started()
        h.base = f"http://127.0.0.1:{h.http_port}"
        wait_http(h.base + "/healthz", what="the engine's listener")
        return h

    yield start
    for h in made:
        h.close()


@pytest.fixture
def verdaccio_factory(tmp_path):
    made = []

    def make(packages, sub="v"):
        d = tmp_path / sub
        d.mkdir()
        v = Verdaccio(d, packages)
        made.append(v)
        return v

    yield make
    for v in made:
        v.stop()


def npm_install(tmp, registry, pkg, tag):
    npm = require_tool("npm")
    proj = tmp / f"proj-{tag}"
    proj.mkdir()
    (proj / "package.json").write_text('{"name":"p","version":"1.0.0","private":true}')
    env = {"npm_config_cache": str(tmp / f"npmcache-{tag}"), "npm_config_registry": registry,
           "npm_config_audit": "false", "npm_config_fund": "false", "npm_config_update_notifier": "false",
           "npm_config_userconfig": str(tmp / "npmrc-none")}
    return run([npm, "install", "--no-package-lock", "--loglevel=http", pkg], env=env, cwd=proj, timeout=120), proj


def test_npm_install_is_served_from_the_cache_the_second_time(started, verdaccio_factory, tmp_path):
    v = verdaccio_factory([("hb-demo", "1.0.0", 'module.exports = "hb-demo";\n')])
    h = started(registry_yaml(("npm", NPM_ROUTES, v.url)))
    first, proj = npm_install(tmp_path, h.base + "/", "hb-demo", "1")
    assert first.returncode == 0, first.stdout + first.stderr + h.stdout()[-4000:]
    assert (proj / "node_modules" / "hb-demo" / "index.js").read_text() == 'module.exports = "hb-demo";\n'
    # The manifest sends the client back here for the tarball.
    status, _, body = request(h.base + "/hb-demo", headers={"Accept": "application/vnd.npm.install-v1+json",
                                                            "User-Agent": "npm/10.0.0 node/v20.0.0"})
    assert status == 200
    assert json.loads(body)["versions"]["1.0.0"]["dist"]["tarball"].startswith(h.base + "/")
    # The registry goes away: the second install (own npm cache) can only be
    # served by the engine's cache.
    v.stop()
    second, proj2 = npm_install(tmp_path, h.base + "/", "hb-demo", "2")
    assert second.returncode == 0, second.stdout + second.stderr + h.stdout()[-4000:]
    assert (proj2 / "node_modules" / "hb-demo" / "index.js").exists()


"""Shared fixtures for the black-box tests: where the built binaries are, a
fresh work directory per test, and free loopback ports."""

import os
import pathlib
import socket
import subprocess

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("HARBELL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("HARBELL_BINARY_DIR", SOURCE_DIR / "build" / "asan"))


def binary(*parts: str) -> pathlib.Path:
    """Path of a built binary below the build directory; skips nothing: a
    missing binary is a build fault and fails the test."""
    p = BINARY_DIR.joinpath(*parts)
    assert p.exists(), f"binary not built: {p}"
    return p


@pytest.fixture
def harbell_bin() -> pathlib.Path:
    return binary("src", "harbell")


@pytest.fixture
def engine_bin() -> pathlib.Path:
    return binary("engine", "rovarir", "rovarir")


@pytest.fixture
def workdir(tmp_path: pathlib.Path) -> pathlib.Path:
    d = tmp_path / "work"
    d.mkdir()
    return d


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def port_factory():
    return free_port


def run(cmd, env=None, timeout=60, **kw) -> subprocess.CompletedProcess:
    """Runs a command to completion with captured text output."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run([str(c) for c in cmd], env=full_env, timeout=timeout, capture_output=True, text=True, **kw)

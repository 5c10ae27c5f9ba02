"""Shared fixtures for the black-box tests: where the built binaries are, a
fresh work directory per test, and free loopback ports."""

import concurrent.futures
import fcntl
import json
import os
import pathlib
import random
import signal
import socket
import subprocess
import tempfile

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


def _port_block():
    """The ports this test worker hands out: a block of its own below the
    kernel's ephemeral range. A port the kernel picked (bind to 0) is free
    only until some process's outgoing connection or another worker's test
    takes it, and a daemon told to listen there then fails to start; ports
    outside that range, split between the workers, are taken by nobody else
    in the run."""
    try:
        low = int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    first = 10000
    if low - first < 2000:
        return None
    workers = max(1, int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1")))
    worker = int(os.environ.get("PYTEST_XDIST_WORKER", "gw0").lstrip("gw") or 0) % workers
    size = (low - first) // workers
    return first + worker * size, size


_PORT_BLOCK = _port_block()
# Where in the block this run starts: another run of the tests on the same
# machine (a developer's second session) starts elsewhere in it.
_next_port = random.Random(os.getpid()).randrange(_PORT_BLOCK[1]) if _PORT_BLOCK else 0
# Another run's worker of the same number hands out the same block, and a
# port both found free goes to whichever daemon binds first: each port
# handed out is locked in this directory, which every run shares, until the
# test that took it ends (its daemons are stopped then, or have bound it).
_PORT_LOCKS = pathlib.Path(tempfile.gettempdir()) / "harbell-e2e-ports"
_port_locks_held = []


def _reserve(port: int) -> bool:
    """Whether port is now reserved for this test against every other run
    on the machine (see _PORT_LOCKS)."""
    try:
        _PORT_LOCKS.mkdir(exist_ok=True)
        fd = os.open(_PORT_LOCKS / str(port), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    except OSError:
        return True  # nowhere to reserve: the bind check below still holds
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _port_locks_held.append(fd)
    return True


def _release_ports():
    while _port_locks_held:
        os.close(_port_locks_held.pop())


def free_port() -> int:
    """A loopback port nobody listens on now and that no other test worker,
    no other run on the machine until this test ends, and no outgoing
    connection will be given (see _port_block and _PORT_LOCKS)."""
    global _next_port
    if _PORT_BLOCK is None:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]
    start, size = _PORT_BLOCK
    for _ in range(size):
        port = start + _next_port % size
        _next_port += 1
        if not _reserve(port):
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError(f"no free port in {start}..{start + size - 1}")


@pytest.fixture
def port_factory():
    return free_port


def run(cmd, env=None, timeout=60, **kw) -> subprocess.CompletedProcess:
    """Runs a command to completion with captured text output. A built
    program that prints a sanitizer report fails the test, whatever the exit
    status the test expects."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    r = subprocess.run([str(c) for c in cmd], env=full_env, timeout=timeout, capture_output=True, text=True, **kw)
    if pathlib.Path(str(cmd[0])).resolve().is_relative_to(BINARY_DIR.resolve()):
        report = sanitizer_report((r.stdout or "") + "\n" + (r.stderr or ""))
        assert report is None, f"{cmd[0]} printed a sanitizer report:\n{report}"
    return r


# What a sanitizer prints when it finds a fault. A daemon whose output holds
# one fails the test that ran it, whatever its exit status: a leak or an
# undefined behaviour at shutdown is a fault like any other.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")
# A sanitized daemon on a loaded 2-core machine stops its tasks and its
# children and then checks for leaks: generous, but bounded.
STOP_SECONDS = 60


def sanitizer_report(text: str):
    """The first sanitizer report in text with the lines that follow it, or None."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if any(m in line for m in SANITIZER_REPORTS):
            return "\n".join(lines[i:i + 60])
    return None


def json_lines(path: pathlib.Path) -> list:
    """The records of a file a running program appends JSON lines to (an
    audit log, the engine's transcript), up to its last whole line: a line
    being written can be read in part."""
    if not path.exists():
        return []
    text = path.read_text()
    return [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines() if line.strip()]


def _read(output) -> str:
    if isinstance(output, pathlib.Path):
        return output.read_text(errors="replace") if output.exists() else ""
    return output or ""


# The daemons the running test started and nobody has stopped yet, by pid.
_daemons = {}


def daemon_started(proc, name, outputs):
    """Registers a daemon the test started, so that one left running is
    still stopped and checked when the test ends."""
    _daemons[proc.pid] = (proc, name, list(outputs))


@pytest.fixture(autouse=True)
def every_daemon_stopped():
    # Autouse, so set up before and torn down after the fixtures that start
    # daemons: it sees only what they and the test left running.
    _daemons.clear()
    yield
    left = list(_daemons.values())
    _daemons.clear()
    try:
        stop_all(left, lambda d: stop_daemon(*d))
    finally:
        _release_ports()


def stop_daemon(proc, name, outputs=(), exit_seen=False, timeout=STOP_SECONDS):
    """Stops a daemon a test started as a service manager would: SIGTERM, then
    a bounded wait. Raises AssertionError when it does not stop in time (it is
    killed then), when it exits other than 0 (unless the test took its exit
    status itself, exit_seen), or when any of its outputs (files or text)
    holds a sanitizer report."""
    _daemons.pop(proc.pid, None)
    faults = []
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            faults.append(f"{name} did not stop within {timeout}s of SIGTERM")
    elif not exit_seen and proc.returncode != 0:
        faults.append(f"{name} had exited by itself with {proc.returncode}")
    if not faults and not exit_seen and proc.returncode != 0:
        faults.append(f"{name} exited with {proc.returncode} on SIGTERM")
    for output in outputs:
        report = sanitizer_report(_read(output))
        if report:
            faults.append(f"{name} printed a sanitizer report:\n{report}")
            break
    if faults:
        tail = "\n".join(_read(outputs[0]).splitlines()[-30:]) if outputs else ""
        raise AssertionError("\n".join(faults) + (f"\n--- last lines of its output ---\n{tail}" if tail else ""))


def stop_all(things, stop=lambda t: t.stop()):
    """Stops every one of things at once, each in a thread of its own, and
    waits for all, even when stopping one fails; then raises the faults of
    all, in the order given. A sanitized daemon spends most of its stop
    waiting for its children and checking for leaks, so stopping several one
    after another would add those waits up."""
    things = list(things)
    if len(things) < 2:
        outcomes = [_stopped(stop, t) for t in things]
    else:
        with concurrent.futures.ThreadPoolExecutor(len(things), thread_name_prefix="stop") as pool:
            outcomes = list(pool.map(lambda t: _stopped(stop, t), things))
    faults = [str(e) for e in outcomes if isinstance(e, AssertionError)]
    if faults:
        raise AssertionError("\n\n".join(faults))
    for e in outcomes:
        if e is not None:
            raise e


def _stopped(stop, thing):
    """None when stop(thing) succeeded, else what it raised."""
    try:
        stop(thing)
        return None
    except Exception as e:  # noqa: BLE001 (raised again by stop_all)
        return e

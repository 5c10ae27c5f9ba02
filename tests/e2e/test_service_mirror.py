"""harbell runs the repository mirror when tarrow.storage is set: the
engine's programs send git reference advertisements to it, it mirrors the
repository from the registry's remote, and a real git clone through the
engine's listener gets the origin's history. Every peer is on loopback."""

import pathlib
import urllib.request

import pytest

from conftest import free_port
from engine_run_peers import wait_http
from mirror_peers import GitOrigin, add_commits, git, listening_inodes, make_repo, socket_inodes
from test_engine_runs import engine_pids, started, wait_running  # noqa: F401 (fixture)
from test_service import wait_for


def mirror_yaml(origin_url, storage: pathlib.Path, port: int, extra: str = "") -> str:
    return f"""\
virtual_registry:
  registries:
    - name: code
      default: true
      routes:
        - ecosystems: [git]
      remotes:
        - url: {origin_url}
tarrow:
  address: 127.0.0.1
  port: {port}
  storage: {storage}
{extra}"""


# With a credential the engine checks it by a preflight first, and fetches
# the pack after that.
@pytest.mark.parametrize("auth", [None, "Authorization: Basic dXNlcjpwdw=="])
def test_clone_through_the_engine_is_answered_from_the_mirror(started, tmp_path, auth):
    root = tmp_path / "origin"
    root.mkdir()
    make_repo(root, "org/repo.git", commits=3)
    origin = GitOrigin(root)
    try:
        port = free_port()
        storage = tmp_path / "storage"
        h = started(mirror_yaml(origin.url, storage, port))
        # The mirror's own listener is up beside the engine's.
        wait_http(f"http://127.0.0.1:{port}/healthz", what="the mirror")
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/readyz", timeout=10) as r:
            assert r.read().strip() == b"ready"

        dest = tmp_path / "clone"
        opts = ["-c", f"http.extraHeader={auth}"] if auth else []
        git(*opts, "clone", "-q", f"http://127.0.0.1:{h.http_port}/org/repo.git", dest, cwd=tmp_path)
        assert (dest / "f2.txt").read_text() == "content 2\n" * 3
        want = git("rev-parse", "main", cwd=root / "org/repo.git").stdout.strip()
        assert git("rev-parse", "HEAD", cwd=dest).stdout.strip() == want

        # The advertisement came from a bare mirror kept below the storage
        # folder, which the mirror cloned from the remote.
        wait_for(lambda: any(p.name == "repo.git" for p in storage.rglob("repo.git")), timeout=10,
                 what="the mirrored repository")
        mirrored = next(p for p in storage.rglob("repo.git"))
        assert git("rev-parse", "main", cwd=mirrored).stdout.strip() == want
    finally:
        origin.close()


def test_a_mirror_that_cannot_listen_stops_harbell(tmp_path):
    import socket

    from test_service import Harbell

    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    port = blocker.getsockname()[1]
    h = Harbell(tmp_path, extra_yaml=mirror_yaml("http://127.0.0.1:9/", tmp_path / "storage", port))
    try:
        h.start()
        code = h.wait(timeout=90)
        assert code != 0
        assert "tarrow" in h.log.read_text() + pathlib.Path(h.stdout_path).read_text()
    finally:
        blocker.close()
        h.close()


def test_upload_pack_goes_to_the_mirror_and_clients_cannot_force_a_refresh(started, tmp_path):
    root = tmp_path / "origin"
    root.mkdir()
    bare = make_repo(root, "org/repo.git", commits=3)
    origin = GitOrigin(root)
    closed = False
    try:
        port = free_port()
        h = started(mirror_yaml(origin.url, tmp_path / "storage", port, extra="  refresh_age: 3600\n"))
        wait_http(f"http://127.0.0.1:{port}/healthz", what="the mirror")
        # The engine harbell started holds none of the mirror's listeners.
        listeners = listening_inodes(port)
        assert listeners and engine_pids(h)
        for pid in engine_pids(h):
            assert not socket_inodes(pid) & listeners
        url = f"http://127.0.0.1:{h.http_port}/org/repo.git"
        # A reference listing (protocol v2: advertisement and ls-refs) has
        # the mirror clone the repository.
        refs = git("ls-remote", url, "refs/heads/main", cwd=tmp_path).stdout.split()[0]
        assert refs == git("rev-parse", "main", cwd=bare).stdout.strip()
        seen = len(origin.seen)
        # A client asking for an uncached answer reaches neither the origin
        # through the mirror nor the origin itself.
        add_commits(bare, 1)
        git("-c", "http.extraHeader=BAC-Uncacheable: true", "ls-remote", url, cwd=tmp_path)
        assert len(origin.seen) == seen
        # With the origin down, the pack comes from the mirror.
        origin.close()
        closed = True
        dest = tmp_path / "clone"
        git("clone", "-q", url, dest, cwd=tmp_path)
        assert git("rev-parse", "HEAD", cwd=dest).stdout.strip() == refs
        git("fsck", "--full", cwd=dest)
    finally:
        if not closed:
            origin.close()


def test_a_remote_with_a_path_is_mirrored_below_that_path(started, tmp_path):
    root = tmp_path / "origin"
    root.mkdir()
    wanted = make_repo(root, "teamA/org/repo.git", commits=4)
    # The same repository path at the host's root is another team's.
    make_repo(root, "org/repo.git", commits=1)
    origin = GitOrigin(root)
    closed = False
    try:
        port = free_port()
        storage = tmp_path / "storage"
        h = started(mirror_yaml(origin.url + "/teamA/", storage, port))
        wait_http(f"http://127.0.0.1:{port}/healthz", what="the mirror")
        url = f"http://127.0.0.1:{h.http_port}/org/repo.git"
        want = git("rev-parse", "main", cwd=wanted).stdout.strip()
        dest = tmp_path / "clone"
        git("clone", "-q", url, dest, cwd=tmp_path)
        assert git("rev-parse", "HEAD", cwd=dest).stdout.strip() == want
        assert origin.seen, "the mirror never asked the origin"
        paths = [s["path"] for s in origin.seen]
        assert all(p.startswith("/teamA/org/repo.git/") for p in paths), paths
        # The pack too came from the mirror: with the origin down the
        # repository still clones.
        origin.close()
        closed = True
        again = tmp_path / "again"
        git("clone", "-q", url, again, cwd=tmp_path)
        assert git("rev-parse", "HEAD", cwd=again).stdout.strip() == want
    finally:
        if not closed:
            origin.close()


def test_the_schedule_refreshes_mirrors_that_no_client_lists(started, tmp_path):
    root = tmp_path / "origin"
    root.mkdir()
    bare = make_repo(root, "org/repo.git", commits=2)
    origin = GitOrigin(root)
    try:
        port = free_port()
        storage = tmp_path / "storage"
        h = started(mirror_yaml(origin.url, storage, port, extra="  refresh_age: 3600\n  refresh_interval: 1\n"))
        wait_http(f"http://127.0.0.1:{port}/healthz", what="the mirror")
        url = f"http://127.0.0.1:{h.http_port}/org/repo.git"
        git("clone", "-q", url, tmp_path / "clone", cwd=tmp_path)
        stored = next(p for p in storage.rglob("repo.git"))
        tip = add_commits(bare, 1)
        wait_for(lambda: git("rev-parse", "refs/heads/main", cwd=stored).stdout.strip() == tip, timeout=60,
                 what="the scheduled refresh")
        # Listings are answered from the mirror, which has the commit now.
        assert git("ls-remote", url, "refs/heads/main", cwd=tmp_path).stdout.split()[0] == tip
    finally:
        origin.close()


def test_a_push_through_the_engine_reaches_the_repository_below_the_remote_path(started, tmp_path):
    root = tmp_path / "origin"
    root.mkdir()
    wanted = make_repo(root, "teamA/org/repo.git", commits=2)
    other = make_repo(root, "org/repo.git", commits=1)
    for bare in (wanted, other):
        git("config", "http.receivepack", "true", cwd=bare)
    origin = GitOrigin(root)
    try:
        port = free_port()
        h = started(mirror_yaml(origin.url + "/teamA", tmp_path / "storage", port))
        wait_http(f"http://127.0.0.1:{port}/healthz", what="the mirror")
        url = f"http://127.0.0.1:{h.http_port}/org/repo.git"
        dest = tmp_path / "clone"
        git("clone", "-q", url, dest, cwd=tmp_path)
        before_other = git("rev-parse", "main", cwd=other).stdout.strip()
        (dest / "pushed.txt").write_text("pushed\n")
        git("add", ".", cwd=dest)
        git("commit", "-qm", "pushed", cwd=dest)
        git("push", "-q", "origin", "HEAD:main", cwd=dest)
        tip = git("rev-parse", "HEAD", cwd=dest).stdout.strip()
        assert git("rev-parse", "main", cwd=wanted).stdout.strip() == tip
        assert git("rev-parse", "main", cwd=other).stdout.strip() == before_other
        pushes = [s["path"] for s in origin.seen if "receive-pack" in s["path"]]
        assert pushes and all(p.startswith("/teamA/org/repo.git/") for p in pushes), pushes
    finally:
        origin.close()


# A client with a credential makes the engine check it with a preflight of
# its own URL before a pack is served: that request goes below the path too.
@pytest.mark.parametrize("auth", [None, "Authorization: Basic dXNlcjpwdw=="])
def test_without_the_mirror_git_requests_go_below_the_remote_path(started, tmp_path, auth):
    root = tmp_path / "origin"
    root.mkdir()
    wanted = make_repo(root, "teamA/org/repo.git", commits=3)
    make_repo(root, "org/repo.git", commits=1)
    origin = GitOrigin(root)
    try:
        h = started(f"""\
virtual_registry:
  registries:
    - name: code
      default: true
      routes:
        - ecosystems: [git]
      remotes:
        - url: {origin.url}/teamA
""")
        dest = tmp_path / "clone"
        opts = ["-c", f"http.extraHeader={auth}"] if auth else []
        git(*opts, "clone", "-q", f"http://127.0.0.1:{h.http_port}/org/repo.git", dest, cwd=tmp_path)
        assert git("rev-parse", "HEAD", cwd=dest).stdout.strip() == git("rev-parse", "main", cwd=wanted).stdout.strip()
        paths = [s["path"] for s in origin.seen]
        assert paths and all(p.startswith("/teamA/org/repo.git/") for p in paths), paths
        if auth:
            assert any(s["headers"].get("Authorization") == auth.split(": ", 1)[1] for s in origin.seen)
    finally:
        origin.close()


def test_the_example_mirror_configuration_validates():
    from conftest import SOURCE_DIR, binary, run

    r = run([binary("src", "harbell"), "-validate", "-config", SOURCE_DIR / "examples" / "git-mirror.yaml"])
    assert r.returncode == 0, r.stderr
    assert "configuration is valid" in r.stdout + r.stderr

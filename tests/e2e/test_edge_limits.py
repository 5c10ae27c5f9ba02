"""The firewall program's proxy listener under hostile clients on loopback:
hundreds of connections that hold bodies back or trickle them in must not
stop other clients from being served, a body trickling in is cut off by
its rate, a burst beyond the idle handler threads waits for no running
request, and requests that wait on a server quirk (100-continue, a bare LF
in chunk framing, no Host) are answered at once. The attackers connect from 127.0.0.1 and the probes from 127.0.0.2,
as another client would."""

import http.server
import json
import socket
import threading
import time

import pytest

from sentrel_peers import Files, Sentrel

ATTACKERS = 600  # more than the server's workers
RUN_SECONDS = 12.0
PROBE_LIMIT = 3.0  # seconds one probe may take on a loaded machine


def connect(port, source="127.0.0.1", timeout=5.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_answer(s, limit, interim=False):
    """What arrives within limit seconds, until the peer closes or a final
    answer's headers are in (an interim answer's too, when interim)."""
    s.settimeout(limit)
    got = b""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            chunk = s.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        got += chunk
        if b"\r\n\r\n" in got and (interim or not got.startswith(b"HTTP/1.1 100")):
            break
    return got


def probe(port):
    """Seconds a fresh client from another address waits for /readyz, or
    None when it got no 200."""
    start = time.monotonic()
    try:
        s = connect(port, source="127.0.0.2", timeout=PROBE_LIMIT)
    except OSError:
        return None
    try:
        s.sendall(b"GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        got = read_answer(s, PROBE_LIMIT)
    except OSError:
        return None
    finally:
        s.close()
    return time.monotonic() - start if got.startswith(b"HTTP/1.1 200") else None


GALLERY = "gallery.localhost"  # the host that routes to the extension gallery, whose queries carry bodies


def registries(npm_url, gallery_url):
    """npm routed by the loopback host, the extension gallery by GALLERY."""
    return (f"  - name: npm-local\n    remote_url: {npm_url}\n    base_url: http://127.0.0.1/\n"
            f"    routes:\n      - host: 127.0.0.1\n        force_ecosystem: npm\n"
            f"  - name: gallery\n    remote_url: {gallery_url}\n    base_url: http://{GALLERY}/\n"
            f"    routes:\n      - host: {GALLERY}\n        force_ecosystem: vscode\n")


@pytest.fixture
def firewall(tmp_path):
    upstream, gallery = Files(), Upstream()
    fw = Sentrel(tmp_path, "id: local\nrules: []\n", registries=registries(upstream.url, gallery.url), log_level="info")
    yield fw
    fw.stop()
    gallery.stop()
    upstream.stop()


def hold_bodies(port, request, stop, opened):
    """ATTACKERS connections send request (which promises a long body) and
    then one byte of it every few seconds, until stop."""
    socks = []
    try:
        for _ in range(ATTACKERS):
            if stop.is_set():
                break
            try:
                s = connect(port)
                s.sendall(request + b"x")
                socks.append(s)
            except OSError:
                pass
        opened.set()
        while not stop.wait(4.0):
            for s in list(socks):
                try:
                    s.send(b"x")
                except OSError:
                    socks.remove(s)
    finally:
        opened.set()
        for s in socks:
            s.close()


class Upstream:
    """An upstream on loopback that answers every npm manifest after delay
    seconds (so that each request holds a firewall handler that long), and
    every POST once it has read the whole body."""

    def __init__(self, delay=0.0):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                while length > 0:
                    got = self.rfile.read(min(length, 65536))
                    if not got:
                        return
                    length -= len(got)
                body = b'{"results": []}'
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                time.sleep(delay)
                name = self.path.strip("/").split("/")[0]
                tarball = f"http://{self.headers['Host']}/{name}/-/{name}-1.0.0.tgz"
                body = json.dumps({"name": name, "dist-tags": {"latest": "1.0.0"}, "versions": {"1.0.0": {
                    "name": name, "version": "1.0.0", "dist": {"tarball": tarball}}}}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            request_queue_size = 256

        self.server = Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


ATTACKS = {
    # The handler answers without reading the body; the server once read
    # the rest of it, one idle limit per read, holding a worker each.
    "unread long bodies": b"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10000000\r\n\r\n",
    # A body that goes upstream as it arrives, one byte every few seconds.
    "trickled uploads": b"POST /_apis/public/gallery/extensionquery HTTP/1.1\r\nHost: " + GALLERY.encode() +
                        b"\r\nContent-Type: application/json\r\nContent-Length: 10000000\r\n\r\n",
}


@pytest.mark.parametrize("attack", list(ATTACKS))
def test_slow_clients_do_not_stop_other_clients(firewall, attack):
    stop, opened = threading.Event(), threading.Event()
    t = threading.Thread(target=hold_bodies, args=(firewall.port, ATTACKS[attack], stop, opened), daemon=True)
    t.start()
    try:
        assert opened.wait(60), "the attacking connections did not open"
        # Taking in hundreds of connections keeps a sanitized firewall on a
        # loaded machine busy for seconds: the run starts once one probe is
        # answered. Connections that held the workers would hold them for
        # the idle limit, far longer than this wait.
        settle = time.monotonic() + 60
        while probe(firewall.port) is None:
            assert time.monotonic() < settle, f"no probe was answered within 60 s of the {attack} opening"
        waits = []
        end = time.monotonic() + RUN_SECONDS
        while time.monotonic() < end:
            waits.append(probe(firewall.port))
            time.sleep(0.5)
    finally:
        stop.set()
        t.join(30)
    failed = [w for w in waits if w is None]
    assert not failed, f"{len(failed)} of {len(waits)} probes failed under {attack}: {waits}"


TRICKLE_LIMIT = 40.0  # seconds; the idle limit is 120 s, and each byte came within it


def test_a_body_trickling_in_is_cut_off_long_before_the_idle_limit(firewall):
    # One byte every two seconds never waits out the idle limit, so only a
    # bound on the whole body (a minimum rate) frees the handler it holds.
    s = connect(firewall.port)
    s.sendall(ATTACKS["trickled uploads"] + b"{")
    start = time.monotonic()
    s.settimeout(2.0)
    got, closed = b"", False
    while time.monotonic() - start < TRICKLE_LIMIT:
        try:
            chunk = s.recv(65536)
            if not chunk:
                closed = True
                break
            got += chunk
        except socket.timeout:
            pass
        except ConnectionResetError:
            closed = True
            break
        try:
            s.send(b" ")
        except OSError:
            closed = True
            break
    took = time.monotonic() - start
    s.close()
    assert closed, f"the body still held its handler after {took:.0f} s: {got!r}"
    assert not got or not got.startswith(b"HTTP/1.1 200"), got


# Requests that once waited for the idle limit (two minutes), now answered
# at once: (request, the status line's start). A client that asked to be
# told to continue is told so, or given the final answer, at once.
AT_ONCE = [
    ("expect 100-continue, never read",
     b"PUT /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", None),
    ("bare LF ending a chunk size",
     b"POST /-/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n", None),
    ("no Host", b"GET /tiny-lib HTTP/1.1\r\n\r\n", b"HTTP/1.1 400"),
    ("two Hosts", b"GET /tiny-lib HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", b"HTTP/1.1 400"),
    ("a GET body", b"GET /tiny-lib HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n\r\n"
                   b"GET /tiny-lib/-/tiny-lib-1.0.0.tgz HTTP/1.1", b"HTTP/1.1 4"),
]


def test_requests_are_answered_at_once(firewall):
    for name, request, want in AT_ONCE:
        s = connect(firewall.port)
        start = time.monotonic()
        s.sendall(request)
        got = read_answer(s, 10.0, interim=True)
        took = time.monotonic() - start
        s.close()
        assert got.startswith(b"HTTP/1.1 "), f"{name}: {got!r}"
        if want:
            assert got.startswith(want), f"{name}: {got!r}"
        assert took < PROBE_LIMIT, f"{name}: answered after {took:.1f} s"



DELAY = 3.0  # seconds the upstream takes for every answer
WARM = 16  # handler threads left idle before the burst
BURST = 64  # more requests at once than there are idle threads
BURST_LIMIT = DELAY + 2.0  # an answer queued behind a running one takes 2 x DELAY


def ask_all(port, count, limit):
    """count requests sent at once on connections opened beforehand; the
    seconds each took for a whole 200 answer, None for any other outcome."""
    socks = [connect(port, timeout=limit) for _ in range(count)]
    waits = [None] * count

    def answer(i, s, began):
        got = read_answer(s, limit)
        head, _, body = got.partition(b"\r\n\r\n")
        length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                       if line.lower().startswith(b"content-length:")), None)
        s.settimeout(max(0.1, limit - (time.monotonic() - began)))
        try:
            while length is not None and len(body) < length:
                chunk = s.recv(65536)
                if not chunk:
                    break
                body += chunk
        except OSError:
            return
        if head.startswith(b"HTTP/1.1 200") and length is not None and len(body) == length:
            waits[i] = time.monotonic() - began

    threads = []
    try:
        for i, s in enumerate(socks):
            s.sendall(f"GET /slow-lib-{i} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            threads.append(threading.Thread(target=answer, args=(i, s, time.monotonic()), daemon=True))
        for t in threads:
            t.start()
        for t in threads:
            t.join(limit + 5)
    finally:
        for s in socks:
            s.close()
    return waits


def test_a_burst_beyond_the_idle_handlers_waits_for_no_running_one(tmp_path):
    # Handler threads woken for a job once still counted as idle, so a
    # burst queued requests behind running ones while the pool had room:
    # with an upstream this slow, those waited for a whole second answer.
    upstream = Upstream(DELAY)
    fw = Sentrel(tmp_path, "id: local\nrules: []\n", remote=upstream.url, ecosystem="npm", log_level="info")
    try:
        warm = ask_all(fw.port, WARM, 2 * DELAY + 5)
        assert None not in warm, f"warming up: {warm}"
        waits = ask_all(fw.port, BURST, 2 * DELAY + 5)
    finally:
        fw.stop()
        upstream.stop()
    unanswered = sum(w is None for w in waits)
    late = sorted(w for w in waits if w is not None and w > BURST_LIMIT)
    assert not unanswered and not late, f"{unanswered} of {BURST} unanswered, {len(late)} late (s): {late}"

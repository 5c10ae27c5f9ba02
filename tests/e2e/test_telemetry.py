"""Telemetry end to end: the built harbell with its substitute engine, its
own metrics scraped by a real Prometheus and checked by promtool, and OTLP
exports over gRPC and HTTP/protobuf decoded by a receiver in the test."""

import signal
import subprocess
import time

import pytest

from conftest import stop_all
from telemetry_peers import GrpcReceiver, HttpReceiver, Prometheus, get, require, wait_for
from test_service import REGISTRIES, Harbell


@pytest.fixture
def harbell(tmp_path):
    made = []

    def make(**kw):
        h = Harbell(tmp_path, **kw)
        made.append(h)
        return h

    yield make
    stop_all(made, lambda h: h.close())


def test_prometheus_scrapes_the_metrics_endpoint(harbell, tmp_path, port_factory):
    port = port_factory()
    h = harbell(extra_yaml=REGISTRIES + f"""\
otel:
  service_name: harbell-e2e
  metrics:
    exporter: prometheus
    prometheus_host: 127.0.0.1
    prometheus_port: {port}
""").start()
    url = f"http://127.0.0.1:{port}/metrics"
    body, ctype = wait_for(lambda: get(url), what="the /metrics endpoint")
    assert ctype == "text/plain; version=0.0.4; charset=utf-8"
    assert 'service_name="harbell-e2e"' in body
    # The first tick of the program's own sources comes after 10 seconds. A
    # scrape may land in the middle of a tick, between one gauge's record and
    # the next, so wait for the gauge the tick records last.
    body, _ = wait_for(lambda: (r := get(url)) and "harbell_services_running{" in r[0] and r, timeout=60,
                       what="the program's own metrics")
    promtool = require("promtool")
    check = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, text=True, timeout=30)
    # Exit 1 is a text that does not parse; 3 means lint remarks only. The
    # only remarks allowed are about the two gauge names the program's metric
    # contract fixes with a "_count" ending.
    assert check.returncode in (0, 3), check.stdout + check.stderr
    remarks = [line for line in (check.stdout + check.stderr).splitlines() if line.strip()]
    fixed = ("acme_certificate_count ", "tarrow_repository_count ")
    assert all(r.startswith(fixed) and r.endswith('should not have "_count" suffix') for r in remarks), remarks
    for line in body.splitlines():
        if line.startswith("harbell_services_running{"):
            assert 'version="' in line and line.endswith(" 3"), line
            break
    else:
        raise AssertionError(body)

    prom = Prometheus(tmp_path, f"127.0.0.1:{port}")
    try:
        wait_for(lambda: any(t["health"] == "up" for t in prom.targets()), timeout=30, what="an up target")
        result = wait_for(lambda: prom.query("harbell_services_running"), timeout=30, what="a scraped sample")
        assert result[0]["value"][1] == "3"
        assert result[0]["metric"]["otel_scope_name"] == "harbell"
        uptime = wait_for(lambda: prom.query("harbell_uptime_seconds"), what="uptime")
        assert float(uptime[0]["value"][1]) >= 10
        assert prom.query('target_info{service_name="harbell-e2e"}')
    finally:
        prom.close()
    assert h.stop() == 0
    # Stopping the meter provider closes the endpoint.
    assert get(url, timeout=1) is None


def test_prometheus_port_taken_fails_start_up(harbell, port_factory):
    import socket
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen()
    port = blocker.getsockname()[1]
    try:
        h = harbell(extra_yaml=REGISTRIES + f"""\
otel:
  metrics:
    exporter: prometheus
    prometheus_host: 127.0.0.1
    prometheus_port: {port}
""").start()
        assert h.wait(timeout=30) == 1
        out = h.stdout() + h.log_text()
        assert "failed to initialize unified metrics system: binding address 127.0.0.1:" in out, out
    finally:
        blocker.close()


@pytest.mark.parametrize("protocol", ["grpc", "http/protobuf"])
def test_final_metrics_export_at_stop_reaches_the_receiver(harbell, protocol):
    rx = GrpcReceiver() if protocol == "grpc" else HttpReceiver()
    try:
        # A periodic export far away: only the final export at stop can
        # deliver the values of the first tick.
        h = harbell(extra_yaml=REGISTRIES + f"""\
otel:
  service_name: harbell-otlp
  endpoint: {rx.endpoint}
  metrics:
    protocol: {protocol}
    export_interval: 3600
""").start()
        wait_for(lambda: "READY=1" in h.notify.messages, what="READY=1")
        # The sources tick every 10 s and show nothing of it: wait past the
        # first tick with room for its recording on a loaded machine (any
        # later tick records the same names).
        time.sleep(16)
        assert not rx.received.metric_names()
        assert h.stop(signal.SIGTERM) == 0
        names = rx.received.metric_names()
        assert {"harbell_uptime_seconds", "harbell_services_running", "tarrow_repository_count",
                "acme_certificate_count"} <= names, names
        running = rx.received.metrics("harbell_services_running")[0]
        point = running.gauge.data_points[0]
        assert point.as_int == 3
        assert {kv.key: kv.value.string_value for kv in point.attributes}["version"] != ""
        res = rx.received.resources("metrics")[0]
        assert res["service.name"].string_value == "harbell-otlp"
        assert res["service.instance.id"].string_value
        if protocol != "grpc":
            assert rx.received.paths == ["/v1/metrics"]
    finally:
        rx.close()


def test_unreachable_receiver_never_blocks_the_stop(harbell, port_factory):
    dead = f"http://127.0.0.1:{port_factory()}"
    h = harbell(extra_yaml=REGISTRIES + f"""\
otel:
  endpoint: {dead}
  metrics:
    export_interval: 1
  tracing:
    enabled: true
  logs:
    enabled: true
""").start()
    wait_for(lambda: "READY=1" in h.notify.messages, what="READY=1")
    time.sleep(2)
    t0 = time.monotonic()
    assert h.stop(signal.SIGTERM, timeout=30) == 0
    assert time.monotonic() - t0 < 20


@pytest.mark.parametrize("protocol", ["grpc", "http/protobuf"])
def test_silent_receiver_never_blocks_the_daemon(harbell, port_factory, protocol):
    """A receiver that accepts connections and never answers: exports time
    out in the exporters' own threads, the daemon keeps its thread count and
    stops within the export deadline."""
    import os
    import socket
    import threading

    port = port_factory()
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(64)
    held = []

    def accept():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            held.append(conn)  # never read, never answered

    threading.Thread(target=accept, daemon=True).start()
    try:
        h = harbell(extra_yaml=REGISTRIES + f"""\
otel:
  endpoint: http://127.0.0.1:{port}
  metrics:
    protocol: {protocol}
    export_interval: 1
  tracing:
    enabled: true
    protocol: {protocol}
    export_interval: 1
  logs:
    enabled: true
    protocol: {protocol}
    export_interval: 1
""").start()
        wait_for(lambda: "READY=1" in h.notify.messages, what="READY=1")
        wait_for(lambda: held, timeout=60, what="a connection to the silent receiver")
        tasks = f"/proc/{h.proc.pid}/task"
        # Exporters and engine tools a loaded machine starts late may still
        # add their threads: the count to keep is the one that has held for
        # two seconds. A thread for each export, one a second, never holds.
        before, since = len(os.listdir(tasks)), time.monotonic()
        settle = since + 30
        while time.monotonic() - since < 2:
            assert time.monotonic() < settle, f"the thread count never held for 2 s (now {before})"
            time.sleep(0.1)
            now = len(os.listdir(tasks))
            if now != before:
                before, since = now, time.monotonic()
        time.sleep(3)
        assert len(os.listdir(tasks)) <= before + 2
        t0 = time.monotonic()
        assert h.stop(signal.SIGTERM, timeout=40) == 0
        assert time.monotonic() - t0 < 25
    finally:
        srv.close()
        for c in held:
            c.close()


def engine_tools_path():
    from conftest import binary
    return ":".join(str(binary("engine", d, n).parent) for d, n in
                    [("brumelstat", "brumelstat"), ("brumellog_json", "brumellog-json")])


def test_engine_counters_reach_prometheus_and_tool_faults_are_logged(harbell, port_factory):
    import os
    port = port_factory()
    h = harbell(extra_yaml=REGISTRIES + f"""\
otel:
  metrics:
    exporter: prometheus
    prometheus_host: 127.0.0.1
    prometheus_port: {port}
    scrape_interval: 1
""")
    env = h.env()
    h.start(PATH=f"{engine_tools_path()}:{env['PATH']}")
    url = f"http://127.0.0.1:{port}/metrics"
    # The pipeline starts when the engine connects; the scraper runs the
    # counter tool at once and then every second.
    body, _ = wait_for(lambda: (r := get(url)) and "brumel_main_cache_hits" in r[0] and r, timeout=60,
                       what="the engine counters")
    lines = body.splitlines()
    assert "# TYPE brumel_main_cache_hits gauge" in lines
    assert any(l.startswith('brumel_main_fetches{fetch_type="head"') for l in lines), body
    assert any(l.startswith("brumel_backend_requests{") and 'bcl="boot"' in l and 'backend_name="default"' in l
               for l in lines), body
    assert "brumel_lock_creations" not in body  # the default filter drops lock metrics
    assert "bitmap" not in body  # flag "b" counters are never reported
    # The values follow the tool's runs.
    first = next(float(l.split()[-1]) for l in lines if l.startswith("brumel_main_cache_hits{"))
    wait_for(lambda: (r := get(url)) and any(l.startswith("brumel_main_cache_hits{") and float(l.split()[-1]) > first
                                             for l in r[0].splitlines()), timeout=20, what="a later scrape")
    log = h.log_text()
    assert "started the in-process Brumel OTEL pipeline" in log
    assert h.stop() == 0
    log = h.log_text()
    assert "stopped the in-process Brumel OTEL pipeline" in log
    assert "did not stop within the timeout" not in log


@pytest.mark.parametrize("fault,message", [
    ("BRUMELSTAT_FAULT=garbage", "couldn't unmarshal brumelstat output"),
    ("BRUMELSTAT_FAULT=exit=3", "error executing brumelstat"),
    ("BRUMELLOG_JSON_FAULT=garbage", "error decoding brumellog-json output"),
    ("BRUMELLOG_JSON_FAULT=exit=4", "brumellog-json exited, restarting after backoff"),
])
def test_engine_tool_faults_are_logged_and_survived(harbell, port_factory, fault, message):
    port = port_factory()
    h = harbell(extra_yaml=REGISTRIES + f"""\
otel:
  metrics:
    exporter: prometheus
    prometheus_host: 127.0.0.1
    prometheus_port: {port}
    scrape_interval: 1
""")
    env = h.env()
    k, v = fault.split("=", 1)
    h.start(PATH=f"{engine_tools_path()}:{env['PATH']}", **{k: v})
    wait_for(lambda: message in h.log_text(), timeout=60, what=message)
    # The program goes on serving its own endpoint.
    assert get(f"http://127.0.0.1:{port}/metrics") is not None
    assert h.stop() == 0


def test_request_log_becomes_spans_log_records_and_histograms(harbell, tmp_path):
    import json as _json
    rx = HttpReceiver()
    try:
        t = time.time()
        ctx = "otel-context: 00-0af7651916cd43dd8448eb211c80319c-"
        group = [
            {"side": "client", "id": "1", "handling": "miss", "req": {"method": "GET", "url": "/npm/left-pad",
                                                                     "headers": {"host": "cache.local"}},
             "resp": {"status": 200, "hdrBytes": 100, "bodyBytes": 2000},
             "timeline": [{"name": "Start", "timestamp": t}, {"name": "Process", "timestamp": t + 0.02},
                          {"name": "Resp", "timestamp": t + 0.03}],
             "links": [{"type": "bereq", "id": "2", "reason": "fetch"}],
             "logs": [ctx + "b7ad6b7169203331-01", "otel-route: /npm/{package}"]},
            {"side": "backend", "id": "2", "backend": {"name": "npm"}, "req": {"method": "GET", "url": "/left-pad"},
             "resp": {"status": 200}, "timeline": [{"name": "Start", "timestamp": t + 0.001},
                                                    {"name": "Beresp", "timestamp": t + 0.01}],
             "logs": [ctx + "00f067aa0ba902b7-01"]},
        ]
        # A group the tree cannot be built from, then garbage-free output.
        text = _json.dumps(group) + "\n" + _json.dumps([{"side": "client"}]) + "\n"
        src = tmp_path / "requests.jsonl"
        src.write_text(text)
        h = harbell(extra_yaml=REGISTRIES + f"""\
otel:
  service_name: harbell-requests
  endpoint: {rx.endpoint}
  metrics:
    export_interval: 3600
  tracing:
    enabled: true
    export_interval: 1
  logs:
    enabled: true
    export_interval: 1
""")
        env = h.env()
        h.start(PATH=f"{engine_tools_path()}:{env['PATH']}", BRUMELLOG_JSON_INPUT=str(src))
        spans = wait_for(lambda: len(rx.received.spans()) >= 2 and rx.received.spans(), timeout=60, what="two spans")
        by_id = {s.span_id.hex(): s for s in spans}
        server, client = by_id["b7ad6b7169203331"], by_id["00f067aa0ba902b7"]
        assert server.name == "GET /npm/{package}"
        assert server.kind == 2 and client.kind == 3
        assert client.parent_span_id.hex() == "b7ad6b7169203331"
        assert server.trace_id.hex() == "0af7651916cd43dd8448eb211c80319c"
        records = wait_for(lambda: len(rx.received.log_records()) >= 2 and rx.received.log_records(), timeout=30,
                           what="two log records")
        bodies = [_json.loads(r.body.string_value) for r in records]
        assert {b["id"] for b in bodies} == {"1", "2"}
        assert "error building transaction tree" in h.log_text()
        assert h.stop() == 0
        # The histograms leave with the final metrics export.
        names = rx.received.metric_names()
        assert {"brumel.client.duration.total", "brumel.backend.duration.ttfb", "brumel.client.request.bytes"} <= names
        hist = rx.received.metrics("brumel.client.duration.total")[0].histogram
        assert list(hist.data_points[0].explicit_bounds) == [0.005, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 5, 10, 30, 60]
        assert rx.received.resources("traces")[0]["service.name"].string_value == "harbell-requests"
    finally:
        rx.close()

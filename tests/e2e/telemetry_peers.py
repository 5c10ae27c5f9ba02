"""Peers for the telemetry tests: an OTLP receiver that decodes what it is
sent (gRPC through grpcio, HTTP/protobuf through a plain HTTP server), with
the protocol messages compiled from the tree's own .proto files, and a real
Prometheus server with a generated configuration. Everything listens on
127.0.0.1 only."""

import atexit
import http.server
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from conftest import SOURCE_DIR, free_port

_PB = None
# Loopback peers are never reached through a proxy from the environment.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def require(tool: str) -> str:
    """The tool's path; a missing tool fails the test (never skips)."""
    p = shutil.which(tool)
    assert p, f"{tool} is not installed (scripts/install-deps.sh installs it)"
    return p


def pb():
    """The generated Python modules of otel/otlp/proto, compiled once."""
    global _PB
    if _PB is None:
        protoc = require("protoc")
        out = pathlib.Path(tempfile.mkdtemp(prefix="otlp-pb-"))
        atexit.register(shutil.rmtree, out, ignore_errors=True)
        protos = sorted((SOURCE_DIR / "otel" / "otlp" / "proto").glob("*.proto"))
        subprocess.run([protoc, f"-I{SOURCE_DIR}", f"--python_out={out}", *map(str, protos)], check=True)
        sys.path.insert(0, str(out))
        from otel.otlp.proto import logs_service_pb2, metrics_service_pb2, trace_service_pb2  # noqa: E402

        _PB = {"traces": trace_service_pb2, "metrics": metrics_service_pb2, "logs": logs_service_pb2}
    return _PB


class Received:
    """What a receiver was sent: decoded requests per signal."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = {"traces": [], "metrics": [], "logs": []}
        self.paths = []

    def add(self, signal, req, path=""):
        with self.lock:
            self.requests[signal].append(req)
            if path:
                self.paths.append(path)

    def metric_names(self):
        with self.lock:
            return {m.name for r in self.requests["metrics"] for rm in r.resource_metrics
                    for sm in rm.scope_metrics for m in sm.metrics}

    def metrics(self, name):
        with self.lock:
            return [m for r in self.requests["metrics"] for rm in r.resource_metrics
                    for sm in rm.scope_metrics for m in sm.metrics if m.name == name]

    def resources(self, signal):
        with self.lock:
            key = {"traces": "resource_spans", "metrics": "resource_metrics", "logs": "resource_logs"}[signal]
            return [{kv.key: kv.value for kv in rs.resource.attributes}
                    for r in self.requests[signal] for rs in getattr(r, key)]

    def spans(self):
        with self.lock:
            return [s for r in self.requests["traces"] for rs in r.resource_spans for ss in rs.scope_spans
                    for s in ss.spans]

    def log_records(self):
        with self.lock:
            return [lr for r in self.requests["logs"] for rl in r.resource_logs for sl in rl.scope_logs
                    for lr in sl.log_records]


class HttpReceiver:
    """OTLP over HTTP/protobuf at /v1/traces, /v1/metrics and /v1/logs."""

    def __init__(self, status=200):
        mods = pb()
        self.received = Received()
        self.status = status
        received = self.received
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                signal = self.path.rsplit("/", 1)[-1]
                if outer.status == 200 and signal in mods and self.headers.get("Content-Type") == "application/x-protobuf":
                    cls = {"traces": mods["traces"].ExportTraceServiceRequest,
                           "metrics": mods["metrics"].ExportMetricsServiceRequest,
                           "logs": mods["logs"].ExportLogsServiceRequest}[signal]
                    req = cls()
                    req.ParseFromString(body)
                    received.add(signal, req, self.path)
                    self.send_response(200)
                else:
                    self.send_response(outer.status if outer.status != 200 else 404)
                self.send_header("Content-Type", "application/x-protobuf")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *a):
                pass

        self.port = free_port()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.port}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class GrpcReceiver:
    """OTLP over gRPC: the three collector services' Export methods."""

    def __init__(self):
        import grpc  # Debian's python3-grpcio
        from concurrent import futures

        mods = pb()
        self.received = Received()
        received = self.received

        def service(signal, name, req_cls, resp_cls):
            def export(request, context):
                received.add(signal, request)
                return resp_cls()

            return grpc.method_handlers_generic_handler(name, {
                "Export": grpc.unary_unary_rpc_method_handler(
                    export, request_deserializer=req_cls.FromString, response_serializer=resp_cls.SerializeToString)
            })

        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        self.server.add_generic_rpc_handlers((
            service("traces", "opentelemetry.proto.collector.trace.v1.TraceService",
                    mods["traces"].ExportTraceServiceRequest, mods["traces"].ExportTraceServiceResponse),
            service("metrics", "opentelemetry.proto.collector.metrics.v1.MetricsService",
                    mods["metrics"].ExportMetricsServiceRequest, mods["metrics"].ExportMetricsServiceResponse),
            service("logs", "opentelemetry.proto.collector.logs.v1.LogsService",
                    mods["logs"].ExportLogsServiceRequest, mods["logs"].ExportLogsServiceResponse),
        ))
        self.port = self.server.add_insecure_port(f"127.0.0.1:{free_port()}")
        self.server.start()

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.port}"

    def close(self):
        self.server.stop(0)


class Prometheus:
    """A Prometheus server scraping one target every second."""

    def __init__(self, tmp: pathlib.Path, target: str):
        exe = require("prometheus")
        self.port = free_port()
        cfg = tmp / "prometheus.yml"
        cfg.write_text(
            "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
            "scrape_configs:\n  - job_name: harbell\n    static_configs:\n"
            f"      - targets: ['{target}']\n"
        )
        self.log = open(tmp / "prometheus.log", "w")
        self.proc = subprocess.Popen(
            [exe, f"--config.file={cfg}", f"--storage.tsdb.path={tmp / 'tsdb'}",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while get(f"http://127.0.0.1:{self.port}/-/ready", timeout=1) is None:
            assert self.proc.poll() is None, (tmp / "prometheus.log").read_text()
            assert time.monotonic() < deadline, "prometheus did not become ready"
            time.sleep(0.1)

    def api(self, path):
        import json
        with _OPENER.open(f"http://127.0.0.1:{self.port}{path}", timeout=5) as r:
            return json.loads(r.read())

    def query(self, expr):
        import urllib.parse
        return self.api("/api/v1/query?query=" + urllib.parse.quote(expr))["data"]["result"]

    def targets(self):
        return self.api("/api/v1/targets")["data"]["activeTargets"]

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def get(url, timeout=5):
    """Body and Content-Type of a GET, or None while nothing answers."""
    try:
        with _OPENER.open(url, timeout=timeout) as r:
            return r.read().decode(), r.headers.get("Content-Type")
    except OSError:
        return None


# A wait may span a sanitized harbell and its engine starting on a loaded
# 2-core machine; it ends as soon as its condition holds.
def wait_for(cond, timeout=60.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")

#include "otel/otlp/exporters.h"

#include <google/protobuf/arena.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "otel/otlp/encode_pb.h"
#include "otel/otlp/proto/logs_service.grpc.pb.h"
#include "otel/otlp/proto/metrics_service.grpc.pb.h"
#include "otel/otlp/proto/trace_service.grpc.pb.h"
#include "base/http_client.h"
#include "base/log.h"

namespace harbell::otel {
namespace {

namespace trace_pb = opentelemetry::proto::collector::trace::v1;
namespace logs_pb = opentelemetry::proto::collector::logs::v1;
namespace metrics_pb = opentelemetry::proto::collector::metrics::v1;

const char* what_of(Signal s) {
  switch (s) {
    case Signal::kTraces:
      return "spans";
    case Signal::kMetrics:
      return "metrics";
    default:
      return "logs";
  }
}

bool loopback_url(std::string_view url) {
  auto p = url.find("://");
  std::string_view host = p == std::string_view::npos ? url : url.substr(p + 3);
  return starts_with(host, "localhost") || starts_with(host, "127.") || starts_with(host, "[::1]");
}

// Sends one request body, retrying what the protocol calls transient until
// the deadline; shutdown cuts the back-off waits short.
class Transport {
 public:
  Transport(OtlpOptions opts, Signal signal) : opts_(std::move(opts)), signal_(signal) {}
  virtual ~Transport() = default;

  template <class Attempt>
  Status with_retries(Deadline deadline, Attempt&& attempt) {
    auto backoff = std::chrono::milliseconds(250);
    for (;;) {
      Deadline cap = std::min(deadline, Clock::now() + opts_.timeout);
      bool retry = false;
      Status st = attempt(cap, retry);
      if (st || !retry) return st;
      std::unique_lock lock(mu_);
      auto wake = std::min(deadline, Clock::now() + backoff);
      if (wake >= deadline || shutting_) return st;
      cv_.wait_until(lock, wake, [&] { return shutting_; });
      if (shutting_) return st;
      backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    }
  }

  void begin_shutdown() {
    std::lock_guard lock(mu_);
    shutting_ = true;
    cv_.notify_all();
  }

  void report(const Status& st) {
    if (st) return;
    log::warn(fmt::format("failed to export {}", what_of(signal_)),
              {{"endpoint", url_for_display(opts_.endpoint)}, {"error", st.error()}});
  }

 protected:
  OtlpOptions opts_;
  Signal signal_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool shutting_ = false;
};

class HttpTransport final : public Transport {
 public:
  HttpTransport(OtlpOptions opts, Signal signal) : Transport(std::move(opts), signal) {}

  Status send(std::string body, Deadline deadline) {
    // Built once: a batch's body is large, and retries send the same one.
    HttpRequest req;
    req.method = "POST";
    req.url = opts_.endpoint;
    req.headers.push_back({"Content-Type", "application/x-protobuf"});
    for (const auto& [k, v] : opts_.headers) req.headers.push_back({k, v});
    req.body = std::move(body);
    req.max_response_bytes = 1 << 20;
    req.use_proxy = !loopback_url(opts_.endpoint);
    return with_retries(deadline, [&](Deadline cap, bool& retry) -> Status {
      auto left = std::chrono::duration_cast<Duration>(cap - Clock::now());
      if (left <= Duration::zero()) return fail(Error("export deadline passed"));
      req.timeout = left;
      req.connect_timeout = std::min<Duration>(left, std::chrono::seconds(5));
      auto resp = default_http_client()->send(req);
      if (!resp) {
        retry = true;
        return fail(resp.error());
      }
      if (resp->status >= 200 && resp->status < 300) return ok();
      retry = resp->status == 429 || resp->status == 502 || resp->status == 503 || resp->status == 504;
      return fail(errorf("{} answered HTTP {}", url_for_display(opts_.endpoint), resp->status));
    });
  }
};

std::shared_ptr<grpc::Channel> make_channel(const OtlpOptions& opts, Status& err) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (opts.insecure) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions ssl;
    if (!opts.certificate_file.empty()) {
      std::ifstream in(opts.certificate_file, std::ios::binary);
      if (!in) {
        err = fail(errorf("cannot read the OTLP certificate file {}", opts.certificate_file));
        return nullptr;
      }
      std::ostringstream ss;
      ss << in.rdbuf();
      ssl.pem_root_certs = ss.str();
    }
    creds = grpc::SslCredentials(ssl);
  }
  grpc::ChannelArguments args;
  if (opts.compression == "gzip") args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  return grpc::CreateCustomChannel(opts.endpoint, creds, args);
}

bool retryable(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    default:
      return false;
  }
}

class GrpcTransport final : public Transport {
 public:
  GrpcTransport(OtlpOptions opts, Signal signal, std::shared_ptr<grpc::Channel> channel)
      : Transport(std::move(opts), signal), channel_(std::move(channel)) {}

  template <class Call>
  Status call(Deadline deadline, Call&& rpc) {
    return with_retries(deadline, [&](Deadline cap, bool& retry) -> Status {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(cap - Clock::now()));
      for (const auto& [k, v] : opts_.headers) ctx.AddMetadata(to_lower(k), v);
      grpc::Status st = rpc(ctx);
      if (st.ok()) return ok();
      retry = retryable(st.error_code());
      return fail(errorf("{}: rpc error code {}: {}", url_for_display(opts_.endpoint), static_cast<int>(st.error_code()),
                         st.error_message()));
    });
  }

  std::shared_ptr<grpc::Channel> channel_;
};

template <class Resp>
void partial(const Resp& resp, Signal s, int64_t rejected) {
  if (resp.has_partial_success() && (rejected > 0 || !resp.partial_success().error_message().empty()))
    log::warn(fmt::format("OTLP partial success exporting {}", what_of(s)),
              {{"rejected", rejected}, {"message", resp.partial_success().error_message()}});
}

// One signal's way out: its request goes over HTTP or through the service's
// gRPC stub, with retries, a warning on failure and one on partial success.
template <class Service, class Request, class Response>
class Sender {
 public:
  Sender(std::unique_ptr<HttpTransport> http, std::unique_ptr<GrpcTransport> grpc, Signal signal)
      : http_(std::move(http)), grpc_(std::move(grpc)), signal_(signal) {
    if (grpc_) stub_ = Service::NewStub(grpc_->channel_);
  }

  // encode gives the request body for HTTP; fill builds the message the
  // stub sends; rejected reads the count of refused items from the answer.
  template <class Encode, class Fill, class Rejected>
  Status send(Deadline d, Encode&& encode, Fill&& fill, Rejected&& rejected) {
    Status st;
    if (http_) {
      st = http_->send(encode(), d);
      http_->report(st);
    } else {
      // On an arena: a batch holds thousands of small messages, each of
      // which would otherwise be allocated and freed on its own.
      google::protobuf::Arena arena;
      auto* req = google::protobuf::Arena::CreateMessage<Request>(&arena);
      fill(*req);
      Response resp;
      st = grpc_->call(d, [&](grpc::ClientContext& ctx) { return stub_->Export(&ctx, *req, &resp); });
      grpc_->report(st);
      if (st) partial(resp, signal_, rejected(resp.partial_success()));
    }
    return st;
  }

  void interrupt() {
    if (http_) http_->begin_shutdown();
    if (grpc_) grpc_->begin_shutdown();
  }

 private:
  std::unique_ptr<HttpTransport> http_;
  std::unique_ptr<GrpcTransport> grpc_;
  Signal signal_;
  std::unique_ptr<typename Service::Stub> stub_;
};

class OtlpSpans final : public SpanExporter {
 public:
  OtlpSpans(std::unique_ptr<HttpTransport> http, std::unique_ptr<GrpcTransport> grpc)
      : sender_(std::move(http), std::move(grpc), Signal::kTraces) {}
  Status export_spans(const std::vector<SpanData>& spans, const Resource& r, Deadline d) override {
    return sender_.send(
        d, [&] { return encode_traces(spans, r); }, [&](auto& req) { fill_traces(spans, r, req); },
        [](const auto& p) { return p.rejected_spans(); });
  }
  void interrupt() override { sender_.interrupt(); }
  Status shutdown(Deadline) override {
    interrupt();
    return ok();
  }

 private:
  Sender<trace_pb::TraceService, trace_pb::ExportTraceServiceRequest, trace_pb::ExportTraceServiceResponse> sender_;
};

class OtlpLogs final : public LogExporter {
 public:
  OtlpLogs(std::unique_ptr<HttpTransport> http, std::unique_ptr<GrpcTransport> grpc)
      : sender_(std::move(http), std::move(grpc), Signal::kLogs) {}
  Status export_logs(const std::vector<LogData>& logs, const Resource& r, Deadline d) override {
    return sender_.send(
        d, [&] { return encode_logs(logs, r); }, [&](auto& req) { fill_logs(logs, r, req); },
        [](const auto& p) { return p.rejected_log_records(); });
  }
  void interrupt() override { sender_.interrupt(); }
  Status shutdown(Deadline) override {
    interrupt();
    return ok();
  }

 private:
  Sender<logs_pb::LogsService, logs_pb::ExportLogsServiceRequest, logs_pb::ExportLogsServiceResponse> sender_;
};

class OtlpMetrics final : public MetricExporter {
 public:
  OtlpMetrics(std::unique_ptr<HttpTransport> http, std::unique_ptr<GrpcTransport> grpc)
      : sender_(std::move(http), std::move(grpc), Signal::kMetrics) {}
  Status export_metrics(const ResourceMetrics& m, Deadline d) override {
    return sender_.send(
        d, [&] { return encode_metrics(m); }, [&](auto& req) { fill_metrics(m, req); },
        [](const auto& p) { return p.rejected_data_points(); });
  }
  void interrupt() override { sender_.interrupt(); }
  Status shutdown(Deadline) override {
    interrupt();
    return ok();
  }

 private:
  Sender<metrics_pb::MetricsService, metrics_pb::ExportMetricsServiceRequest, metrics_pb::ExportMetricsServiceResponse>
      sender_;
};

template <class Exporter, class Base>
Result<std::shared_ptr<Base>> make(const OtlpOptions& opts, Signal s) {
  if (opts.protocol == OtlpProtocol::kHttpProtobuf) {
    if (!starts_with(opts.endpoint, "http://") && !starts_with(opts.endpoint, "https://"))
      return fail(errorf("OTLP endpoint {} must begin with http:// or https://", quote(url_for_display(opts.endpoint))));
    return std::shared_ptr<Base>(std::make_shared<Exporter>(std::make_unique<HttpTransport>(opts, s), nullptr));
  }
  if (opts.endpoint.empty()) return fail(Error("empty OTLP gRPC endpoint"));
  Status err = ok();
  auto channel = make_channel(opts, err);
  if (!channel) return fail(err.error());
  return std::shared_ptr<Base>(
      std::make_shared<Exporter>(nullptr, std::make_unique<GrpcTransport>(opts, s, std::move(channel))));
}

}  // namespace

Result<std::shared_ptr<SpanExporter>> otlp_span_exporter(const OtlpOptions& opts) {
  return make<OtlpSpans, SpanExporter>(opts, Signal::kTraces);
}
Result<std::shared_ptr<LogExporter>> otlp_log_exporter(const OtlpOptions& opts) {
  return make<OtlpLogs, LogExporter>(opts, Signal::kLogs);
}
Result<std::shared_ptr<MetricExporter>> otlp_metric_exporter(const OtlpOptions& opts) {
  return make<OtlpMetrics, MetricExporter>(opts, Signal::kMetrics);
}

}  // namespace harbell::otel

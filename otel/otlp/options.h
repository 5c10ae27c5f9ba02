// OTLP exporter settings from the standard OTEL_EXPORTER_OTLP_ variables:
// a per-signal variable wins over the general one.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "otel/sdk/environment.h"
#include "base/error.h"

namespace harbell::otel {

enum class OtlpProtocol { kGrpc, kHttpProtobuf };
enum class Signal { kTraces, kMetrics, kLogs };

struct OtlpOptions {
  OtlpProtocol protocol = OtlpProtocol::kHttpProtobuf;
  // HTTP: the full URL to POST to. gRPC: "host:port".
  std::string endpoint;
  // gRPC without TLS (an "http://" endpoint, or OTEL_EXPORTER_OTLP_INSECURE).
  bool insecure = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{10000};
  std::string certificate_file;  // CA bundle for TLS
  std::string compression;       // "" or "gzip"
};

// "TRACES", "METRICS" or "LOGS".
std::string_view signal_name(Signal s);
// "/v1/traces" and the like.
std::string_view signal_path(Signal s);

// The settings for one signal. A malformed header list or timeout is an
// error naming the variable.
Result<OtlpOptions> otlp_options(const Environment& env, Signal signal, OtlpProtocol protocol);

}  // namespace harbell::otel

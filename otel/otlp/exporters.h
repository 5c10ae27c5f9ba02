// OTLP exporters for spans, log records and metrics, over gRPC or HTTP with
// protobuf bodies. Each export retries transient failures with back-off
// until its deadline and then gives up with an error; the caller (a batch
// processor or the periodic reader) runs it on its own thread, so a peer
// that is down never blocks the program.
#pragma once

#include <memory>

#include "otel/otlp/options.h"
#include "otel/sdk/logs_sdk.h"
#include "otel/sdk/metric_reader.h"
#include "otel/sdk/trace_sdk.h"

namespace harbell::otel {

Result<std::shared_ptr<SpanExporter>> otlp_span_exporter(const OtlpOptions& opts);
Result<std::shared_ptr<LogExporter>> otlp_log_exporter(const OtlpOptions& opts);
Result<std::shared_ptr<MetricExporter>> otlp_metric_exporter(const OtlpOptions& opts);

}  // namespace harbell::otel

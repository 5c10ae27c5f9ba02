// The protobuf forms behind encode.h, for this folder's exporters and tests
// only (it pulls in the generated protobuf headers).
#pragma once

#include "otel/otlp/encode.h"
#include "otel/otlp/proto/logs_service.pb.h"
#include "otel/otlp/proto/metrics_service.pb.h"
#include "otel/otlp/proto/trace_service.pb.h"

namespace harbell::otel {

void fill_traces(const std::vector<SpanData>& spans, const Resource& resource,
                 opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest& out);
void fill_logs(const std::vector<LogData>& logs, const Resource& resource,
               opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest& out);
void fill_metrics(const ResourceMetrics& metrics,
                  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest& out);

}  // namespace harbell::otel

// OTLP request bodies (binary protobuf) for spans, log records and metrics,
// grouped by instrumentation scope under one resource.
#pragma once

#include <string>
#include <vector>

#include "otel/sdk/logs_sdk.h"
#include "otel/sdk/metric_data.h"
#include "otel/sdk/trace_sdk.h"

namespace harbell::otel {

std::string encode_traces(const std::vector<SpanData>& spans, const Resource& resource);
std::string encode_logs(const std::vector<LogData>& logs, const Resource& resource);
std::string encode_metrics(const ResourceMetrics& metrics);

}  // namespace harbell::otel

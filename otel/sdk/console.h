// Exporters that write indented JSON documents to a stream (standard output
// by default), one document per span, log record or collection.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "otel/sdk/logs_sdk.h"
#include "otel/sdk/metric_reader.h"
#include "otel/sdk/trace_sdk.h"

namespace harbell::otel {

std::shared_ptr<SpanExporter> console_span_exporter(std::FILE* out = stdout);
std::shared_ptr<LogExporter> console_log_exporter(std::FILE* out = stdout);
std::shared_ptr<MetricExporter> console_metric_exporter(std::FILE* out = stdout);

// The JSON text of each form (tests and the exporters above).
std::string span_json(const SpanData& span, const Resource& resource);
std::string log_json(const LogData& log, const Resource& resource);
std::string metrics_json(const ResourceMetrics& metrics);

}  // namespace harbell::otel

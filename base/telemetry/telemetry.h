// The process-wide telemetry providers. Each starts as a no-op that records
// nothing; the daemon installs an SDK at start-up (set_*_provider), and tests
// may install their own. Meters, tracers and loggers keep the provider they
// came from, so ask for them after the provider is installed. All functions
// are thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include "base/telemetry/attributes.h"
#include "base/telemetry/logs.h"
#include "base/telemetry/metrics.h"
#include "base/telemetry/trace.h"

namespace harbell::telemetry {

std::shared_ptr<MeterProvider> meter_provider();
std::shared_ptr<TracerProvider> tracer_provider();
std::shared_ptr<LoggerProvider> logger_provider();

// nullptr puts the no-op provider back.
void set_meter_provider(std::shared_ptr<MeterProvider> p);
void set_tracer_provider(std::shared_ptr<TracerProvider> p);
void set_logger_provider(std::shared_ptr<LoggerProvider> p);

// Shorthands for meter_provider()->meter(name) and the like.
std::shared_ptr<Meter> meter(std::string_view name, std::string_view version = {});
std::shared_ptr<Tracer> tracer(std::string_view name, std::string_view version = {});
std::shared_ptr<Logger> logger(std::string_view name, std::string_view version = {});

// The providers that record nothing (shared singletons).
std::shared_ptr<MeterProvider> noop_meter_provider();
std::shared_ptr<TracerProvider> noop_tracer_provider();
std::shared_ptr<LoggerProvider> noop_logger_provider();

// A no-op meter, for code that filters some of its metrics out.
std::shared_ptr<Meter> noop_meter();

// Span for a recorded parent context that records nothing but carries ctx,
// for code that needs a span-shaped value without a recording tracer.
std::unique_ptr<Span> noop_span(const SpanContext& ctx);

}  // namespace harbell::telemetry

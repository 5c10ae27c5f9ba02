// The tracing SDK: a tracer provider with a sampler and an id generator that
// takes ids handed in with the start options, spans that record into a
// SpanData, and a batch processor that sends ended spans to an exporter.
#pragma once

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "otel/sdk/batch.h"
#include "otel/sdk/metric_data.h"
#include "otel/sdk/resource.h"
#include "base/telemetry/trace.h"

namespace harbell::otel {

struct SpanEvent {
  std::string name;
  Timestamp time{};
  telemetry::Attributes attributes;
};

struct SpanData {
  Scope scope;
  telemetry::SpanContext context;
  telemetry::SpanId parent_span_id;
  bool parent_remote = false;
  std::string name;
  telemetry::SpanKind kind = telemetry::SpanKind::kInternal;
  Timestamp start_time{};
  Timestamp end_time{};
  telemetry::Attributes attributes;
  std::vector<SpanEvent> events;
  telemetry::StatusCode status = telemetry::StatusCode::kUnset;
  std::string status_description;
  uint32_t dropped_attributes = 0;
  uint32_t dropped_events = 0;
};

// Per-span limits (defaults of the SDK specification).
inline constexpr size_t kMaxSpanAttributes = 128;
inline constexpr size_t kMaxSpanEvents = 128;

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Called from one thread at a time.
  virtual Status export_spans(const std::vector<SpanData>& spans, const Resource& resource, Deadline deadline) = 0;
  virtual Status shutdown(Deadline deadline) { return ok(); }
  // Stop is beginning: cut retry waits short. Any thread.
  virtual void interrupt() {}
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Must not block; called on the thread that ended the span.
  virtual void on_end(SpanData span) = 0;
  virtual bool force_flush(Deadline deadline) = 0;
  virtual Status shutdown(Deadline deadline) = 0;
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, Resource resource, BatchOptions opts);
  ~BatchSpanProcessor() override;
  void on_end(SpanData span) override;
  bool force_flush(Deadline deadline) override;
  Status shutdown(Deadline deadline) override;
  uint64_t dropped() const { return worker_.dropped(); }

 private:
  std::shared_ptr<SpanExporter> exporter_;
  Resource resource_;
  BatchWorker<SpanData> worker_;
  std::once_flag shut_;
  Status shutdown_status_;
};

// Sends each span on at once (tests, console output).
class SimpleSpanProcessor final : public SpanProcessor {
 public:
  SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter, Resource resource);
  void on_end(SpanData span) override;
  bool force_flush(Deadline) override { return true; }
  Status shutdown(Deadline deadline) override;

 private:
  std::mutex mu_;
  std::shared_ptr<SpanExporter> exporter_;
  Resource resource_;
};

struct SamplingParams {
  telemetry::SpanContext parent;
  telemetry::TraceId trace_id;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual bool should_sample(const SamplingParams& p) const = 0;
};

enum class SamplerKind { kAlwaysOn, kAlwaysOff, kTraceIdRatio };
// A root sampler; parent_based wraps it to follow a valid parent's flag.
std::shared_ptr<Sampler> make_sampler(SamplerKind kind, double ratio, bool parent_based);

// Draws ids from a generator seeded once with the current time in
// nanoseconds; ids given in the start options are used as they are.
class IdGenerator {
 public:
  IdGenerator();
  telemetry::TraceId trace_id();
  telemetry::SpanId span_id();

 private:
  std::mutex mu_;
  std::mt19937_64 rng_;
};

class TracerProviderSdk final : public telemetry::TracerProvider,
                                public std::enable_shared_from_this<TracerProviderSdk> {
 public:
  TracerProviderSdk(Resource resource, std::shared_ptr<Sampler> sampler, std::shared_ptr<SpanProcessor> processor);
  std::shared_ptr<telemetry::Tracer> tracer(std::string_view name, std::string_view version = {}) override;
  bool force_flush(Deadline deadline);
  // Stops export; tracers made earlier then make non-recording spans.
  Status shutdown(Deadline deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace harbell::otel

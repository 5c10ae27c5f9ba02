// Tracing API: a tracer starts spans; a span collects attributes, events and
// a status until it ends, and is then handed to the installed processor.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/telemetry/attributes.h"

namespace harbell::telemetry {

using Timestamp = std::chrono::system_clock::time_point;

struct TraceId {
  std::array<uint8_t, 16> bytes{};
  bool valid() const;  // not all zero
  std::string hex() const;
  // 32 hex digits (either case); nullopt otherwise.
  static std::optional<TraceId> from_hex(std::string_view s);
  bool operator==(const TraceId&) const = default;
};

struct SpanId {
  std::array<uint8_t, 8> bytes{};
  bool valid() const;
  std::string hex() const;
  static std::optional<SpanId> from_hex(std::string_view s);
  bool operator==(const SpanId&) const = default;
};

inline constexpr uint8_t kTraceFlagSampled = 0x01;

// The identity of a span as it propagates: valid when both ids are non-zero.
struct SpanContext {
  TraceId trace_id;
  SpanId span_id;
  uint8_t trace_flags = 0;
  bool remote = false;

  bool valid() const { return trace_id.valid() && span_id.valid(); }
  bool sampled() const { return (trace_flags & kTraceFlagSampled) != 0; }
  bool operator==(const SpanContext&) const = default;
};

enum class SpanKind : uint8_t { kInternal, kServer, kClient, kProducer, kConsumer };
enum class StatusCode : uint8_t { kUnset, kOk, kError };

struct SpanStartOptions {
  SpanKind kind = SpanKind::kInternal;
  // The parent; an invalid context starts a root span.
  SpanContext parent;
  // Ids to use instead of generated ones (each only when valid): spans made
  // from recorded requests keep the ids the request carried. A span with a
  // valid parent always takes the parent's trace id.
  TraceId trace_id;
  SpanId span_id;
  std::optional<Timestamp> start_time;  // now when absent
  Attributes attributes;
};

// One span. Not thread-safe: one task records into it. end() hands it to the
// processor; calls after end() are ignored. A span dropped without end() is
// ended then.
class Span {
 public:
  virtual ~Span() = default;
  // False for a span that records nothing (not sampled, no-op provider).
  virtual bool recording() const = 0;
  virtual SpanContext context() const = 0;
  virtual void set_attribute(std::string_view key, AttrValue value) = 0;
  virtual void add_event(std::string_view name, Timestamp time, AttrView attrs = {}) = 0;
  virtual void set_status(StatusCode code, std::string_view description = {}) = 0;
  virtual void update_name(std::string_view name) = 0;
  virtual void end(std::optional<Timestamp> end_time = std::nullopt) = 0;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual bool enabled() const = 0;
  // Never null: without a recording provider the span is a no-op that still
  // carries the context it would have had, so ids propagate.
  virtual std::unique_ptr<Span> start_span(std::string_view name, const SpanStartOptions& opts = {}) = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> tracer(std::string_view name, std::string_view version = {}) = 0;
};

}  // namespace harbell::telemetry

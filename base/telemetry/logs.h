// Logs API: a logger emits log records (severity, body, attributes, times,
// trace correlation) to the installed processor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/telemetry/attributes.h"
#include "base/telemetry/trace.h"

namespace harbell::telemetry {

// The severity numbers of the log data model (1-24; 0 unspecified).
enum class Severity : uint8_t {
  kUnspecified = 0,
  kTrace = 1,
  kDebug = 5,
  kInfo = 9,
  kWarn = 13,
  kError = 17,
  kFatal = 21,
};

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL" ("INFO2" and the like
// between them; empty for unspecified).
std::string severity_text(Severity s);

struct LogRecord {
  Timestamp timestamp{};           // when the event happened; zero when unknown
  Timestamp observed_timestamp{};  // when it was seen; the logger fills it when zero
  Severity severity = Severity::kUnspecified;
  std::string severity_text;       // empty: none sent
  OwnedValue body;                 // usually a string
  Attributes attributes;
  // Correlation with a span; zero ids when none.
  TraceId trace_id;
  SpanId span_id;
  uint8_t trace_flags = 0;
  std::string event_name;
};

// Thread-safe.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Severity severity) const = 0;
  virtual void emit(LogRecord record) = 0;
};

class LoggerProvider {
 public:
  virtual ~LoggerProvider() = default;
  virtual std::shared_ptr<Logger> logger(std::string_view name, std::string_view version = {}) = 0;
};

}  // namespace harbell::telemetry

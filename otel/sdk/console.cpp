/*
 * Builds JSON text for spans, log records and metric collections and writes it to a stdio stream.
 * Each exporter class is a thin shell: it calls the matching text function and passes the string
 * to its own ConsoleOut, which adds the newline and flushes. The text functions share the helpers
 * for values, attributes and scopes, so these look the same in all three kinds of document. No
 * state is kept between exports, and the deadline is not used.
 */
#include "otel/sdk/console.h"

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/log.h"

namespace harbell::otel {
namespace {

using json = nlohmann::ordered_json;

// The cases follow the order of alternatives in the variant: string, bool, integer, double. The
// type is written beside the value because JSON has one number type and a reader could not tell
// the integer 3 from a double. A double that is not finite comes out as null, as the library has
// no number for it.
json value_json(const telemetry::OwnedValue& v) {
  switch (v.index()) {
    case 0:
      return {{"Type", "STRING"}, {"Value", std::get<0>(v)}};
    case 1:
      return {{"Type", "BOOL"}, {"Value", std::get<1>(v)}};
    case 2:
      return {{"Type", "INT64"}, {"Value", std::get<2>(v)}};
    default:
      return {{"Type", "FLOAT64"}, {"Value", std::get<3>(v)}};
  }
}

json attrs_json(const telemetry::Attributes& attrs) {
  // Starting from an explicit array makes an empty attribute set print as [] and not as null.
  json a = json::array();
  for (const auto& kv : attrs) a.push_back({{"Key", kv.key}, {"Value", value_json(kv.value)}});
  return a;
}

std::string time_text(Timestamp t) { return log::format_time(t); }

// Internal is also the answer for a value outside the named kinds, so the result can be used as
// text without a null check.
const char* kind_name(telemetry::SpanKind k) {
  switch (k) {
    case telemetry::SpanKind::kServer:
      return "server";
    case telemetry::SpanKind::kClient:
      return "client";
    case telemetry::SpanKind::kProducer:
      return "producer";
    case telemetry::SpanKind::kConsumer:
      return "consumer";
    default:
      return "internal";
  }
}

const char* status_name(telemetry::StatusCode c) {
  switch (c) {
    case telemetry::StatusCode::kOk:
      return "Ok";
    case telemetry::StatusCode::kError:
      return "Error";
    default:
      return "Unset";
  }
}

json scope_json(const Scope& s) { return {{"Name", s.name}, {"Version", s.version}}; }

// Owns the lock for one exporter's writes but not the stream, which it leaves open and which must
// outlive it.
class ConsoleOut {
 public:
  explicit ConsoleOut(std::FILE* f) : f_(f) {}
  void write(const std::string& s) {
    // Text, newline and flush happen under one lock, so documents written through the same object
    // do not mix.
    std::lock_guard lock(mu_);
    std::fwrite(s.data(), 1, s.size(), f_);
    std::fputc('\n', f_);
    // Flushing after each document makes it visible at once, even when the stream is a buffered
    // pipe or file.
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  std::FILE* f_;
};

class ConsoleSpans final : public SpanExporter {
 public:
  explicit ConsoleSpans(std::FILE* f) : out_(f) {}
  Status export_spans(const std::vector<SpanData>& spans, const Resource& r, Deadline) override {
    for (const auto& s : spans) out_.write(span_json(s, r));
    return ok();
  }

 private:
  ConsoleOut out_;
};

class ConsoleLogs final : public LogExporter {
 public:
  explicit ConsoleLogs(std::FILE* f) : out_(f) {}
  Status export_logs(const std::vector<LogData>& logs, const Resource& r, Deadline) override {
    for (const auto& l : logs) out_.write(log_json(l, r));
    return ok();
  }

 private:
  ConsoleOut out_;
};

class ConsoleMetrics final : public MetricExporter {
 public:
  explicit ConsoleMetrics(std::FILE* f) : out_(f) {}
  Status export_metrics(const ResourceMetrics& m, Deadline) override {
    out_.write(metrics_json(m));
    return ok();
  }

 private:
  ConsoleOut out_;
};

}  // namespace

std::string span_json(const SpanData& s, const Resource& r) {
  json events = json::array();
  for (const auto& e : s.events)
    events.push_back({{"Name", e.name}, {"Attributes", attrs_json(e.attributes)}, {"Time", time_text(e.time)}});
  // The ordered JSON type prints keys as listed here, so reordering these lines changes the
  // output. Trace flags are two hex digits: 1 becomes "01".
  json j = {
      {"Name", s.name},
      {"SpanContext",
       {{"TraceID", s.context.trace_id.hex()},
        {"SpanID", s.context.span_id.hex()},
        {"TraceFlags", fmt::format("{:02x}", s.context.trace_flags)}}},
      {"Parent", {{"SpanID", s.parent_span_id.hex()}, {"Remote", s.parent_remote}}},
      {"SpanKind", kind_name(s.kind)},
      {"StartTime", time_text(s.start_time)},
      {"EndTime", time_text(s.end_time)},
      {"Attributes", attrs_json(s.attributes)},
      {"Events", events},
      {"Status", {{"Code", status_name(s.status)}, {"Description", s.status_description}}},
      {"DroppedAttributes", s.dropped_attributes},
      {"DroppedEvents", s.dropped_events},
      {"Resource", attrs_json(r.attributes)},
      {"InstrumentationScope", scope_json(s.scope)},
  };
  // Indents by two spaces. With the replace handler, bytes that are not valid UTF-8 become the
  // replacement character; the default handler would throw, and one bad attribute would lose the
  // document.
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string log_json(const LogData& l, const Resource& r) {
  const auto& rec = l.record;
  json j = {
      {"Timestamp", time_text(rec.timestamp)},
      {"ObservedTimestamp", time_text(rec.observed_timestamp)},
      {"Severity", static_cast<int>(rec.severity)},
      {"SeverityText", rec.severity_text},
      {"Body", value_json(rec.body)},
      {"Attributes", attrs_json(rec.attributes)},
      {"TraceID", rec.trace_id.hex()},
      {"SpanID", rec.span_id.hex()},
      {"TraceFlags", fmt::format("{:02x}", rec.trace_flags)},
      {"Resource", attrs_json(r.attributes)},
      {"Scope", scope_json(l.scope)},
  };
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}

// Walks scopes, metrics and points from the outside in, and attaches each finished inner array to
// its parent.
std::string metrics_json(const ResourceMetrics& m) {
  json scopes = json::array();
  for (const auto& sm : m.scopes) {
    json metrics = json::array();
    for (const auto& md : sm.metrics) {
      json points = json::array();
      for (const auto& p : md.points) {
        json pj = {{"Attributes", attrs_json(p.attributes)},
                   {"StartTime", time_text(p.start_time)},
                   {"Time", time_text(p.time)}};
        // A histogram point keeps its numbers in the histogram field and leaves value at its
        // default, so the shape must be tested before the variant. Bounds 5 and 10 come with three
        // bucket counts, the last for values above 10.
        if (md.shape() == MetricShape::kHistogram) {
          pj["Count"] = p.histogram.count;
          pj["Bounds"] = p.histogram.bounds;
          pj["BucketCounts"] = p.histogram.counts;
          pj["Min"] = p.histogram.min;
          pj["Max"] = p.histogram.max;
          pj["Sum"] = p.histogram.sum;
        } else if (std::holds_alternative<int64_t>(p.value)) {
          pj["Value"] = std::get<int64_t>(p.value);
        } else {
          pj["Value"] = std::get<double>(p.value);
        }
        points.push_back(std::move(pj));
      }
      const char* shape = md.shape() == MetricShape::kHistogram ? "Histogram"
                          : md.shape() == MetricShape::kGauge   ? "Gauge"
                                                                : "Sum";
      json data = {{"DataPoints", points}};
      // Temporality and monotonicity are written for sums alone; gauges and histograms carry just
      // their points in Data.
      if (md.shape() == MetricShape::kMonotonicSum || md.shape() == MetricShape::kNonMonotonicSum) {
        data["Temporality"] = "CumulativeTemporality";
        data["IsMonotonic"] = md.shape() == MetricShape::kMonotonicSum;
      }
      metrics.push_back({{"Name", md.name},
                         {"Description", md.description},
                         {"Unit", md.unit},
                         {"Type", shape},
                         {"Data", data}});
    }
    scopes.push_back({{"Scope", scope_json(sm.scope)}, {"Metrics", metrics}});
  }
  json j = {{"Resource", attrs_json(m.resource.attributes)}, {"ScopeMetrics", scopes}};
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}

std::shared_ptr<SpanExporter> console_span_exporter(std::FILE* out) { return std::make_shared<ConsoleSpans>(out); }
std::shared_ptr<LogExporter> console_log_exporter(std::FILE* out) { return std::make_shared<ConsoleLogs>(out); }
std::shared_ptr<MetricExporter> console_metric_exporter(std::FILE* out) { return std::make_shared<ConsoleMetrics>(out); }

}  // namespace harbell::otel

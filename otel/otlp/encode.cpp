#include "otel/otlp/encode_pb.h"

#include <chrono>

namespace harbell::otel {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace res = opentelemetry::proto::resource::v1;
namespace tr = opentelemetry::proto::trace::v1;
namespace lg = opentelemetry::proto::logs::v1;
namespace mt = opentelemetry::proto::metrics::v1;

// Protobuf strings must be UTF-8 (a receiver refuses the whole request
// otherwise), so invalid sequences become U+FFFD.
std::string utf8(std::string_view s) {
  // Nearly every value is ASCII: those are copied at once, and the check
  // of each sequence starts at the first byte that needs it.
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 2);
  out.append(s.substr(0, i));
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool good = n > 0 && i + n <= s.size();
    if (good && n > 1) {
      uint32_t cp = c & (0x7f >> n);
      for (size_t k = 1; k < n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc >> 6) != 2) {
          good = false;
          break;
        }
        cp = cp << 6 | (cc & 0x3f);
      }
      if (good) {
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        good = cp >= kMin[n] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
      }
    }
    if (good) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

uint64_t nanos(Timestamp t) {
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

void fill_value(const telemetry::OwnedValue& v, common::AnyValue* out) {
  switch (v.index()) {
    case 0:
      out->set_string_value(utf8(std::get<0>(v)));
      break;
    case 1:
      out->set_bool_value(std::get<1>(v));
      break;
    case 2:
      out->set_int_value(std::get<2>(v));
      break;
    default:
      out->set_double_value(std::get<3>(v));
      break;
  }
}

template <class Repeated>
void fill_attrs(const telemetry::Attributes& attrs, Repeated* out) {
  for (const auto& a : attrs) {
    common::KeyValue* kv = out->Add();
    kv->set_key(utf8(a.key));
    fill_value(a.value, kv->mutable_value());
  }
}

void fill_resource(const Resource& r, res::Resource* out) { fill_attrs(r.attributes, out->mutable_attributes()); }

void fill_scope(const Scope& s, common::InstrumentationScope* out) {
  out->set_name(utf8(s.name));
  if (!s.version.empty()) out->set_version(utf8(s.version));
}

std::string bytes(const auto& arr) { return std::string(reinterpret_cast<const char*>(arr.data()), arr.size()); }

tr::Span::SpanKind kind_of(telemetry::SpanKind k) {
  switch (k) {
    case telemetry::SpanKind::kServer:
      return tr::Span::SPAN_KIND_SERVER;
    case telemetry::SpanKind::kClient:
      return tr::Span::SPAN_KIND_CLIENT;
    case telemetry::SpanKind::kProducer:
      return tr::Span::SPAN_KIND_PRODUCER;
    case telemetry::SpanKind::kConsumer:
      return tr::Span::SPAN_KIND_CONSUMER;
    default:
      return tr::Span::SPAN_KIND_INTERNAL;
  }
}

// Span and log flags carry the W3C trace flags in the low byte; bits 8 and 9
// say whether the parent is known to be remote.
uint32_t span_flags(const SpanData& s) {
  uint32_t f = s.context.trace_flags;
  f |= 0x100;
  if (s.parent_remote) f |= 0x200;
  return f;
}

}  // namespace

void fill_traces(const std::vector<SpanData>& spans, const Resource& resource,
                 opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest& out) {
  if (spans.empty()) return;
  tr::ResourceSpans* rs = out.add_resource_spans();
  fill_resource(resource, rs->mutable_resource());
  std::vector<std::pair<Scope, tr::ScopeSpans*>> scopes;
  for (const SpanData& s : spans) {
    tr::ScopeSpans* ss = nullptr;
    for (auto& [scope, p] : scopes)
      if (scope == s.scope) ss = p;
    if (!ss) {
      ss = rs->add_scope_spans();
      fill_scope(s.scope, ss->mutable_scope());
      scopes.emplace_back(s.scope, ss);
    }
    tr::Span* sp = ss->add_spans();
    sp->set_trace_id(bytes(s.context.trace_id.bytes));
    sp->set_span_id(bytes(s.context.span_id.bytes));
    if (s.parent_span_id.valid()) sp->set_parent_span_id(bytes(s.parent_span_id.bytes));
    sp->set_flags(span_flags(s));
    sp->set_name(utf8(s.name));
    sp->set_kind(kind_of(s.kind));
    sp->set_start_time_unix_nano(nanos(s.start_time));
    sp->set_end_time_unix_nano(nanos(s.end_time));
    fill_attrs(s.attributes, sp->mutable_attributes());
    sp->set_dropped_attributes_count(s.dropped_attributes);
    for (const auto& e : s.events) {
      tr::Span::Event* ev = sp->add_events();
      ev->set_time_unix_nano(nanos(e.time));
      ev->set_name(utf8(e.name));
      fill_attrs(e.attributes, ev->mutable_attributes());
    }
    sp->set_dropped_events_count(s.dropped_events);
    if (s.status != telemetry::StatusCode::kUnset) {
      tr::Status* st = sp->mutable_status();
      st->set_code(s.status == telemetry::StatusCode::kOk ? tr::Status::STATUS_CODE_OK : tr::Status::STATUS_CODE_ERROR);
      st->set_message(utf8(s.status_description));
    }
  }
}

void fill_logs(const std::vector<LogData>& logs, const Resource& resource,
               opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest& out) {
  if (logs.empty()) return;
  lg::ResourceLogs* rl = out.add_resource_logs();
  fill_resource(resource, rl->mutable_resource());
  std::vector<std::pair<Scope, lg::ScopeLogs*>> scopes;
  for (const LogData& l : logs) {
    lg::ScopeLogs* sl = nullptr;
    for (auto& [scope, p] : scopes)
      if (scope == l.scope) sl = p;
    if (!sl) {
      sl = rl->add_scope_logs();
      fill_scope(l.scope, sl->mutable_scope());
      scopes.emplace_back(l.scope, sl);
    }
    const telemetry::LogRecord& r = l.record;
    lg::LogRecord* lr = sl->add_log_records();
    if (r.timestamp != Timestamp{}) lr->set_time_unix_nano(nanos(r.timestamp));
    lr->set_observed_time_unix_nano(nanos(r.observed_timestamp));
    lr->set_severity_number(static_cast<lg::SeverityNumber>(static_cast<int>(r.severity)));
    if (!r.severity_text.empty()) lr->set_severity_text(utf8(r.severity_text));
    fill_value(r.body, lr->mutable_body());
    fill_attrs(r.attributes, lr->mutable_attributes());
    if (r.trace_id.valid() && r.span_id.valid()) {
      lr->set_trace_id(bytes(r.trace_id.bytes));
      lr->set_span_id(bytes(r.span_id.bytes));
      lr->set_flags(r.trace_flags);
    }
    if (!r.event_name.empty()) lr->set_event_name(utf8(r.event_name));
  }
}

void fill_metrics(const ResourceMetrics& metrics,
                  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest& out) {
  mt::ResourceMetrics* rm = out.add_resource_metrics();
  fill_resource(metrics.resource, rm->mutable_resource());
  for (const ScopeMetrics& sm : metrics.scopes) {
    mt::ScopeMetrics* psm = rm->add_scope_metrics();
    fill_scope(sm.scope, psm->mutable_scope());
    for (const MetricData& md : sm.metrics) {
      mt::Metric* m = psm->add_metrics();
      m->set_name(utf8(md.name));
      m->set_description(utf8(md.description));
      m->set_unit(utf8(md.unit));
      auto number = [&](google::protobuf::RepeatedPtrField<mt::NumberDataPoint>* pts) {
        for (const DataPoint& p : md.points) {
          mt::NumberDataPoint* np = pts->Add();
          fill_attrs(p.attributes, np->mutable_attributes());
          np->set_start_time_unix_nano(nanos(p.start_time));
          np->set_time_unix_nano(nanos(p.time));
          if (std::holds_alternative<int64_t>(p.value))
            np->set_as_int(std::get<int64_t>(p.value));
          else
            np->set_as_double(std::get<double>(p.value));
        }
      };
      switch (md.shape()) {
        case MetricShape::kGauge:
          number(m->mutable_gauge()->mutable_data_points());
          break;
        case MetricShape::kMonotonicSum:
        case MetricShape::kNonMonotonicSum: {
          mt::Sum* sum = m->mutable_sum();
          sum->set_aggregation_temporality(mt::AGGREGATION_TEMPORALITY_CUMULATIVE);
          sum->set_is_monotonic(md.shape() == MetricShape::kMonotonicSum);
          number(sum->mutable_data_points());
          break;
        }
        case MetricShape::kHistogram: {
          mt::Histogram* h = m->mutable_histogram();
          h->set_aggregation_temporality(mt::AGGREGATION_TEMPORALITY_CUMULATIVE);
          for (const DataPoint& p : md.points) {
            mt::HistogramDataPoint* hp = h->add_data_points();
            fill_attrs(p.attributes, hp->mutable_attributes());
            hp->set_start_time_unix_nano(nanos(p.start_time));
            hp->set_time_unix_nano(nanos(p.time));
            hp->set_count(p.histogram.count);
            hp->set_sum(p.histogram.sum);
            for (uint64_t c : p.histogram.counts) hp->add_bucket_counts(c);
            for (double b : p.histogram.bounds) hp->add_explicit_bounds(b);
            if (p.histogram.count > 0) {
              hp->set_min(p.histogram.min);
              hp->set_max(p.histogram.max);
            }
          }
          break;
        }
      }
    }
  }
}

std::string encode_traces(const std::vector<SpanData>& spans, const Resource& resource) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest req;
  fill_traces(spans, resource, req);
  return req.SerializeAsString();
}

std::string encode_logs(const std::vector<LogData>& logs, const Resource& resource) {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
  fill_logs(logs, resource, req);
  return req.SerializeAsString();
}

std::string encode_metrics(const ResourceMetrics& metrics) {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest req;
  fill_metrics(metrics, req);
  return req.SerializeAsString();
}

}  // namespace harbell::otel

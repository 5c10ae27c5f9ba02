/*
 * Turns finished spans, log records and metrics into OTLP protobuf requests. There are two routes:
 * the fill functions build the generated messages, while encode_traces and encode_logs write the
 * wire bytes directly through ProtoWriter; encode_metrics fills a message and serialises it. Both
 * routes share the helpers for UTF-8 repair, times, span kinds and flags, and they apply the same
 * rules about what is left out. A change to a field of a span or log record therefore has to be
 * made in both its fill function and its writer.
 */
#include "otel/otlp/encode_pb.h"

#include <chrono>
#include <cstring>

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
  // Also the way out for an empty string.
  if (i == s.size()) return std::string(s);
  std::string out;
  // A replacement is three bytes for one, so the two spare bytes cover a single bad byte without
  // another allocation.
  out.reserve(s.size() + 2);
  out.append(s.substr(0, i));
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The leading bits give the sequence length: 0xC3 >> 5 is 6, hence two bytes. Stray
    // continuation bytes (0x80 to 0xBF) and 0xF8 upwards match nothing and get 0, which marks them
    // bad.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text is bad too; this check also keeps the loop below
    // from reading past the end.
    bool good = n > 0 && i + n <= s.size();
    if (good && n > 1) {
      // The mask keeps the lead byte's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for
      // four. For C3 A9 this gives 3, then 3 << 6 | 0x29 = 0xE9.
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
        // The smallest code point each length may carry, indexed by n. It refuses overlong forms:
        // C0 80 decodes to 0, below 0x80. Surrogates and values above 0x10FFFF are refused as
        // well.
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        good = cp >= kMin[n] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
      }
    }
    if (good) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so a valid character right after a bad byte is kept. A truncated
      // E2 82 gives two replacements, one per byte.
      ++i;
    }
  }
  return out;
}

// The wire field is unsigned, so a time before the epoch becomes 0; a plain cast would turn -1
// into a time centuries ahead.
uint64_t nanos(Timestamp t) {
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

// The case numbers are the positions in the OwnedValue variant: string, bool, int64, double.
// Reordering the variant would break this function and write_value alike.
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

// Keeps the order of the attributes and does not merge repeated keys.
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

// Ids travel as raw bytes, not hex: a 16-byte trace id stays 16 bytes.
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
    // Any kind not listed is sent as internal, so the unspecified value is never produced.
    default:
      return tr::Span::SPAN_KIND_INTERNAL;
  }
}

// Span and log flags carry the W3C trace flags in the low byte; bits 8 and 9
// say whether the parent is known to be remote.
uint32_t span_flags(const SpanData& s) {
  uint32_t f = s.context.trace_flags;
  // Bit 8 says that bit 9 carries meaning, so it is set on each span. A sampled span with a remote
  // parent gets 0x01 | 0x100 | 0x200 = 0x301.
  f |= 0x100;
  if (s.parent_remote) f |= 0x200;
  return f;
}

}  // namespace

// Appends one resource entry to out and groups the spans below it by scope. With no spans, out is
// left untouched rather than given an empty resource.
void fill_traces(const std::vector<SpanData>& spans, const Resource& resource,
                 opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest& out) {
  if (spans.empty()) return;
  tr::ResourceSpans* rs = out.add_resource_spans();
  fill_resource(resource, rs->mutable_resource());
  // Remembers the message made for each scope. The pointers stay valid as more scopes are added,
  // because a repeated message field stores its elements separately. The linear search suits a
  // small number of scopes.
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
    // A root span leaves the field out, since eight zero bytes would not be a valid parent id.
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
    // An unset status leaves out the whole sub-message.
    if (s.status != telemetry::StatusCode::kUnset) {
      tr::Status* st = sp->mutable_status();
      st->set_code(s.status == telemetry::StatusCode::kOk ? tr::Status::STATUS_CODE_OK : tr::Status::STATUS_CODE_ERROR);
      st->set_message(utf8(s.status_description));
    }
  }
}

// Groups by scope in the same way as fill_traces, and likewise leaves out alone when there are no
// logs.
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
    // A default timestamp means the event time is not known, so it is omitted; the observed time
    // is set regardless.
    if (r.timestamp != Timestamp{}) lr->set_time_unix_nano(nanos(r.timestamp));
    lr->set_observed_time_unix_nano(nanos(r.observed_timestamp));
    lr->set_severity_number(static_cast<lg::SeverityNumber>(static_cast<int>(r.severity)));
    if (!r.severity_text.empty()) lr->set_severity_text(utf8(r.severity_text));
    fill_value(r.body, lr->mutable_body());
    fill_attrs(r.attributes, lr->mutable_attributes());
    // Trace id, span id and flags go together: if either id is invalid, none of the three is sent.
    if (r.trace_id.valid() && r.span_id.valid()) {
      lr->set_trace_id(bytes(r.trace_id.bytes));
      lr->set_span_id(bytes(r.span_id.bytes));
      lr->set_flags(r.trace_flags);
    }
    if (!r.event_name.empty()) lr->set_event_name(utf8(r.event_name));
  }
}

// Unlike the span and log versions, this adds the resource entry even when there are no scopes.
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
      // Shared by gauges and both kinds of sum, which use the same point type. Each point goes out
      // as an integer or a double according to the type it holds.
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
          // Cumulative means that a point covers everything since its start time, so the receiver
          // must not add successive points together.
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
            // Counts and bounds are copied as they stand. OTLP expects one more count than bounds,
            // the last being the overflow bucket.
            for (uint64_t c : p.histogram.counts) hp->add_bucket_counts(c);
            for (double b : p.histogram.bounds) hp->add_explicit_bounds(b);
            // Min and max are optional on the wire; with no observations they are left absent
            // instead of reporting a value that was never seen.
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

namespace {

// The request bodies of spans and log records are written straight into
// their bytes: building the generated messages first cost an allocation per
// string, per attribute and per value, and a second pass to serialise them.
// The writer follows the generated code's rules so that the bytes are the
// same: fields in number order, scalars left out when zero, strings when
// empty (oneof members and set sub-messages always written), lengths as
// the shortest varint.
class ProtoWriter {
 public:
  std::string& out() { return out_; }

  // Writes seven bits per byte, lowest first, with the top bit set on all but the last: 300
  // becomes AC 02. A 64-bit value needs at most ten bytes, the size of the buffer.
  void varint(uint64_t v) {
    char buf[10];
    size_t n = 0;
    while (v >= 0x80) {
      buf[n++] = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    buf[n++] = static_cast<char>(v);
    out_.append(buf, n);
  }
  // Field number and wire type share one varint: field 1 with type 2 is 0A. From field 16 on it
  // takes two bytes, so field 16 with type 5 (133) is 85 01.
  void tag(uint32_t field, uint32_t wire) { varint(uint64_t{field} << 3 | wire); }

  void uint_field(uint32_t field, uint64_t v) {
    if (v == 0) return;
    tag(field, 0);
    varint(v);
  }
  // int32 and enum values: a negative one takes ten bytes, sign-extended.
  void int32_field(uint32_t field, int32_t v) {
    if (v == 0) return;
    tag(field, 0);
    varint(static_cast<uint64_t>(static_cast<int64_t>(v)));
  }
  void fixed32_field(uint32_t field, uint32_t v) {
    if (v == 0) return;
    tag(field, 5);
    char b[4];
    // Shifting puts the low byte first whatever the byte order of the host, as the wire format
    // requires.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
    out_.append(b, 4);
  }
  // Has no tag and no zero check, so that write_value can use it for a double that must be written
  // even when it is 0.
  void fixed64(uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    out_.append(b, 8);
  }
  void fixed64_field(uint32_t field, uint64_t v) {
    if (v == 0) return;
    tag(field, 1);
    fixed64(v);
  }
  // For raw ids: the bytes are not passed through the UTF-8 repair, which would corrupt them.
  void bytes_field(uint32_t field, std::string_view v) {
    if (v.empty()) return;
    tag(field, 2);
    varint(v.size());
    out_.append(v);
  }
  // A string field as utf8() above would store it; always written when
  // always is set (a oneof member), else only when not empty.
  void string_field(uint32_t field, std::string_view v, bool always = false) {
    if (v.empty() && !always) return;
    tag(field, 2);
    size_t i = 0;
    while (i < v.size() && static_cast<unsigned char>(v[i]) < 0x80) ++i;
    if (i == v.size()) {
      varint(v.size());
      out_.append(v);
      return;
    }
    // The repair has to come before the length, because it can change the size: "a" followed by
    // 0xff grows from two bytes to four.
    std::string fixed = utf8(v);
    varint(fixed.size());
    out_.append(fixed);
  }

  // A length-delimited sub-message: one byte is kept for its length, which
  // is widened in place when the message turns out longer than 127 bytes.
  size_t begin(uint32_t field) {
    tag(field, 2);
    out_.push_back('\0');
    // An offset rather than a pointer, since the buffer may move as it grows. Messages must be
    // closed innermost first: widening an inner length shifts only the bytes after it, so the
    // offsets of the enclosing messages stay right.
    return out_.size();
  }
  void end(size_t start) {
    uint64_t len = out_.size() - start;
    if (len < 0x80) {
      // Up to 127 bytes the length fits the byte already kept, and nothing has to move.
      out_[start - 1] = static_cast<char>(len);
      return;
    }
    char buf[10];
    size_t n = 0;
    uint64_t v = len;
    for (; v >= 0x80; v >>= 7) buf[n++] = static_cast<char>(v | 0x80);
    buf[n++] = static_cast<char>(v);
    // One length byte exists already, so only n - 1 are inserted. For 300 bytes n is 2: the
    // content moves up by one, and AC 02 is written from start - 1. Enclosing messages measure
    // their length later and so include the added byte.
    out_.insert(start, n - 1, '\0');
    std::memcpy(&out_[start - 1], buf, n);
  }

 private:
  std::string out_;
};

// The value is a oneof, so its member is written even for "", false or 0; without it the receiver
// would see a value of no type. Field numbers 1 to 4 are string, bool, int and double.
void write_value(ProtoWriter& w, uint32_t field, const telemetry::OwnedValue& v) {
  size_t m = w.begin(field);
  switch (v.index()) {
    case 0:
      w.string_field(1, std::get<0>(v), true);
      break;
    case 1:
      w.tag(2, 0);
      w.varint(std::get<1>(v) ? 1 : 0);
      break;
    case 2:
      w.tag(3, 0);
      // A negative integer becomes a large unsigned value and takes ten bytes, as protobuf's int64
      // encoding does.
      w.varint(static_cast<uint64_t>(std::get<2>(v)));
      break;
    default: {
      w.tag(4, 1);
      uint64_t bits;
      double d = std::get<3>(v);
      // Copies the bit pattern; a cast would convert the number instead.
      std::memcpy(&bits, &d, sizeof bits);
      w.fixed64(bits);
      break;
    }
  }
  w.end(m);
}

// Writes each attribute as a sub-message of its own, with the key in field 1 and the value in
// field 2, the direct counterpart of fill_attrs.
void write_attrs(ProtoWriter& w, uint32_t field, const telemetry::Attributes& attrs) {
  for (const auto& a : attrs) {
    size_t m = w.begin(field);
    w.string_field(1, a.key);
    write_value(w, 2, a.value);
    w.end(m);
  }
}

// ResourceSpans or ResourceLogs: the resource, then one scope message per
// instrumentation scope (in the order the scopes first appear) holding its
// items in their order.
template <class Item, class ScopeOf, class WriteItem>
std::string write_resource_items(const std::vector<Item>& items, const Resource& resource, ScopeOf&& scope_of,
                                 WriteItem&& write_item) {
  ProtoWriter w;
  // No items give an empty string, the same bytes as a request that fill_traces or fill_logs left
  // untouched.
  if (items.empty()) return std::move(w.out());
  // A rough guess of 1 KiB per item to avoid repeated growth; a larger batch still works and just
  // reallocates.
  w.out().reserve(256 + items.size() * 1024);
  // Almost every batch holds one scope; the groups are only built for more.
  std::vector<std::pair<const Scope*, std::vector<const Item*>>> groups;
  bool one_scope = true;
  for (const Item& it : items)
    if (!(scope_of(it) == scope_of(items.front()))) {
      one_scope = false;
      break;
    }
  if (!one_scope) {
    for (const Item& it : items) {
      std::vector<const Item*>* g = nullptr;
      for (auto& [scope, list] : groups)
        if (*scope == scope_of(it)) g = &list;
      // Stores the address of the scope inside the item, so scope_of must return a reference and
      // the items must outlive the groups. g is looked up afresh for each item, because adding a
      // group can move the lists.
      if (!g) g = &groups.emplace_back(&scope_of(it), std::vector<const Item*>{}).second;
      g->push_back(&it);
    }
  }
  size_t rs = w.begin(1);
  // Written even when the resource has no attributes, as mutable_resource() does in the generated
  // route.
  size_t res = w.begin(1);
  write_attrs(w, 1, resource.attributes);
  w.end(res);
  auto write_scope = [&](const Scope& s) {
    size_t m = w.begin(1);
    w.string_field(1, s.name);
    w.string_field(2, s.version);
    w.end(m);
  };
  if (one_scope) {
    size_t ss = w.begin(2);
    write_scope(scope_of(items.front()));
    for (const Item& it : items) write_item(w, it);
    w.end(ss);
  } else {
    for (const auto& [scope, list] : groups) {
      size_t ss = w.begin(2);
      write_scope(*scope);
      for (const Item* it : list) write_item(w, *it);
      w.end(ss);
    }
  }
  // Closed last, since its length covers the resource and the scope messages written above.
  w.end(rs);
  // out() returns a reference, so without the move the whole buffer would be copied.
  return std::move(w.out());
}

// A view of the id's own storage, valid only as long as the span or record lives; it saves the
// string that bytes() would allocate.
std::string_view id_bytes(const auto& arr) { return {reinterpret_cast<const char*>(arr.data()), arr.size()}; }

// Fields must go out in rising number order to match the generated serialiser. That is why the
// flags, field 16, come last here although fill_traces sets them early.
void write_span(ProtoWriter& w, const SpanData& s) {
  size_t m = w.begin(2);
  w.bytes_field(1, id_bytes(s.context.trace_id.bytes));
  w.bytes_field(2, id_bytes(s.context.span_id.bytes));
  if (s.parent_span_id.valid()) w.bytes_field(4, id_bytes(s.parent_span_id.bytes));
  w.string_field(5, s.name);
  w.int32_field(6, static_cast<int32_t>(kind_of(s.kind)));
  w.fixed64_field(7, nanos(s.start_time));
  w.fixed64_field(8, nanos(s.end_time));
  write_attrs(w, 9, s.attributes);
  w.uint_field(10, s.dropped_attributes);
  for (const auto& e : s.events) {
    size_t ev = w.begin(11);
    w.fixed64_field(1, nanos(e.time));
    w.string_field(2, e.name);
    write_attrs(w, 3, e.attributes);
    w.end(ev);
  }
  w.uint_field(12, s.dropped_events);
  if (s.status != telemetry::StatusCode::kUnset) {
    size_t st = w.begin(15);
    // In the status message the description is field 2 and the code field 3, so the text goes
    // first.
    w.string_field(2, s.status_description);
    w.int32_field(3, s.status == telemetry::StatusCode::kOk ? tr::Status::STATUS_CODE_OK : tr::Status::STATUS_CODE_ERROR);
    w.end(st);
  }
  w.fixed32_field(16, span_flags(s));
  w.end(m);
}

// Follows the omission rules of fill_logs in field order, so the observed time, field 11, comes
// after the ids.
void write_log(ProtoWriter& w, const LogData& l) {
  const telemetry::LogRecord& r = l.record;
  size_t m = w.begin(2);
  if (r.timestamp != Timestamp{}) w.fixed64_field(1, nanos(r.timestamp));
  w.int32_field(2, static_cast<int32_t>(static_cast<int>(r.severity)));
  w.string_field(3, r.severity_text);
  write_value(w, 5, r.body);
  write_attrs(w, 6, r.attributes);
  // Checked once for three fields, so flags and ids are written together or not at all.
  bool ids = r.trace_id.valid() && r.span_id.valid();
  if (ids) w.fixed32_field(8, r.trace_flags);
  if (ids) w.bytes_field(9, id_bytes(r.trace_id.bytes));
  if (ids) w.bytes_field(10, id_bytes(r.span_id.bytes));
  w.fixed64_field(11, nanos(r.observed_timestamp));
  w.string_field(12, r.event_name);
  w.end(m);
}

}  // namespace

// The explicit reference return type of the lambda matters: without it the lambda would return a
// copy of the scope, and the grouping could not keep its address.
std::string encode_traces(const std::vector<SpanData>& spans, const Resource& resource) {
  return write_resource_items(
      spans, resource, [](const SpanData& s) -> const Scope& { return s.scope; }, write_span);
}

// Works as encode_traces does; the outer field numbers are the same for logs, so only the item
// writer differs.
std::string encode_logs(const std::vector<LogData>& logs, const Resource& resource) {
  return write_resource_items(
      logs, resource, [](const LogData& l) -> const Scope& { return l.scope; }, write_log);
}

// Metrics still go through the generated messages, so fill_metrics is the one place where their
// layout is defined.
std::string encode_metrics(const ResourceMetrics& metrics) {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest req;
  fill_metrics(metrics, req);
  return req.SerializeAsString();
}

}  // namespace harbell::otel

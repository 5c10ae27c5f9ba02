/*
 * Turns a group of raw transactions into histogram records, spans and log records. The group is
 * parsed into a tree and its links are walked depth first from the root; each transaction visited
 * is augmented, measured, traced and logged, as its options allow, before its links are followed.
 * The span context handed down decides parentage. A restart carries on the span of the transaction
 * it came from, so one span can cover several transactions and is ended by the last of them. Text
 * and attributes are moved out along the way, so a transaction is good for one pass.
 */
#include "otel/brumel/spans.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/format.h"
#include "base/log.h"

namespace harbell::otel::brumel {

HistogramMeter NewHistogramMeter(const std::shared_ptr<telemetry::Meter>& meter, const std::vector<double>& durations,
                                 const std::vector<double>& sizes, std::string_view filter) {
  auto filters = ParseMetricsFilter(filter);
  auto noop = telemetry::noop_meter();
  auto f = [&](const char* name, const char* desc) {
    // A filtered histogram comes from the no-op meter instead of being left null, so Update can
    // record into each one without a check.
    auto& m = KeepMetric(filters, name) ? meter : noop;
    return m->double_histogram(name, {desc, "s", durations});
  };
  auto i = [&](const char* name, const char* desc) {
    auto& m = KeepMetric(filters, name) ? meter : noop;
    return m->int64_histogram(name, {desc, "byte", sizes});
  };
  HistogramMeter h;
  h.backend_connection = f("brumel.backend.duration.connection", "Connection time to the backend");
  h.backend_request_bytes = i("brumel.backend.request.bytes", "Backend request bytes");
  h.backend_response_bytes = i("brumel.backend.response.bytes", "Backend response bytes");
  h.backend_total = f("brumel.backend.duration.total", "Total duration of processing a backend request");
  h.backend_ttfb = f("brumel.backend.duration.ttfb", "Time for the first response bytes to be received");
  h.client_request_bytes = i("brumel.client.request.bytes", "Client request bytes");
  h.client_response_bytes = i("brumel.client.response.bytes", "Client response bytes");
  h.client_total = f("brumel.client.duration.total", "Total duration of processing a client request");
  h.client_ttfb = f("brumel.client.duration.ttfb", "Time for the response to be sent");
  h.client_waitlist = f("brumel.client.duration.waitlist", "Time spent on the waitlist");
  return h;
}

// Byte histograms get two records per transaction, told apart by byte.type, while durations get
// one each. The scratch strings may hold the escaped text that the attributes view, so they must
// live until the last record call.
void HistogramMeter::Update(const AugmentedTransaction* at) const {
  if (!at) return;
  const Transaction& t = at->T;
  const Durations& d = at->D.Durations;
  // The attributes are borrowed for the calls: a fixed array, the route or
  // backend name escaped only when it needs it.
  std::array<telemetry::KeyValue, 5> kv;
  size_t n = 0;
  kv[n++] = {"handling", t.Handling};
  kv[n++] = {"http.response.status_code", t.Resp.Status};
  std::string route_scratch, name_scratch;
  if (!at->D.Route.empty()) kv[n++] = {"http.route", UTF8Value(at->D.Route, route_scratch)};
  bool client = t.Side == "client";
  if (!client && !t.Backend.Name.empty()) kv[n++] = {"backend.name", UTF8Value(t.Backend.Name, name_scratch)};
  telemetry::AttrView base(std::span<const telemetry::KeyValue>(kv.data(), n));
  // The copies are taken once the shared attributes are complete. Slot n, the first free one,
  // receives byte.type, hence the n + 1 in their views.
  auto hdr_kv = kv, body_kv = kv;
  hdr_kv[n] = {"byte.type", "header"};
  body_kv[n] = {"byte.type", "body"};
  telemetry::AttrView hdr(std::span<const telemetry::KeyValue>(hdr_kv.data(), n + 1));
  telemetry::AttrView body(std::span<const telemetry::KeyValue>(body_kv.data(), n + 1));
  if (client) {
    client_total->record(d.Total, base);
    client_ttfb->record(d.TTFB, base);
    client_waitlist->record(d.Waitlist, base);
    client_request_bytes->record(t.Req.HdrBytes, hdr);
    client_response_bytes->record(t.Resp.HdrBytes, hdr);
    client_request_bytes->record(t.Req.BodyBytes, body);
    client_response_bytes->record(t.Resp.BodyBytes, body);
    return;
  }
  backend_total->record(d.Total, base);
  backend_ttfb->record(d.TTFB, base);
  backend_connection->record(d.Connection, base);
  backend_request_bytes->record(t.Req.HdrBytes, hdr);
  backend_response_bytes->record(t.Resp.HdrBytes, hdr);
  backend_request_bytes->record(t.Req.BodyBytes, body);
  backend_response_bytes->record(t.Resp.BodyBytes, body);
}

namespace {

// Keys that describe how a request ended. They are held back at the start because a restarted span
// takes its outcome from a later transaction.
bool is_outcome_key(std::string_view k) {
  return k == "http.response.status_code" || k == "error.type" || k == "error.message";
}

struct Started {
  // The context that linked transactions should use as their parent. Without a span it is still
  // meaningful: either the incoming context or the one parsed from the transaction's parent
  // header.
  telemetry::SpanContext child;
  std::unique_ptr<telemetry::Span> span;
};

Started StartSpan(const telemetry::SpanContext& ctx_in, telemetry::Tracer& tracer, AugmentedTransaction* t) {
  Started out{ctx_in, nullptr};
  if (!t) {
    log::warn("received nil transaction");
    return out;
  }
  if (t->T.Timeline.empty()) {
    log::debug("transaction has empty timeline, skipping span creation", {{"transaction", t->T.ID}});
    return out;
  }
  auto start = ToTimestamp(t->T.Timeline.front().Timestamp);
  // An opt-in overrides an opt-out. Returning here leaves the child context equal to the incoming
  // one, so descendants attach to the nearest traced ancestor.
  if (t->D.TracingOptOut && !t->D.TracingOptIn) return out;
  telemetry::SpanContext ctx = ctx_in;
  // The parent header counts only when no valid context was handed down, so inside a tree the link
  // structure wins. A malformed header is logged and the span starts without that parent.
  if (!ctx.valid() && !t->D.ParentContext.empty()) {
    auto tp = ParseTraceparent(t->D.ParentContext);
    if (tp) {
      ctx = telemetry::SpanContext{tp->trace_id, tp->span_id, tp->flags, true};
      // Set before the later exits, so linked transactions keep the remote parent even if this one
      // gets no span.
      out.child = ctx;
    } else {
      log::warn("malformed otel-parent-context", {{"transaction", t->T.ID}, {"error", tp.error()}});
    }
  }
  telemetry::SpanKind kind;
  // The roles are seen from the proxy: it serves its clients and is itself a client of the
  // backends.
  if (t->T.Side == "client") {
    kind = telemetry::SpanKind::kServer;
  } else if (t->T.Side == "backend") {
    kind = telemetry::SpanKind::kClient;
  } else {
    log::warn("malformed side in transaction", {{"side", t->T.Side}, {"transaction", t->T.ID}});
    return out;
  }
  if (!t->D.TraceID.valid()) return out;
  telemetry::SpanStartOptions o;
  o.kind = kind;
  o.parent = ctx;
  // The IDs come from the augmentation rather than the tracer. process puts the same pair on the
  // log record when no span was started.
  o.trace_id = t->D.TraceID;
  o.span_id = t->D.SpanID;
  o.start_time = start;
  // The span's attributes are not read again once it has started; the
  // outcome keys are set when it ends.
  o.attributes = std::move(t->D.TraceAttributes);
  std::erase_if(o.attributes, [](const telemetry::Attribute& a) { return is_outcome_key(a.key); });
  out.span = tracer.start_span(t->D.SpanName, o);
  out.child = out.span->context();
  return out;
}

// For a restart chain f is the last transaction, while the name and starting attributes came from
// the first. If a 503 is restarted and the second try gives 200 without an error message, the span
// ends with 200 and no error status.
void FinalizeSpan(telemetry::Span& span, const AugmentedTransaction& f) {
  std::string err = f.T.ErrorMessage();
  if (!err.empty() || f.T.Resp.Status >= 500) span.set_status(telemetry::StatusCode::kError, err);
  // A status of 0 means none was recorded, so the attribute is left out.
  if (f.T.Resp.Status != 0) span.set_attribute("http.response.status_code", f.T.Resp.Status);
  if (!err.empty()) {
    span.set_attribute("error.type", "_OTHER");
    auto m = UTF8Attribute("error.message", err);
    span.set_attribute("error.message", std::get<std::string>(m.value));
  }
  // A span is not started from an empty timeline, but a restarted transaction that inherits one
  // may have none; the span then ends without an explicit time.
  if (f.T.Timeline.empty())
    span.end();
  else
    span.end(ToTimestamp(f.T.Timeline.back().Timestamp));
}

// The record takes the transaction's text and log attributes: nothing reads
// them once its log record is out.
void emit_log(const telemetry::SpanContext& log_ctx, telemetry::Logger& logger, AugmentedTransaction& t) {
  telemetry::LogRecord r;
  r.body = std::move(t.Raw);
  r.severity = static_cast<telemetry::Severity>(t.D.Severity);
  r.attributes = std::move(t.D.LogAttributes);
  r.timestamp = t.D.Timestamp;
  // Without a valid context the trace fields stay unset and the record stands uncorrelated.
  if (log_ctx.valid()) {
    r.trace_id = log_ctx.trace_id;
    r.span_id = log_ctx.span_id;
    r.trace_flags = log_ctx.trace_flags;
  }
  logger.emit(std::move(r));
}

void process(const telemetry::SpanContext& ctx, const Emitters& e, AugmentedTransaction* t, const std::string& reason,
             telemetry::Span* chain, int depth, Visited& seen) {
  if (!t) return;
  // A link graph with cycles or endless chains is cut here rather than
  // followed until the stack runs out.
  if (depth > kMaxLinkDepth || !seen.insert(t)) return;
  // Everything below reads D, so this comes first. It uses ResendCount, which must already have
  // been filled in for the tree.
  t->D = AugmentTransaction(t->T, t->ResendCount, e.traces_opt_ins, e.logs_opt_ins);
  // Recorded before any tracing decision, so transactions opted out of tracing are still measured.
  // The histograms may be null; the tracer and logger have no such check.
  if (e.histograms) e.histograms->Update(t);

  telemetry::SpanContext child = ctx;
  std::unique_ptr<telemetry::Span> own;
  telemetry::Span* span = nullptr;
  // A restart starts no span of its own, even if the chain has none to give. Its child context
  // stays the incoming one, which for a client transaction is that of the span being continued.
  if (reason == "restart") {
    span = chain;
  } else {
    auto started = StartSpan(ctx, *e.tracer, t);
    child = started.child;
    own = std::move(started.span);
    span = own.get();
  }
  // The log record is tied to the live span if there is one, else to the IDs the augmentation
  // chose, so it can still be correlated by trace.
  telemetry::SpanContext log_ctx;
  if (span) {
    log_ctx = span->context();
  } else if (t->D.TraceID.valid()) {
    log_ctx = telemetry::SpanContext{t->D.TraceID, t->D.SpanID, t->D.TraceFlags, true};
  }
  if (span) {
    const auto& known = KnownTimestamps();
    // Lookup keys join side and label, such as client_Process, or client_PipeProcess when the
    // request was piped. The prefix is kept and only the tail is rewritten per entry. An unknown
    // key falls back to the bare label as the event name.
    std::string key = t->T.Side + "_";
    size_t side_len = key.size();
    for (const auto& entry : t->T.Timeline) {
      std::string_view label = entry.Name == "Process" && t->T.Handling == "pipe" ? std::string_view("PipeProcess")
                                                                                   : std::string_view(entry.Name);
      key.resize(side_len);
      key.append(label);
      auto it = known.find(key);
      span->add_event(it != known.end() ? std::string_view(it->second) : label, ToTimestamp(entry.Timestamp));
    }
    for (const auto& ev : t->D.LogEvents) span->add_event(ev.Message, ToTimestamp(ev.Timestamp));
  }
  if (t->D.ShouldLog) emit_log(log_ctx, *e.logger, *t);
  bool restarted = false;
  for (auto& l : t->T.Links) {
    // Only a link that will be followed counts, so a restart whose target
    // was cut (already seen, or too deep) does not leave the span open.
    if (!l.Transaction || seen.contains(l.Transaction) || depth + 1 > kMaxLinkDepth) continue;
    if (l.Reason == "restart") restarted = true;
    // Links of a client transaction become children of its span, while those of a backend
    // transaction get the same parent as it has. The span pointer matters only to a restart, and
    // it stays valid because own lives in this frame until the recursion returns.
    process(t->T.Side == "client" ? child : ctx, e, l.Transaction, l.Reason, span, depth + 1, seen);
  }
  // A restarted span is ended by the last transaction of its chain; a span
  // that came from the chain but was not restarted further ends here too.
  if (span && !restarted) FinalizeSpan(*span, *t);
}

}  // namespace

// Each call starts with an empty visited set and depth 0, so cycles are cut within one call but
// not remembered between calls.
void ProcessTransactionNode(const telemetry::SpanContext& ctx, const Emitters& e, AugmentedTransaction* t,
                            const std::string& reason, telemetry::Span* chain) {
  Visited seen;
  process(ctx, e, t, reason, chain, 0, seen);
}

namespace {

Status process_tree(const Emitters& e, Result<TransactionTree> tree) {
  if (!tree) return fail(tree.error());
  // This must precede the walk, because each transaction's augmentation takes its resend count as
  // input.
  CalculateResendCounts(*tree->front());
  ProcessTransactionNode({}, e, tree->front().get(), "", nullptr);
  return ok();
}

}  // namespace

Status ProcessGroup(const Emitters& e, const std::vector<std::string>& raws) {
  return process_tree(e, NewTransactionTree(raws));
}

// Hands the strings over to the tree, for callers that no longer need them.
Status ProcessGroup(const Emitters& e, std::vector<std::string>&& raws) {
  return process_tree(e, NewTransactionTree(std::move(raws)));
}

}  // namespace harbell::otel::brumel

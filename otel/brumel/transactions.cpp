#include "otel/brumel/transactions.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "base/format.h"
#include "base/log.h"

namespace harbell::otel::brumel {
namespace {

using json = nlohmann::json;

template <class T>
void get_to(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

void get_int(const json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_number_integer() && !it->is_number_unsigned())
    throw std::runtime_error(fmt::format("json: cannot unmarshal {} into field {} of type int", it->type_name(), key));
  out = it->get<int64_t>();
}

void headers(const json& j, std::map<std::string, std::string>& out) {
  auto it = j.find("headers");
  if (it == j.end() || it->is_null()) return;
  for (auto& [k, v] : it->items()) out[k] = v.get<std::string>();
}

Transaction decode(const json& j) {
  if (!j.is_object()) throw std::runtime_error("json: cannot unmarshal " + std::string(j.type_name()) + " into a transaction");
  Transaction t;
  get_to(j, "side", t.Side);
  get_to(j, "handling", t.Handling);
  if (auto r = j.find("req"); r != j.end() && !r->is_null()) {
    headers(*r, t.Req.Headers);
    get_to(*r, "method", t.Req.Method);
    get_to(*r, "url", t.Req.URL);
    get_to(*r, "proto", t.Req.Proto);
    get_int(*r, "bodyBytes", t.Req.BodyBytes);
    get_int(*r, "hdrBytes", t.Req.HdrBytes);
  }
  if (auto r = j.find("resp"); r != j.end() && !r->is_null()) {
    headers(*r, t.Resp.Headers);
    get_to(*r, "proto", t.Resp.Proto);
    get_to(*r, "reason", t.Resp.Reason);
    get_int(*r, "status", t.Resp.Status);
    get_int(*r, "bodyBytes", t.Resp.BodyBytes);
    get_int(*r, "hdrBytes", t.Resp.HdrBytes);
  }
  if (auto tl = j.find("timeline"); tl != j.end() && !tl->is_null()) {
    for (const auto& e : *tl) {
      TimelineEntry te;
      get_to(e, "name", te.Name);
      get_to(e, "timestamp", te.Timestamp);
      t.Timeline.push_back(std::move(te));
    }
  }
  get_to(j, "id", t.ID);
  get_to(j, "bcl", t.Bcl);
  if (auto c = j.find("client"); c != j.end() && !c->is_null()) {
    get_to(*c, "rAddr", t.Client.RAddr);
    get_int(*c, "rPort", t.Client.RPort);
    get_to(*c, "sock", t.Client.Sock);
  }
  if (auto b = j.find("backend"); b != j.end() && !b->is_null()) {
    get_to(*b, "rAddr", t.Backend.RAddr);
    get_int(*b, "rPort", t.Backend.RPort);
    get_to(*b, "name", t.Backend.Name);
    get_to(*b, "connReused", t.Backend.ConnReused);
  }
  if (auto l = j.find("links"); l != j.end() && !l->is_null()) {
    for (const auto& e : *l) {
      Link lk;
      get_to(e, "type", lk.Type);
      get_to(e, "id", lk.ID);
      get_to(e, "reason", lk.Reason);
      t.Links.push_back(std::move(lk));
    }
  }
  get_to(j, "logs", t.Logs);
  get_to(j, "errors", t.Errors);
  return t;
}

}  // namespace

std::string Transaction::ErrorMessage() const { return join(Errors, "; "); }

Result<TransactionTree> NewTransactionTree(const std::vector<std::string>& raws) {
  if (raws.empty()) return fail(Error("cannot build transaction tree from empty transaction slice"));
  TransactionTree tree;
  std::map<std::string, AugmentedTransaction*> by_id;
  for (size_t i = 0; i < raws.size(); ++i) {
    auto at = std::make_unique<AugmentedTransaction>();
    try {
      at->T = decode(json::parse(raws[i]));
    } catch (const std::exception& e) {
      return fail(wrapf(Error(e.what()), "decoding transaction at index {}", i));
    }
    at->Raw = raws[i];
    if (at->T.ID.empty()) return fail(errorf("transaction at index {} has empty ID", i));
    by_id[at->T.ID] = at.get();
    tree.push_back(std::move(at));
  }
  for (auto& at : tree)
    for (auto& l : at->T.Links) {
      auto it = by_id.find(l.ID);
      l.Transaction = it == by_id.end() ? nullptr : it->second;
    }
  return tree;
}

namespace {

void resend(AugmentedTransaction& t, int depth, std::set<const AugmentedTransaction*>& seen) {
  if (depth >= kMaxLinkDepth || !seen.insert(&t).second) return;
  for (auto& l : t.T.Links) {
    if (!l.Transaction) continue;
    if (l.Reason == "retry") l.Transaction->ResendCount = t.ResendCount + 1;
    resend(*l.Transaction, depth + 1, seen);
  }
}

}  // namespace

void CalculateResendCounts(AugmentedTransaction& root) {
  std::set<const AugmentedTransaction*> seen;
  resend(root, 0, seen);
}

SeverityResult TransactionSeverity(int64_t status, const std::string& errors, const std::string& override_text) {
  static const std::vector<std::string> kNames = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
  if (!override_text.empty()) {
    std::string o = to_upper(trim(override_text));
    for (size_t i = 0; i < kNames.size(); ++i)
      for (int k = 1; k <= 4; ++k)
        if (o == kNames[i] + (k == 1 ? "" : std::to_string(k))) return {static_cast<int>(i * 4 + k), ""};
  }
  int sev = (!errors.empty() || status >= 500) ? 17 : status < 400 ? 9 : 13;
  return {sev, override_text};
}

Durations CalculateDurations(const std::vector<TimelineEntry>& timeline) {
  double start = 0, beresp = 0, process = 0, connected = 0, waiting = 0, last = 0, before_wait = 0;
  for (const auto& e : timeline) {
    if (e.Name == "Start") start = e.Timestamp;
    else if (e.Name == "Beresp") beresp = e.Timestamp;
    else if (e.Name == "Process") process = e.Timestamp;
    else if (e.Name == "Connected") connected = e.Timestamp;
    else if (e.Name == "Waitinglist") waiting = e.Timestamp;
    last = e.Timestamp;
    if (waiting == 0) before_wait = e.Timestamp;
  }
  Durations d;
  if (start > 0 && process > 0 && process >= start) d.TTFB = process - start;
  if (start > 0 && beresp > 0 && beresp >= start) d.TTFB = beresp - start;
  if (start > 0 && last > 0 && last >= start) d.Total = last - start;
  if (before_wait > 0 && waiting > 0 && waiting >= before_wait) d.Waitlist = waiting - before_wait;
  if (start > 0 && connected > 0 && connected >= start) d.Connection = connected - start;
  return d;
}

Result<Traceparent> ParseTraceparent(std::string_view text) {
  // ^00-([0-9a-f]{32})-([0-9a-f]{16})-([0-9a-f]{2})$, checked by hand: it
  // runs for every transaction.
  auto lower_hex = [](std::string_view s) {
    for (char c : s)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
  };
  bool good = text.size() == 55 && text.substr(0, 3) == "00-" && text[35] == '-' && text[52] == '-' &&
              lower_hex(text.substr(3, 32)) && lower_hex(text.substr(36, 16)) && lower_hex(text.substr(53, 2));
  if (!good) return fail(errorf("unrecognized/malformed traceparent id: {}", text));
  Traceparent tp;
  tp.trace_id = *telemetry::TraceId::from_hex(text.substr(3, 32));
  tp.span_id = *telemetry::SpanId::from_hex(text.substr(36, 16));
  tp.flags = static_cast<uint8_t>(std::stoi(std::string(text.substr(53, 2)), nullptr, 16));
  return tp;
}

namespace {

// Decodes one code point at i; -1 for an invalid byte (consumes 1).
int32_t decode_utf8(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return -1;
  }
  if (n == 1) {
    ++i;
    return c;
  }
  uint32_t cp = c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) {
      ++i;
      return -1;
    }
    cp = cp << 6 | (cc & 0x3f);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return -1;
  }
  i += n;
  return static_cast<int32_t>(cp);
}

bool printable(int32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp >= 0x80 && cp < 0xa0) return false;
  if (cp == 0xad || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) return false;
  if (cp >= 0xe000 && cp <= 0xf8ff) return false;  // private use
  if (cp == 0xfffe || cp == 0xffff) return false;
  return true;
}

}  // namespace

telemetry::Attribute UTF8Attribute(std::string key, std::string_view value) {
  bool needs = false;
  for (size_t i = 0; i < value.size() && !needs;) {
    int32_t cp = decode_utf8(value, i);
    if (cp < 0 || cp == '"' || cp == '\\' || cp == 0xfffd || !printable(cp)) needs = true;
  }
  if (!needs) return telemetry::Attribute(std::move(key), std::string(value));
  std::string out;
  for (size_t i = 0; i < value.size();) {
    size_t at = i;
    int32_t cp = decode_utf8(value, i);
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(value[at]));
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(cp) && cp != 0xfffd) {
      out.append(value.substr(at, i - at));
    } else if (cp < 0x80) {
      out += fmt::format("\\x{:02x}", cp);
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
  }
  return telemetry::Attribute(std::move(key), out);
}

telemetry::Timestamp ToTimestamp(double seconds) {
  // The engine's log is outside input: converting a number past the clock's
  // 64-bit nanoseconds (about 9.22e9 seconds) to an integer is undefined.
  constexpr double kLimit = 9e9;
  seconds = std::isnan(seconds) ? 0 : std::clamp(seconds, -kLimit, kLimit);
  double whole = std::trunc(seconds);
  auto ns = static_cast<int64_t>((seconds - whole) * 1e9);
  return telemetry::Timestamp{} + std::chrono::seconds(static_cast<int64_t>(whole)) +
         std::chrono::duration_cast<telemetry::Timestamp::duration>(std::chrono::nanoseconds(ns));
}

const std::map<std::string, std::string, std::less<>>& KnownTimestamps() {
  static const std::map<std::string, std::string, std::less<>> k = {
      {"backend_Bereq", "backend request sent"},
      {"backend_Beresp", "backend response headers received"},
      {"backend_BerespBody", "backend response body received"},
      {"backend_Connected", "backend connection established or recycled"},
      {"backend_Error", "backend request failed"},
      {"backend_Fetch", "came off bcl_backend_fetch ready to send the backend request"},
      {"backend_Process", "processing finished, ready to fetch the response body"},
      {"backend_Retry", "backend request is being retried"},
      {"backend_Start", "backend fetch processing started"},
      {"client_Fetch", "fetch processing finished (completely fetched or ready for streaming)"},
      {"client_PipeSess", "pipe session has finished"},
      {"client_Pipe", "pipe to the backend opened, request forwarded"},
      {"client_Process", "processing finished, ready to deliver the client response"},
      {"client_PipeProcess", "processing finished, ready to begin the pipe delivery"},
      {"client_Req", "request headers received"},
      {"client_ReqBody", "request body processed (discarded, cached or passed to the backend)"},
      {"client_Reset", "client closed its connection, reset its stream or caused a stream error"},
      {"client_Resp", "client response sent"},
      {"client_Restart", "client request is being restarted"},
      {"client_Start", "request started (first byte received or restart)"},
      {"client_Waitinglist", "came off waitinglist"},
  };
  return k;
}

namespace {

struct Uri {
  std::string scheme, path, query;
};

bool parse_uri(std::string_view u, Uri& out) {
  for (char c : u)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  std::string_view rest = u;
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto colon = rest.find(':');
  auto first_sep = rest.find_first_of("/?");
  if (colon != std::string_view::npos && (first_sep == std::string_view::npos || colon < first_sep) && colon > 0) {
    std::string_view s = rest.substr(0, colon);
    bool ok = std::isalpha(static_cast<unsigned char>(s[0]));
    for (char c : s) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    if (!ok) return false;  // a colon in the first path segment
    out.scheme = to_lower(s);
    rest = rest.substr(colon + 1);
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (starts_with(rest, "//")) {
    auto slash = rest.find('/', 2);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(rest[i + 2])))
      return false;
    path += static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  out.path = path;
  return true;
}

void set_or_append(telemetry::Attributes& attrs, const std::string& key, const std::string& value) {
  for (auto& a : attrs)
    if (a.key == key) {
      a = UTF8Attribute(key, value);
      return;
    }
  attrs.push_back(UTF8Attribute(key, value));
}

}  // namespace

Derived AugmentTransaction(const Transaction& t, int64_t resend_count, bool trace_opt_ins, bool log_opt_ins) {
  Derived d;
  std::string severity_override, context_text;
  std::vector<std::pair<std::string, std::string>> overrides;
  for (const std::string& line : t.Logs) {
    auto rest = [&](std::string_view prefix) { return line.substr(prefix.size()); };
    if (line == "otel-logging: false") {
      d.ShouldLog = false;
    } else if (line == "otel-tracing: false") {
      d.TracingOptOut = true;
    } else if (line == "otel-tracing: true") {
      d.TracingOptIn = true;
    } else if (starts_with(line, "otel-severity: ") && severity_override.empty()) {
      severity_override = rest("otel-severity: ");
    } else if (starts_with(line, "otel-context: ") && context_text.empty()) {
      context_text = rest("otel-context: ");
    } else if (starts_with(line, "otel-parent-context: ") && d.ParentContext.empty()) {
      d.ParentContext = rest("otel-parent-context: ");
    } else if (starts_with(line, "otel-route: ") && d.Route.empty()) {
      d.Route = rest("otel-route: ");
    } else if (starts_with(line, "otel-attribute")) {
      auto sp = line.find(' ');
      if (sp == std::string::npos) continue;
      std::string second = line.substr(sp + 1);
      auto eq = second.find('=');
      if (eq == std::string::npos) {
        log::warn("malformed otel-attribute log", {{"log", line}, {"transaction", t.ID}});
        continue;
      }
      overrides.emplace_back(second.substr(0, eq), second.substr(eq + 1));
    } else if (starts_with(line, "otel-log")) {
      auto a = line.find(' ');
      if (a == std::string::npos) continue;
      auto b = line.find(' ', a + 1);
      if (b == std::string::npos) continue;
      std::string num(trim(std::string_view(line).substr(a + 1, b - a - 1)));
      char* end = nullptr;
      double v = std::strtod(num.c_str(), &end);
      if (num.empty() || *end != '\0') continue;
      d.LogEvents.push_back({v, line.substr(b + 1)});
    }
  }
  std::string errors = t.ErrorMessage();
  auto sev = TransactionSeverity(t.Resp.Status, errors, severity_override);
  d.Severity = sev.severity;
  if (!sev.unrecognised.empty())
    log::warn("unknown otel-severity value", {{"value", sev.unrecognised}, {"transaction", t.ID}});
  if (!context_text.empty()) {
    auto tp = ParseTraceparent(context_text);
    if (tp) {
      d.TraceID = tp->trace_id;
      d.SpanID = tp->span_id;
      d.TraceFlags = tp->flags;
    } else {
      log::warn("failed to parse traceparent", {{"transaction", t.ID}, {"error", tp.error()}});
    }
  }
  if (!t.Timeline.empty()) d.Timestamp = ToTimestamp(t.Timeline.front().Timestamp);
  d.Durations = CalculateDurations(t.Timeline);

  telemetry::Attributes on;
  std::string route_key;
  if (t.Side == "client") {
    on.push_back(UTF8Attribute("client.address", t.Client.RAddr));
    on.emplace_back("client.port", t.Client.RPort);
    route_key = "http.route";
  } else if (t.Side == "backend") {
    on.push_back(UTF8Attribute("brumel.backend.name", t.Backend.Name));
    on.push_back(UTF8Attribute("network.peer.address", t.Backend.RAddr));
    on.emplace_back("network.peer.port", t.Backend.RPort);
    if (resend_count >= 1) on.emplace_back("http.request.resend_count", resend_count);
    route_key = "url.template";
  } else {
    log::warn("malformed side in transaction", {{"side", t.Side}, {"transaction", t.ID}});
    return d;
  }
  if (!d.Route.empty()) {
    on.push_back(UTF8Attribute(route_key, d.Route));
    d.SpanName = t.Req.Method + " " + d.Route;
  } else {
    d.SpanName = t.Req.Method;
  }
  static const std::set<std::string> kKnown = {"GET", "HEAD", "PATCH", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE"};
  std::string upper = to_upper(t.Req.Method);
  std::string method = kKnown.count(upper) ? upper : "_OTHER";
  on.push_back(UTF8Attribute("http.request.method", method));
  on.push_back(UTF8Attribute("brumel.handling", t.Handling));
  on.push_back(UTF8Attribute("brumel.side", t.Side));
  std::string analyse = t.Req.URL;
  if (auto h = t.Req.Headers.find("host"); h != t.Req.Headers.end() && !h->second.empty()) {
    analyse = "http://" + h->second + t.Req.URL;
    on.push_back(UTF8Attribute("url.full", analyse));
  }
  Uri uri;
  if (parse_uri(analyse, uri)) {
    on.push_back(UTF8Attribute("url.path", uri.path));
    on.push_back(UTF8Attribute("url.query", uri.query));
    on.push_back(UTF8Attribute("url.scheme", uri.scheme));
  }
  if (t.Resp.Status != 0) on.emplace_back("http.response.status_code", t.Resp.Status);
  if (!errors.empty()) {
    on.push_back(UTF8Attribute("error.type", "_OTHER"));
    on.push_back(UTF8Attribute("error.message", errors));
  }
  for (const auto& [k, v] : overrides) set_or_append(on, k, v);

  telemetry::Attributes opt;
  opt.push_back(UTF8Attribute("brumel.id", t.ID));
  opt.push_back(UTF8Attribute("url.original", t.Req.URL));
  auto ua = t.Req.Headers.find("user-agent");
  opt.push_back(UTF8Attribute("user_agent.original", ua == t.Req.Headers.end() ? "" : ua->second));
  opt.emplace_back("http.request.size", t.Req.BodyBytes + t.Req.HdrBytes);
  opt.emplace_back("http.request.body.size", t.Req.BodyBytes);
  opt.emplace_back("http.response.size", t.Resp.BodyBytes + t.Resp.HdrBytes);
  opt.emplace_back("http.response.body.size", t.Resp.BodyBytes);
  if (t.Req.Method != method) opt.push_back(UTF8Attribute("http.request.method_original", t.Req.Method));
  if (!t.Bcl.empty()) opt.push_back(UTF8Attribute("brumel.bcl", t.Bcl));
  for (const auto& [k, v] : t.Req.Headers) opt.push_back(UTF8Attribute("http.request.header." + k, v));
  for (const auto& [k, v] : t.Resp.Headers) opt.push_back(UTF8Attribute("http.response.header." + k, v));

  d.TraceAttributes = on;
  if (trace_opt_ins) d.TraceAttributes.insert(d.TraceAttributes.end(), opt.begin(), opt.end());
  d.LogAttributes = on;
  if (log_opt_ins) d.LogAttributes.insert(d.LogAttributes.end(), opt.begin(), opt.end());
  return d;
}

}  // namespace harbell::otel::brumel

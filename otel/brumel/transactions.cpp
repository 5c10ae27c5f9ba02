/*
 * Decodes JSON transaction texts into records, links them by id, and derives severity, durations,
 * trace context and attributes from each record. NewTransactionTree must run first: it owns the
 * records and turns link ids into plain pointers between them, valid only while the tree lives.
 * CalculateResendCounts then follows those pointers from the root, and its counts are what
 * AugmentTransaction takes as resend_count. A text that cannot be decoded fails the whole group,
 * whereas a malformed log line inside a transaction is skipped and costs only that line. Text
 * bound for attributes passes through UTF8Attribute, which escapes what is not printable UTF-8.
 */
#include "otel/brumel/transactions.h"

#include <algorithm>
#include <cmath>
#include <regex>
#include <simdjson.h>
#include <set>
#include <type_traits>
#include <unordered_map>

#include "base/format.h"
#include "base/log.h"

namespace harbell::otel::brumel {
namespace {

// A transaction is read straight from simdjson's DOM into its record: the
// pipeline decodes every transaction the engine logs, and building a
// general JSON tree first (a node and a map per object) cost more than the
// rest of the pipeline together. Absent and null members leave the field as
// it is; a member of the wrong type fails the whole transaction.
using simdjson::dom::element;
using simdjson::dom::element_type;

// nlohmann's names for JSON types, which the messages have always used.
std::string_view type_name(const element& e) {
  switch (e.type()) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "boolean";
    case element_type::NULL_VALUE: return "null";
    default: return "number";
  }
}

// Throws instead of returning an error, so the getters and decode need no error path of their own.
// new_tree catches it and adds the index of the transaction.
[[noreturn]] void wrong_type(const element& e, std::string_view key, std::string_view want) {
  throw std::runtime_error(fmt::format("json: cannot unmarshal {} into field {} of type {}", type_name(e), key, want));
}

// The member key of an object, unless it is absent or null.
bool member(const element& obj, std::string_view key, element& out) {
  // An obj that is not an object counts as having no members, so callers that care about its type
  // check it first.
  simdjson::dom::object o;
  if (obj.get(o) != simdjson::SUCCESS || o.at_key(key).get(out) != simdjson::SUCCESS) return false;
  return !out.is_null();
}

void get_string(const element& obj, std::string_view key, std::string& out) {
  element v;
  if (!member(obj, key, v)) return;
  std::string_view sv;
  if (v.get(sv) != simdjson::SUCCESS) wrong_type(v, key, "string");
  // Copied because sv points into the parser's buffers, which the next parse on this thread
  // overwrites.
  out.assign(sv);
}

void get_int(const element& obj, std::string_view key, int64_t& out) {
  element v;
  if (!member(obj, key, v)) return;
  int64_t i = 0;
  uint64_t u = 0;
  // Signed is tried first; the unsigned read only catches 2^63 and above, which turn negative in
  // the cast. A number written with a fraction, such as 1.0, matches neither and is an error.
  if (v.get(i) == simdjson::SUCCESS) {
    out = i;
  } else if (v.get(u) == simdjson::SUCCESS) {
    out = static_cast<int64_t>(u);
  } else {
    wrong_type(v, key, "int");
  }
}

void get_double(const element& obj, std::string_view key, double& out) {
  element v;
  if (!member(obj, key, v)) return;
  // Any number, integers included.
  if (v.get(out) != simdjson::SUCCESS) wrong_type(v, key, "float64");
}

void get_bool(const element& obj, std::string_view key, bool& out) {
  element v;
  if (!member(obj, key, v)) return;
  if (v.get(out) != simdjson::SUCCESS) wrong_type(v, key, "bool");
}

void get_strings(const element& obj, std::string_view key, std::vector<std::string>& out) {
  element v;
  if (!member(obj, key, v)) return;
  simdjson::dom::array items;
  if (v.get(items) != simdjson::SUCCESS) wrong_type(v, key, "[]string");
  // Replaces the old contents, unlike each_object, which appends. The clear waits for the type
  // check, so a null or absent member leaves the list alone.
  out.clear();
  out.reserve(items.size());
  for (element e : items) {
    std::string_view sv;
    if (e.get(sv) != simdjson::SUCCESS) wrong_type(e, key, "string");
    out.emplace_back(sv);
  }
}

// An object member that must be an object when present.
bool get_object(const element& obj, std::string_view key, element& out) {
  if (!member(obj, key, out)) return false;
  if (!out.is_object()) wrong_type(out, key, "object");
  return true;
}

// An array member whose items must be objects, each decoded by f into an
// item of out.
template <class Item, class F>
void each_object(const element& obj, std::string_view key, std::vector<Item>& out, F&& f) {
  element v;
  if (!member(obj, key, v)) return;
  simdjson::dom::array items;
  if (v.get(items) != simdjson::SUCCESS) wrong_type(v, key, "array");
  // out is used here only to reserve room; the callback f does the appending itself.
  out.reserve(out.size() + items.size());
  for (element e : items) {
    if (!e.is_object()) wrong_type(e, key, "object");
    f(e);
  }
}

void headers(const element& obj, std::map<std::string, std::string>& out) {
  element h;
  if (!get_object(obj, "headers", h)) return;
  simdjson::dom::object fields;
  if (h.get(fields) != simdjson::SUCCESS) return;
  for (auto field : fields) {
    std::string_view sv;
    // A null header value fails here, although a null member elsewhere counts as absent. Names
    // keep their case, and AugmentTransaction looks up "host" and "user-agent" in lower case.
    if (field.value.get(sv) != simdjson::SUCCESS) wrong_type(field.value, "headers", "string");
    // A repeated name keeps its last value, as a map decoded whole would.
    out[std::string(field.key)] = std::string(sv);
  }
}

// The result owns copies of all its strings, so it outlives the parsed document. An empty object
// decodes without error; it is new_tree that insists on an id.
Transaction decode(const element& j) {
  if (!j.is_object()) throw std::runtime_error(fmt::format("json: cannot unmarshal {} into a transaction", type_name(j)));
  Transaction t;
  get_string(j, "side", t.Side);
  get_string(j, "handling", t.Handling);
  if (element r; get_object(j, "req", r)) {
    headers(r, t.Req.Headers);
    get_string(r, "method", t.Req.Method);
    get_string(r, "url", t.Req.URL);
    get_string(r, "proto", t.Req.Proto);
    get_int(r, "bodyBytes", t.Req.BodyBytes);
    get_int(r, "hdrBytes", t.Req.HdrBytes);
  }
  if (element r; get_object(j, "resp", r)) {
    headers(r, t.Resp.Headers);
    get_string(r, "proto", t.Resp.Proto);
    get_string(r, "reason", t.Resp.Reason);
    get_int(r, "status", t.Resp.Status);
    get_int(r, "bodyBytes", t.Resp.BodyBytes);
    get_int(r, "hdrBytes", t.Resp.HdrBytes);
  }
  each_object(j, "timeline", t.Timeline, [&](const element& e) {
    TimelineEntry te;
    get_string(e, "name", te.Name);
    get_double(e, "timestamp", te.Timestamp);
    t.Timeline.push_back(std::move(te));
  });
  get_string(j, "id", t.ID);
  get_string(j, "bcl", t.Bcl);
  if (element c; get_object(j, "client", c)) {
    get_string(c, "rAddr", t.Client.RAddr);
    get_int(c, "rPort", t.Client.RPort);
    get_string(c, "sock", t.Client.Sock);
  }
  if (element b; get_object(j, "backend", b)) {
    get_string(b, "rAddr", t.Backend.RAddr);
    get_int(b, "rPort", t.Backend.RPort);
    get_string(b, "name", t.Backend.Name);
    get_bool(b, "connReused", t.Backend.ConnReused);
  }
  each_object(j, "links", t.Links, [&](const element& e) {
    Link lk;
    get_string(e, "type", lk.Type);
    get_string(e, "id", lk.ID);
    get_string(e, "reason", lk.Reason);
    t.Links.push_back(std::move(lk));
  });
  get_strings(j, "logs", t.Logs);
  get_strings(j, "errors", t.Errors);
  return t;
}

}  // namespace

// No errors give an empty string, which TransactionSeverity and AugmentTransaction read as "did
// not fail".
std::string Transaction::ErrorMessage() const { return join(Errors, "; "); }

namespace {

// Raws deduces to a const reference for the copying overload and to a plain vector for the moving
// one, which is what the constexpr test below tells apart. The first bad text ends the build and
// no partial tree is returned; in the moving case the earlier texts are gone from raws by then.
template <class Raws>
Result<TransactionTree> new_tree(Raws&& raws) {
  if (raws.empty()) return fail(Error("cannot build transaction tree from empty transaction slice"));
  TransactionTree tree;
  tree.reserve(raws.size());
  // One parser per thread keeps its buffers from one group to the next.
  thread_local simdjson::dom::parser parser;
  for (size_t i = 0; i < raws.size(); ++i) {
    auto at = std::make_unique<AugmentedTransaction>();
    element doc;
    if (auto err = parser.parse(raws[i]).get(doc); err != simdjson::SUCCESS) {
      return fail(wrapf(errorf("json: {}", simdjson::error_message(err)), "decoding transaction at index {}", i));
    }
    try {
      at->T = decode(doc);
    } catch (const std::exception& e) {
      return fail(wrapf(Error(e.what()), "decoding transaction at index {}", i));
    }
    // The text is taken only after parsing and decoding, since the parser reads raws[i] and a
    // moved string would be empty.
    if constexpr (std::is_rvalue_reference_v<Raws&&>)
      at->Raw = std::move(raws[i]);
    else
      at->Raw = raws[i];
    // As no record has an empty id, a link without an id can never match one.
    if (at->T.ID.empty()) return fail(errorf("transaction at index {} has empty ID", i));
    tree.push_back(std::move(at));
  }
  // A repeated id names its last transaction. A group holds a handful, so
  // the ids are searched in order; a large one gets an index.
  std::unordered_map<std::string_view, AugmentedTransaction*> by_id;
  // The keys are views of the ids inside the records, so the ids must not change while the index
  // is in use. find tests the same limit of 16; if the two differed, it could search an index that
  // was never filled.
  if (tree.size() > 16)
    for (auto& at : tree) by_id[at->T.ID] = at.get();
  auto find = [&](std::string_view id) -> AugmentedTransaction* {
    if (tree.size() > 16) {
      auto it = by_id.find(id);
      return it == by_id.end() ? nullptr : it->second;
    }
    // Backwards, so that the last of several equal ids wins as it does in the index: with ids a,
    // b, a, a link to a gets the third record.
    for (size_t i = tree.size(); i-- > 0;)
      if (tree[i]->T.ID == id) return tree[i].get();
    return nullptr;
  };
  // Runs once the tree is complete, because a link may name a later transaction. An id outside the
  // group leaves a null pointer, and links can form a cycle, so whoever follows them needs both a
  // null check and a record of visits.
  for (auto& at : tree)
    for (auto& l : at->T.Links) l.Transaction = find(l.ID);
  return tree;
}

}  // namespace

Result<TransactionTree> NewTransactionTree(const std::vector<std::string>& raws) { return new_tree(raws); }
Result<TransactionTree> NewTransactionTree(std::vector<std::string>&& raws) { return new_tree(std::move(raws)); }

namespace {

// Depth-first walk that goes through the links of each transaction once, which ends cycles. Depth
// is tested before the insert, so a transaction met at the limit is not marked and a shorter path
// can still go through it.
void resend(AugmentedTransaction& t, int depth, Visited& seen) {
  if (depth >= kMaxLinkDepth || !seen.insert(&t)) return;
  for (auto& l : t.T.Links) {
    if (!l.Transaction) continue;
    // Set before the recursion, which reads it for the next step: a root at 0 gives its retry 1
    // and that one's retry 2. Links with another reason leave the target's count as it is.
    if (l.Reason == "retry") l.Transaction->ResendCount = t.ResendCount + 1;
    resend(*l.Transaction, depth + 1, seen);
  }
}

}  // namespace

void CalculateResendCounts(AugmentedTransaction& root) {
  Visited seen;
  resend(root, 0, seen);
}

// Severity numbers run from 1 to 24, four to a name. An override that matches no name is handed
// back in the result for the caller to report, and the severity then comes from the errors and
// status as if there were none.
SeverityResult TransactionSeverity(int64_t status, const std::string& errors, const std::string& override_text) {
  static const std::vector<std::string> kNames = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
  if (!override_text.empty()) {
    std::string o = to_upper(trim(override_text));
    // "warn2" is upper-cased to WARN2 and gives 3 * 4 + 2 = 14. The first level of a name has no
    // digit, so WARN is 13 and WARN1 is not recognised.
    for (size_t i = 0; i < kNames.size(); ++i)
      for (int k = 1; k <= 4; ++k)
        if (o == kNames[i] + (k == 1 ? "" : std::to_string(k))) return {static_cast<int>(i * 4 + k), ""};
  }
  // Errors outweigh the status, so a 200 with an error is 17 (ERROR). A 404 is 13 (WARN), and a
  // status of 0, meaning none was logged, is 9 (INFO).
  int sev = (!errors.empty() || status >= 500) ? 17 : status < 400 ? 9 : 13;
  return {sev, override_text};
}

// Works in seconds, with 0 standing for "event not seen"; a repeated event keeps its last time.
// For Start 10, Req 10.1, Waitinglist 10.5, Process 10.6 and Resp 10.9 it gives Waitlist 0.4, TTFB
// 0.6 and Total 0.9.
Durations CalculateDurations(const std::vector<TimelineEntry>& timeline) {
  double start = 0, beresp = 0, process = 0, connected = 0, waiting = 0, last = 0, before_wait = 0;
  for (const auto& e : timeline) {
    if (e.Name == "Start") start = e.Timestamp;
    else if (e.Name == "Beresp") beresp = e.Timestamp;
    else if (e.Name == "Process") process = e.Timestamp;
    else if (e.Name == "Connected") connected = e.Timestamp;
    else if (e.Name == "Waitinglist") waiting = e.Timestamp;
    last = e.Timestamp;
    // Tested after waiting is set, so the Waitinglist entry does not count as its own predecessor
    // and before_wait stays at the entry just ahead of it.
    if (waiting == 0) before_wait = e.Timestamp;
  }
  Durations d;
  // Beresp comes second so that it replaces Process when both are present. The comparisons keep a
  // timeline that runs backwards from giving a negative duration; the field then keeps its
  // default.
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
  // The length is tested first so that the fixed offsets below are in range: 3 + 32 + 1 + 16 + 1 +
  // 2 = 55. Upper-case hex digits and versions other than 00 are rejected.
  bool good = text.size() == 55 && text.substr(0, 3) == "00-" && text[35] == '-' && text[52] == '-' &&
              lower_hex(text.substr(3, 32)) && lower_hex(text.substr(36, 16)) && lower_hex(text.substr(53, 2));
  if (!good) return fail(errorf("unrecognized/malformed traceparent id: {}", text));
  Traceparent tp;
  tp.trace_id = *telemetry::TraceId::from_hex(text.substr(3, 32));
  tp.span_id = *telemetry::SpanId::from_hex(text.substr(36, 16));
  // stoi cannot throw here, as both characters have been checked to be hex digits, and the largest
  // value, ff, fits the byte.
  tp.flags = static_cast<uint8_t>(std::stoi(std::string(text.substr(53, 2)), nullptr, 16));
  return tp;
}

namespace {

// Decodes one code point at i; -1 for an invalid byte (consumes 1).
int32_t decode_utf8(std::string_view s, size_t& i) {
  // i must be below s.size(). The leading byte gives the length; n is 0 for a stray continuation
  // byte or one that starts no sequence.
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
  // The mask keeps the payload bits of the leading byte: 0x1f, 0x0f and 0x07 for lengths 2, 3 and
  // 4. Bytes c3 a9 give 3, then 3 << 6 | 0x29 = 0xe9.
  uint32_t cp = c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) {
      ++i;
      return -1;
    }
    cp = cp << 6 | (cc & 0x3f);
  }
  // Smallest code point for each length, indexed by n, to reject overlong forms: c0 af decodes to
  // 0x2f, which is below 0x80. Surrogates are refused as well.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return -1;
  }
  i += n;
  return static_cast<int32_t>(cp);
}

// Decides which code points UTF8Value copies unchanged. U+FFFD passes here, so UTF8Value tests for
// it separately in both of its passes.
bool printable(int32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp >= 0x80 && cp < 0xa0) return false;
  if (cp == 0xad || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) return false;
  if (cp >= 0xe000 && cp <= 0xf8ff) return false;  // private use
  if (cp == 0xfffe || cp == 0xffff) return false;
  return true;
}

}  // namespace

// UTF8Value returns a view of either value or scratch. Comparing the pointers tells which, so an
// escaped text is moved into the attribute and not copied a second time.
telemetry::Attribute UTF8Attribute(std::string key, std::string_view value) {
  std::string scratch;
  std::string_view v = UTF8Value(value, scratch);
  if (v.data() == scratch.data()) return telemetry::Attribute(std::move(key), std::move(scratch));
  return telemetry::Attribute(std::move(key), std::string(v));
}

// The first pass only looks for something to escape, so ordinary text is returned without an
// allocation. The result is a view of value or of scratch and lives no longer than they do; value
// must not itself point into scratch, which is cleared before value is read again.
std::string_view UTF8Value(std::string_view value, std::string& scratch) {
  bool needs = false;
  for (size_t i = 0; i < value.size() && !needs;) {
    // Printable ASCII other than the two escaped characters is the rule.
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    int32_t cp = decode_utf8(value, i);
    if (cp < 0 || cp == '"' || cp == '\\' || cp == 0xfffd || !printable(cp)) needs = true;
  }
  if (!needs) return value;
  std::string& out = scratch;
  out.clear();
  for (size_t i = 0; i < value.size();) {
    // Start of this code point, kept because decode_utf8 moves i past it.
    size_t at = i;
    int32_t cp = decode_utf8(value, i);
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(value[at]));
      continue;
    }
    // Each continue belongs to the for loop, so an escaped character skips the printable test
    // below. The backslash is escaped too, which keeps a literal \n in the input distinct from a
    // line break.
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
  return out;
}

telemetry::Timestamp ToTimestamp(double seconds) {
  // The engine's log is outside input: converting a number past the clock's
  // 64-bit nanoseconds (about 9.22e9 seconds) to an integer is undefined.
  constexpr double kLimit = 9e9;
  // NaN is handled first because clamp would return it unchanged.
  seconds = std::isnan(seconds) ? 0 : std::clamp(seconds, -kLimit, kLimit);
  // Whole seconds and fraction are converted apart, so that only the fraction is scaled to
  // nanoseconds. Both keep the sign: -1.5 becomes -1 s and -500000000 ns.
  double whole = std::trunc(seconds);
  auto ns = static_cast<int64_t>((seconds - whole) * 1e9);
  return telemetry::Timestamp{} + std::chrono::seconds(static_cast<int64_t>(whole)) +
         std::chrono::duration_cast<telemetry::Timestamp::duration>(std::chrono::nanoseconds(ns));
}

// Keys join a side and a timeline event name with an underscore. The transparent comparison lets a
// string_view be looked up without building a string.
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

// The parts that become attributes: scheme in lower case, path percent-decoded, query still
// encoded and without its question mark. Host and fragment are dropped.
struct Uri {
  std::string scheme, path, query;
};

// "/a%20b?x=1#f" gives path "/a b", query "x=1" and an empty scheme. On false, out may be partly
// filled and must not be used.
bool parse_uri(std::string_view u, Uri& out) {
  for (char c : u)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  std::string_view rest = u;
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto colon = rest.find(':');
  auto first_sep = rest.find_first_of("/?");
  // A colon ends a scheme only when it comes before the first slash or question mark, so "/a:b"
  // keeps its colon in the path.
  if (colon != std::string_view::npos && (first_sep == std::string_view::npos || colon < first_sep) && colon > 0) {
    std::string_view s = rest.substr(0, colon);
    bool ok = std::isalpha(static_cast<unsigned char>(s[0]));
    for (char c : s) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    if (!ok) return false;  // a colon in the first path segment
    out.scheme = to_lower(s);
    rest = rest.substr(colon + 1);
  }
  // Split off before decoding, so an encoded %3f stays in the path, and before the host is
  // removed, so a slash in the query is not taken for the start of the path.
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
    // A cut-off or non-hex escape, such as a trailing "%4", rejects the whole URI. The check also
    // means that stoi below cannot throw.
    if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(rest[i + 2])))
      return false;
    path += static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  out.path = path;
  return true;
}

// Replaces in place, so a key given twice keeps its last value. The new value is text even where
// the attribute it replaces was a number, such as client.port.
void set_or_append(telemetry::Attributes& attrs, const std::string& key, const std::string& value) {
  for (auto& a : attrs)
    if (a.key == key) {
      a = UTF8Attribute(key, value);
      return;
    }
  attrs.push_back(UTF8Attribute(key, value));
}

}  // namespace

// Reads the log lines first, since they can set the severity, trace context, route and extra
// attributes that the later steps use. t itself is not changed.
Derived AugmentTransaction(const Transaction& t, int64_t resend_count, bool trace_opt_ins, bool log_opt_ins) {
  Derived d;
  std::string severity_override, context_text;
  std::vector<std::pair<std::string, std::string>> overrides;
  // For severity, context, parent context and route the first non-empty line wins: a later one
  // fails the emptiness test and matches no other branch.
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
      // Key and value are split at the first equals sign after the first space, so
      // "otel-attribute: a=b=c" sets a to "b=c".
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
      // Expects a number and then the message: "otel-log: 12.5 cache full" gives 12.5 and "cache
      // full". A line "otel-logging: true" also gets here, has no second space and is ignored.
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
  // A context that does not parse is only logged; the ids keep their defaults and the rest of the
  // record is still derived.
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

  // Attributes that go to both signals regardless of opt-ins. At most 15 are fixed, for a backend
  // with resend count, route, host, status and errors, so 16 plus the overrides avoids regrowth.
  telemetry::Attributes on;
  on.reserve(16 + overrides.size());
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
    // The result keeps its severity, ids, timestamp and durations, but has no span name and no
    // attributes.
    log::warn("malformed side in transaction", {{"side", t.Side}, {"transaction", t.ID}});
    return d;
  }
  if (!d.Route.empty()) {
    on.push_back(UTF8Attribute(route_key, d.Route));
    d.SpanName = t.Req.Method + " " + d.Route;
  } else {
    d.SpanName = t.Req.Method;
  }
  static constexpr std::string_view kKnown[] = {"GET", "HEAD",    "PATCH",   "POST", "PUT",
                                               "DELETE", "CONNECT", "OPTIONS", "TRACE"};
  // Only the attribute is normalised: "get" is reported as GET and "PURGE" as _OTHER, while the
  // span name keeps the method as it was sent.
  std::string upper = to_upper(t.Req.Method);
  std::string method = std::find(std::begin(kKnown), std::end(kKnown), upper) != std::end(kKnown) ? upper : "_OTHER";
  on.push_back(UTF8Attribute("http.request.method", method));
  on.push_back(UTF8Attribute("brumel.handling", t.Handling));
  on.push_back(UTF8Attribute("brumel.side", t.Side));
  // Without a host header the URL is parsed as it stands, so a plain path yields an empty
  // url.scheme and no url.full is set.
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
  // Applied after the fixed attributes so that a log line can replace any of them, and before the
  // copy below so that both signals get the change.
  for (const auto& [k, v] : overrides) set_or_append(on, k, v);

  // The copy has to come before the move, which empties on.
  d.TraceAttributes = on;
  d.LogAttributes = std::move(on);
  // The opt-in attributes are only built for a signal that asked for them.
  if (!trace_opt_ins && !log_opt_ins) return d;
  telemetry::Attributes opt;
  opt.push_back(UTF8Attribute("brumel.id", t.ID));
  opt.push_back(UTF8Attribute("url.original", t.Req.URL));
  auto ua = t.Req.Headers.find("user-agent");
  opt.push_back(UTF8Attribute("user_agent.original", ua == t.Req.Headers.end() ? "" : ua->second));
  opt.emplace_back("http.request.size", t.Req.BodyBytes + t.Req.HdrBytes);
  opt.emplace_back("http.request.body.size", t.Req.BodyBytes);
  opt.emplace_back("http.response.size", t.Resp.BodyBytes + t.Resp.HdrBytes);
  opt.emplace_back("http.response.body.size", t.Resp.BodyBytes);
  // Present only when normalising changed the method, so it is there for "get" and absent for
  // "GET".
  if (t.Req.Method != method) opt.push_back(UTF8Attribute("http.request.method_original", t.Req.Method));
  if (!t.Bcl.empty()) opt.push_back(UTF8Attribute("brumel.bcl", t.Bcl));
  for (const auto& [k, v] : t.Req.Headers) opt.push_back(UTF8Attribute("http.request.header." + k, v));
  for (const auto& [k, v] : t.Resp.Headers) opt.push_back(UTF8Attribute("http.response.header." + k, v));

  if (trace_opt_ins) d.TraceAttributes.insert(d.TraceAttributes.end(), opt.begin(), opt.end());
  if (log_opt_ins) d.LogAttributes.insert(d.LogAttributes.end(), opt.begin(), opt.end());
  return d;
}

}  // namespace harbell::otel::brumel

/*
 * Reads the engine's counter JSON into Stats and turns dotted counter names into a metric name
 * plus attributes. ComputePrometheusInfo chooses a family by the name's prefix, moves the variable
 * parts (backend, lock, book, failure type) into attributes and looks the last word up in that
 * family's table, so many counters can share one metric name. The tables come from
 * naming_tables.inc, included inside an unnamed namespace, and words they lack pass through as
 * they are. The functions keep no state between calls beyond constant tables and regexes built on
 * first use.
 */
#include "otel/brumel/naming.h"

#include <nlohmann/json.hpp>
#include <regex>
#include <unordered_map>
#include <vector>

#include "base/format.h"

namespace harbell::otel::brumel {
namespace {
#include "otel/brumel/naming_tables.inc"
}  // namespace

namespace {

using json = nlohmann::json;

// Serves only the warnings of the flat form below. The words are Go's names for decoded JSON
// values, so an integer is reported as float64 as well.
std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "float64";
    case json::value_t::array:
      return "[]interface {}";
    case json::value_t::object:
      return "map[string]interface {}";
    default:
      return "<nil>";
  }
}

// The value must be a number. Negative input wraps modulo 2^64 (-1 gives 18446744073709551615) and
// fractions are cut (2.9 gives 2). The version 1 reader filters out negatives and fractions
// beforehand, so only the flat form brings them here.
uint64_t to_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return static_cast<uint64_t>(v.get<int64_t>());
  double d = v.get<double>();
  if (!(d > 0)) return d < 0 ? static_cast<uint64_t>(static_cast<int64_t>(d)) : 0;
  // As a double this constant rounds up to 2^64, and casting a value that large to uint64_t would
  // be undefined, so it is capped first.
  if (d >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(d);
}

}  // namespace

// Tries the strict version 1 layout first and falls back to the flat one, where counters sit at
// the top level. Errors come only from text that is not JSON or not an object, and they leave
// stats untouched.
Status UnmarshalStats(std::string_view text, Stats& stats) {
  // The final false turns exceptions off: bad text yields a discarded value, which the next check
  // catches.
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return fail(Error("invalid JSON in the counter document"));
  if (!doc.is_object()) return fail(Error("the counter document is not a JSON object"));
  auto v = doc.find("version");
  if (v != doc.end() && v->is_number_integer() && v->get<int64_t>() == 1) {
    auto c = doc.find("counters");
    if (c == doc.end() || c->is_null() || c->is_object()) {
      // Counters are gathered in a local map and moved into stats only once everything has passed,
      // so one bad field rejects the whole version 1 reading without leaving half of it behind.
      bool good = true;
      std::map<std::string, Counter> counters;
      if (c != doc.end() && c->is_object()) {
        for (auto& [name, val] : c->items()) {
          if (!val.is_object()) {
            good = false;
            break;
          }
          Counter ct;
          auto d = val.find("description");
          auto x = val.find("value");
          auto f = val.find("flag");
          // A missing or null field is accepted and keeps Counter's default. A value must be a
          // non-negative integer: 5 passes, while -1 and 5.0 send the document to the flat form.
          if ((d != val.end() && !d->is_string() && !d->is_null()) ||
              (x != val.end() && !x->is_number() && !x->is_null()) ||
              (f != val.end() && !f->is_string() && !f->is_null()) ||
              (x != val.end() && x->is_number() && !x->is_number_unsigned() && !(x->is_number_integer() && x->get<int64_t>() >= 0))) {
            good = false;
            break;
          }
          if (d != val.end() && d->is_string()) ct.Desc = d->get<std::string>();
          if (x != val.end() && x->is_number()) ct.Value = to_u64(*x);
          if (f != val.end() && f->is_string()) ct.Flag = f->get<std::string>();
          counters[name] = std::move(ct);
        }
      }
      auto ts = doc.find("timestamp");
      if (good && (ts == doc.end() || ts->is_string() || ts->is_null())) {
        stats.Version = 1;
        stats.Timestamp = ts != doc.end() && ts->is_string() ? ts->get<std::string>() : std::string();
        stats.Counters = std::move(counters);
        return ok();
      }
    }
  }
  // The older flat form (also any other version).
  stats.Counters.clear();
  // Version is not written on this path, and Timestamp changes only when the document holds a
  // string, so a reused Stats keeps its earlier values there.
  for (auto& [key, val] : doc.items()) {
    if (key == "timestamp") {
      if (val.is_string()) stats.Timestamp = val.get<std::string>();
      continue;
    }
    // Skips scalar members such as a version number, which are not counters.
    if (!val.is_object()) continue;
    Counter ct;
    auto x = val.find("value");
    if (x != val.end() && !x->is_null()) {
      // Unlike the strict form, a field of the wrong type costs only that field: it is logged, and
      // the counter is still stored.
      if (x->is_number())
        ct.Value = to_u64(*x);
      else
        log::warn("counter has unexpected value type", {{"counter", key}, {"type", type_name(*x)}});
    }
    auto d = val.find("description");
    if (d != val.end() && !d->is_null()) {
      if (d->is_string())
        ct.Desc = d->get<std::string>();
      else
        log::warn("counter has unexpected description type", {{"counter", key}, {"type", type_name(*d)}});
    }
    auto f = val.find("flag");
    if (f != val.end() && !f->is_null()) {
      if (f->is_string())
        ct.Flag = f->get<std::string>();
      else
        log::warn("counter has unexpected flag type", {{"counter", key}, {"type", type_name(*f)}});
    }
    stats.Counters[key] = std::move(ct);
  }
  return ok();
}

// Returns the greatest reload_ label among the backend counters, else "boot" if such counters
// exist, else an empty string. Labels compare as text, so reload_9 ranks above reload_10; numeric
// order holds only for labels of equal width.
std::string FindActiveBCL(const std::map<std::string, Counter>& counters) {
  std::string best;
  bool reload = false, boot = false;
  for (const auto& [name, c] : counters) {
    if (starts_with(name, "BBE.reload_")) {
      auto parts = split(name, ".");
      if (parts.size() > 1 && (!reload || parts[1] > best)) best = parts[1];
      reload = true;
    } else if (starts_with(name, "BBE.boot.")) {
      boot = true;
    }
  }
  if (reload) return best;
  return boot ? "boot" : "";
}

namespace {

// The result views either the table or x itself, so x must outlive it; callers copy it into a
// std::string at once.
std::string_view translate(const std::unordered_map<std::string_view, std::string_view>& t, std::string_view x) {
  auto it = t.find(x);
  return it == t.end() ? x : it->second;
}

using Attrs = std::map<std::string, std::string>;

// For names with too few parts for their family, for example KESSA4_STORE.x: the name is kept as
// it is, without the "brumel." prefix.
PrometheusInfo unchanged(std::string_view name) { return {std::string(name), {}}; }

std::string join_range(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ".";
    out += parts[i];
  }
  return out;
}

// This pattern and those below are function-local statics, because compiling a std::regex is
// costly and the initialisation is thread-safe. They are used with regex_search, so they may match
// anywhere in the name.
const std::regex& acct_re() {
  static const std::regex r(R"(ACCG\.([^\.]*)\.([^\.]*)\.([^.]*))");
  return r;
}
// The doubled parentheses make group 5 repeat group 4, which is why the port is read from group 6.
// For BBE.boot.pavo.p1.(x:h:80).happy, group 2 is p1, group 4 is h and group 6 is 80.
const std::regex& pavo_re() {
  static const std::regex r(R"(BBE\.([^.]+)\.pavo\.([^.]+)\.\((.+):((.+)):(.+)\).(.+))");
  return r;
}
const std::regex& skiff_re() {
  static const std::regex r(R"(BBE\.([^.]+)\.skiff\.([^.]+)\.\(([^)]+)\)\.\(([^)]+)\)\.\(ttl:[^)]+\)\.(.+))");
  return r;
}
const std::regex& extent_re() {
  static const std::regex r(R"(g_(alloc|free)_(.+)_(bytes|extents))");
  return r;
}
// The first group is greedy, so a collection name may itself contain dots and closing parentheses.
const std::regex& rlcol_re() {
  static const std::regex r(R"(RLCOL\.\((.*)\).(.*))");
  return r;
}
// Only for the error message: std::regex has no named groups, so the pattern is spelled a second
// time here. Keep both in step.
constexpr std::string_view kRlcolText = R"(RLCOL\.\((?<collection>.*)\).(?<metric>.*))";

// Example: ACCG.std.total.client_200_count becomes brumel.accounting.client.responses with
// accounting.level=total and status.code=200. The std namespace is implied and gets no attribute.
PrometheusInfo convert_accg(const std::smatch& m) {
  PrometheusInfo info;
  std::string ns = m[1].str(), key = m[2].str(), n = m[3].str();
  if (ns != "std") info.attributes["accounting.namespace"] = ns;
  if (key == "sub" || key == "total")
    info.attributes["accounting.level"] = key;
  else
    info.attributes["accounting.key"] = key;
  std::vector<std::string> p = split(n, "_");
  static const std::vector<std::string> kCounts = {"client_synth_count", "client_hit_count", "client_miss_count",
                                                   "client_pass_count", "client_pipe_count"};
  static const std::vector<std::string> kStatus = {"200", "304", "404", "503", "2xx", "3xx", "4xx", "5xx"};
  static const std::vector<std::string> kHandling = {"hit", "miss", "pass", "synth", "pipe"};
  auto in = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  // Accepts backend_<tail>, client_<tail> and client_<handling>_<tail>, nothing else. A match
  // therefore has at least three words, which the indexing of p further down relies on.
  auto is_byte_count = [&]() {
    if (p.size() < 3) return false;
    static const std::vector<std::string> kTails = {"req_hdrbytes", "req_bodybytes", "resp_hdrbytes", "resp_bodybytes"};
    if (n.rfind("backend_", 0) == 0) return in(kTails, n.substr(8));
    if (n.rfind("client_", 0) != 0) return false;
    std::string rest = n.substr(7);
    if (in(kTails, rest)) return true;
    for (const auto& h : kHandling)
      if (rest.rfind(h + "_", 0) == 0 && in(kTails, rest.substr(h.size() + 1))) return true;
    return false;
  };
  std::string suffix;
  if (in(kCounts, n)) {
    // Forms the plural: client_miss_count gives client.misses, client_hit_count gives client.hits.
    suffix = "client." + p[1] + (ends_with(p[1], "s") ? "es" : "s");
  } else if (n == "client_grace_hit_count") {
    suffix = "client.graced_hits";
  } else if (n == "client_req_count") {
    suffix = "client.requests";
  } else if (p.size() == 3 && (p[0] == "client" || p[0] == "backend") && in(kStatus, p[1]) && p[2] == "count") {
    suffix = p[0] + ".responses";
    info.attributes["status.code"] = p[1];
  } else if (n == "backend_req_count") {
    suffix = "backend.requests";
  } else if (is_byte_count()) {
    // Removing the handling word brings both shapes to the same three positions:
    // client_hit_resp_bodybytes becomes client, resp, bodybytes, hence client.response.bodybytes
    // with handling=hit.
    if (in(kHandling, p[1])) {
      info.attributes["handling"] = p[1];
      p.erase(p.begin() + 1);
    }
    suffix = p[0] + "." + (p[1] == "req" ? "request." : "response.") + p[2];
  } else {
    suffix = n;
  }
  info.name = "brumel.accounting." + suffix;
  return info;
}

// Everything between the prefix and the last part is the object's name, dots included:
// LCK.a.b.creat gives lock.name=a.b. With just two parts the attribute is an empty string.
PrometheusInfo convert_named_group(std::string_view name, const std::vector<std::string>& parts, const char* attr,
                                   const char* prefix, const std::unordered_map<std::string_view, std::string_view>& t) {
  if (parts.size() < 2) return unchanged(name);
  PrometheusInfo info;
  info.attributes[attr] = join_range(parts, 1, parts.size() - 1);
  info.name = std::string(prefix) + std::string(translate(t, parts.back()));
  return info;
}

std::string fallback(std::string_view name) {
  std::string n = to_lower(name);
  if (std::count(n.begin(), n.end(), '.') >= 2) {
    std::string needle = "." + n.substr(0, n.rfind('.'));
    size_t pos;
    while ((pos = n.find(needle)) != std::string::npos) n.erase(pos, needle.size());
  }
  n = "brumel." + n;
  std::string out;
  for (char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '/';
    out += ok ? c : '_';
  }
  std::string dots;
  for (char c : out)
    if (!(c == '.' && !dots.empty() && dots.back() == '.')) dots += c;
  // Must come after the character replacement, so that a run of replaced characters shrinks to one
  // underscore: Foo.a--b ends as brumel.foo.a_b.
  std::string unders;
  for (char c : dots)
    if (!(c == '_' && !unders.empty() && unders.back() == '_')) unders += c;
  return unders;
}

}  // namespace

// Fails only for an RLCOL name that does not fit its pattern. The accounting pattern is tried
// before the prefixes and, being unanchored, takes precedence over them.
Result<PrometheusInfo> ComputePrometheusInfo(std::string_view name_view) {
  // A std::smatch holds iterators into the searched string, so the name is copied into a local
  // that lives as long as m.
  std::string name(name_view);
  std::smatch m;
  if (std::regex_search(name, m, acct_re())) return convert_accg(m);
  std::vector<std::string> parts = split(name, ".");
  std::string last = parts.back();
  PrometheusInfo info;
  if (starts_with(name, "MAIN.")) {
    // These three must be renamed before the fetch_ test, which would otherwise turn them into
    // fetch types such as "failed".
    if (last == "fetch_stale_deliver") last = "stale.fetch_delivers";
    if (last == "fetch_stale_rearm") last = "stale.fetch_rearms";
    if (last == "fetch_failed") last = "failed_fetches";
    if (starts_with(last, "fetch_")) {
      info.attributes["fetch.type"] = last.substr(6);
      last = "fetches";
    }
    // The bare sess_fail counter reaches the same metric name without failure.type, and so stands
    // beside the breakdown.
    if (starts_with(last, "sess_fail_")) {
      info.attributes["failure.type"] = last.substr(10);
      last = "sess_fail";
    }
    info.name = "brumel.main." + std::string(translate(kMainTranslator, last));
    return info;
  }
  if (starts_with(name, "BBE.")) {
    if (parts.size() < 2) return unchanged(name);
    info.attributes["bcl"] = parts[1];
    // The two patterned forms go first: in them the third dotted part is the word pavo or skiff,
    // not a backend name, and the parenthesised fields may contain dots.
    if (std::regex_search(name, m, pavo_re())) {
      info.attributes["backend.type"] = "pavo";
      info.attributes["backend.name"] = m[2].str();
      info.attributes["backend.ip"] = m[4].str();
      info.attributes["backend.port"] = m[6].str();
    } else if (std::regex_search(name, m, skiff_re())) {
      info.attributes["backend.type"] = "skiff";
      info.attributes["backend.id"] = m[2].str();
      info.attributes["backend.ip"] = m[3].str();
      info.attributes["backend.url"] = m[4].str();
    } else if (parts.size() >= 3) {
      info.attributes["backend.name"] = parts[2];
    }
    std::string s(translate(kBbeTranslator, last));
    // Tested on the translated word, so a table entry can also route a counter here. A remaining
    // fail_eacces gives brumel.backend.failed with failure.type=eacces.
    if (starts_with(s, "fail_")) {
      info.attributes["failure.type"] = s.substr(5);
      s = "failed";
    }
    info.name = "brumel.backend." + s;
    return info;
  }
  if (starts_with(name, "LCK.")) return convert_named_group(name, parts, "lock.name", "brumel.lock.", kLckTranslator);
  if (starts_with(name, "MEMPOOL."))
    return convert_named_group(name, parts, "pool.name", "brumel.mempool.", kMempoolTranslator);
  if (starts_with(name, "SLICER.")) return PrometheusInfo{"brumel.slicer." + std::string(translate(kSlicerTranslator, last)), {}};
  if (starts_with(name, "KESSA4_MEM."))
    return PrometheusInfo{"brumel.kessa4." + std::string(translate(kKESSA4MemTranslator, last)), {}};
  if (starts_with(name, "KESSA4_BOOK.")) {
    if (parts.size() < 2) return unchanged(name);
    info.attributes["kessa4.book"] = parts[1];
    std::string part = last;
    if (auto it = kKESSA4BookTranslator.find(last); it != kKESSA4BookTranslator.end()) {
      part = std::string(it->second);
      // Looked up by the original word, not the translated one, and only for words the first table
      // knows. The attribute keeps apart counters that translate to one name.
      if (auto le = kKESSA4BookIterAttributes.find(last); le != kKESSA4BookIterAttributes.end())
        info.attributes["le"] = std::string(le->second);
    }
    info.name = "brumel.kessa4.book." + part;
    return info;
  }
  if (starts_with(name, "KESSA4_STORE.")) {
    if (parts.size() < 3) return unchanged(name);
    info.attributes["kessa4.book"] = parts[1];
    info.attributes["kessa4.store"] = parts[2];
    if (starts_with(last, "c_io_finished_")) {
      info.attributes["io.type"] = last.substr(14);
      last = "c_io_finished";
    }
    std::string part;
    // A class counter skips the table: g_reserve_class_3 gives chunks.reserved with
    // kessa4.class=3.
    if (starts_with(last, "g_reserve_class_")) {
      info.attributes["kessa4.class"] = last.substr(16);
      part = "chunks.reserved";
    } else {
      part = std::string(translate(kKESSA4StoreTranslator, last));
    }
    info.name = "brumel.kessa4.store." + part;
    return info;
  }
  if (starts_with(name, "KESSA4_BANJRN.")) {
    if (parts.size() < 2) return unchanged(name);
    info.attributes["kessa4.book"] = parts[1];
    // Uses the same "brumel.kessa4." prefix as the KESSA4_MEM family, so counters of both can meet
    // on one metric name; here the kessa4.book attribute sets them apart.
    info.name = "brumel.kessa4." + std::string(translate(kKESSA4BanjrnTranslator, last));
    return info;
  }
  if (starts_with(name, "WAITER."))
    return convert_named_group(name, parts, "waiter.name", "brumel.waiter.", kWaiterTranslator);
  if (starts_with(name, "MGT.")) return PrometheusInfo{"brumel." + std::string(translate(kMgtTranslator, last)), {}};
  if (starts_with(name, "KESSA.")) return PrometheusInfo{"brumel.kessa3." + std::string(translate(kKessaTranslator, last)), {}};
  if (starts_with(name, "KESSA_BOOK.")) {
    if (parts.size() < 2) return unchanged(name);
    info.attributes["kessa3.book"] = parts[1];
    info.name = "brumel.kessa3.book." + std::string(translate(kKessaTranslator, last));
    return info;
  }
  if (starts_with(name, "KESSA_STORE.")) {
    if (parts.size() < 2) return unchanged(name);
    info.attributes["kessa3.store"] = parts[1];
    // Unlike the KESSA4_STORE branch, last keeps its suffix, so the table is asked for the whole
    // word.
    if (starts_with(last, "c_aio_finished_"))
      info.attributes["io.type"] = last.substr(15);
    else if (starts_with(last, "g_aio_running_"))
      info.attributes["io.type"] = last.substr(14);
    // Here m points into last, so its groups must be read before last is overwritten.
    // g_alloc_4k_bytes gives size 4k and byte.used, g_free_4k_extents gives extent.unused;
    // pop_back drops the plural s.
    if (std::regex_search(last, m, extent_re())) {
      info.attributes["kessa3.extent_size"] = m[2].str();
      std::string o = m[3].str();
      o.pop_back();
      last = o + (m[1].str() == "alloc" ? ".used" : ".unused");
    }
    info.name = "brumel.kessa3.store." + std::string(translate(kKessaTranslator, last));
    return info;
  }
  if (starts_with(name, "BROTLI.")) return PrometheusInfo{"brumel." + std::string(translate(kBrotliTranslator, last)), {}};
  // RLCOL.(a).b gives brumel.rlcol.b with collection.name=a; the metric part is not translated.
  if (starts_with(name, "RLCOL.")) {
    if (!std::regex_search(name, m, rlcol_re()))
      return fail(errorf("metric {} doesn't match RLCOL regex: {}", quote(name), kRlcolText));
    info.attributes["collection.name"] = m[1].str();
    info.name = "brumel.rlcol." + m[2].str();
    return info;
  }
  return PrometheusInfo{fallback(name), {}};
}

// Reports the full size as written even when there is no logger and the text is dropped. A block
// that is just "." is swallowed without a record.
size_t SlogWriter::Write(std::string_view block) const {
  if (block == ".") return 1;
  if (!logger_) return block.size();
  // One record per line; the empty piece after a trailing newline is skipped.
  for (std::string_view piece : split(block, "\n")) {
    if (piece.empty()) continue;
    logger_->warn(piece, {{"source", source_}});
  }
  return block.size();
}

}  // namespace harbell::otel::brumel

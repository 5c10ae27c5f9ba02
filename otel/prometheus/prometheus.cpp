/*
 * Turns a snapshot of collected metrics into Prometheus text and serves it over HTTP at
 * "/metrics". Each request calls the provider's collect(), and prometheus_text() groups the points
 * into families keyed by the mapped name before writing them out. The small helpers shape one
 * piece each: names, units, escaping, numbers and label sets. PrometheusServer::start() resolves
 * the host, binds the addresses found and hands over a running server. The request handler reads
 * the provider through a plain pointer to Impl, so the server has to stop before Impl goes away.
 */
#include "otel/prometheus/prometheus.h"

#include <netdb.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <cmath>
#include <map>

#include "base/format.h"
#include "base/http/server.h"
#include "base/log.h"

namespace harbell::otel {
namespace {

bool name_char(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || (colon && c == ':');
}

// Replaces each disallowed character with "_" and shrinks underscore runs, including those already
// in the input: "a-b/c..d" and "a__b" give "a_b_c_d" and "a_b".
std::string sanitize(std::string_view in, bool colon) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    char m = name_char(c, colon) ? c : '_';
    if (m == '_' && !out.empty() && out.back() == '_') continue;  // one underscore for a run
    out += m;
  }
  return out;
}

// The unit's word: UCUM-style units of the semantic conventions.
std::string unit_word(std::string_view unit) {
  static const std::map<std::string_view, std::string_view> kUnits = {
      {"s", "seconds"},   {"ms", "milliseconds"}, {"us", "microseconds"}, {"ns", "nanoseconds"},
      {"min", "minutes"}, {"h", "hours"},         {"d", "days"},          {"By", "bytes"},
      {"byte", "bytes"},  {"bytes", "bytes"},     {"KiBy", "kibibytes"},  {"MiBy", "mebibytes"},
      {"GiBy", "gibibytes"}, {"KBy", "kilobytes"}, {"MBy", "megabytes"}, {"GBy", "gigabytes"},
      {"m", "meters"},    {"V", "volts"},         {"A", "amperes"},       {"J", "joules"},
      {"W", "watts"},     {"g", "grams"},         {"Cel", "celsius"},     {"Hz", "hertz"},
      {"%", "percent"},
  };
  // Looked up before kUnits for the part after the slash, since a symbol can differ there: "m" is
  // meters in front and minute behind.
  static const std::map<std::string_view, std::string_view> kPer = {
      {"s", "second"}, {"m", "minute"}, {"h", "hour"}, {"d", "day"}, {"w", "week"}, {"mo", "month"}, {"y", "year"}};
  // Annotations in braces ("{request}") carry no unit.
  std::string u;
  int depth = 0;
  for (char c : unit) {
    // Text inside braces is dropped at any nesting depth; a stray "}" leaves the depth at 0, so
    // the text after it still counts.
    if (c == '{') ++depth;
    else if (c == '}') depth = depth > 0 ? depth - 1 : 0;
    else if (depth == 0) u += c;
  }
  u = std::string(trim(u));
  // An empty or dimensionless unit gives no word, so the metric name gets no suffix.
  if (u.empty() || u == "1") return {};
  auto slash = u.find('/');
  // "By/s" becomes "bytes_per_second". With an annotation in front, "{request}/s" is reduced to
  // "/s" and becomes "per_second". Parts found in neither table are kept as written.
  if (slash != std::string::npos) {
    std::string a = u.substr(0, slash), b = u.substr(slash + 1);
    std::string aw = kUnits.count(a) ? std::string(kUnits.at(a)) : a;
    std::string bw = kPer.count(b) ? std::string(kPer.at(b)) : kUnits.count(b) ? std::string(kUnits.at(b)) : b;
    if (aw.empty()) return "per_" + bw;
    return aw + "_per_" + bw;
  }
  auto it = kUnits.find(u);
  return it != kUnits.end() ? std::string(it->second) : u;
}

// Label values stand between quotes on a single line, so a raw quote or newline would end the
// value or the sample early.
std::string escape_label_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Help text is not quoted, so quotes stay as they are and only backslash and newline need
// escaping.
std::string escape_help(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return format_g(v);
}

// Integers are printed directly rather than through double, which would lose digits above 2^53.
std::string value_text(const std::variant<int64_t, double>& v) {
  if (std::holds_alternative<int64_t>(v)) return std::to_string(std::get<int64_t>(v));
  return number(std::get<double>(v));
}

// Labels in the order given; keys that map to the same label name keep the
// first value (the exposition format forbids repeating a label).
std::string labels(const telemetry::Attributes& attrs, const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> all;
  auto add = [&](std::string k, std::string v) {
    // First come, first kept: "a.b" and "a-b" both map to "a_b", and the later one is dropped.
    // Attributes are added before extra, so an attribute that maps to "otel_scope_name" hides the
    // scope's own label.
    for (const auto& [ek, ev] : all)
      if (ek == k) return;
    all.emplace_back(std::move(k), std::move(v));
  };
  for (const auto& a : attrs) add(prometheus_label_name(a.key), telemetry::to_string(a.value));
  for (const auto& [k, v] : extra) add(k, v);
  if (all.empty()) return {};
  std::string out = "{";
  for (size_t i = 0; i < all.size(); ++i) {
    if (i) out += ",";
    out += all[i].first + "=\"" + escape_label_value(all[i].second) + "\"";
  }
  return out + "}";
}

// A sum that is not monotonic can fall, so it is reported as a gauge along with real gauges.
const char* type_word(MetricShape s) {
  switch (s) {
    case MetricShape::kMonotonicSum:
      return "counter";
    case MetricShape::kHistogram:
      return "histogram";
    default:
      return "gauge";
  }
}

}  // namespace

std::string prometheus_metric_name(std::string_view name, std::string_view unit, MetricShape shape) {
  std::string n = sanitize(name, true);
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) n = "_" + n;
  bool counter = shape == MetricShape::kMonotonicSum;
  // A "_total" already in the name moves behind the unit.
  if (counter && ends_with(n, "_total")) n.resize(n.size() - 6);
  // The unit is cleaned after its word is looked up, because symbols such as "%" and "By/s" would
  // no longer match once sanitized.
  std::string u = sanitize(unit_word(unit), false);
  while (!u.empty() && u.back() == '_') u.pop_back();
  // The suffix is skipped when the name already ends in it or equals it, so "uptime_seconds" with
  // unit "s" stays unchanged.
  if (!u.empty() && !ends_with(n, "_" + u) && n != u) n += "_" + u;
  if (counter) n += "_total";
  return n;
}

std::string prometheus_label_name(std::string_view key) {
  std::string n = sanitize(key, false);
  if (n.empty()) return "key_";
  if (n[0] >= '0' && n[0] <= '9') n = "key_" + n;
  return n;
}

std::string prometheus_text(const ResourceMetrics& rm) {
  std::string out;
  if (!rm.resource.attributes.empty()) {
    out += "# HELP target_info Target metadata\n# TYPE target_info gauge\n";
    out += "target_info" + labels(rm.resource.attributes, {}) + " 1\n";
  }
  struct Family {
    MetricShape shape;
    std::string help;
    std::string body;
  };
  // The samples of a family must stand together in the output even when several scopes contribute,
  // so bodies are gathered in the map first; order remembers first appearance, which the sorted
  // map would lose.
  std::vector<std::string> order;
  std::map<std::string, Family> families;
  for (const auto& sm : rm.scopes) {
    std::vector<std::pair<std::string, std::string>> scope_labels = {{"otel_scope_name", sm.scope.name}};
    if (!sm.scope.version.empty()) scope_labels.emplace_back("otel_scope_version", sm.scope.version);
    for (const auto& md : sm.metrics) {
      std::string name = prometheus_metric_name(md.name, md.unit, md.shape());
      // The first metric to claim a name fixes the family's shape and help text; later ones of the
      // same shape only append samples.
      auto [it, fresh] = families.try_emplace(name, Family{md.shape(), md.description, {}});
      if (fresh) {
        order.push_back(name);
      } else if (it->second.shape != md.shape()) {
        // For example, a gauge "x_total" and a counter "x" both map to "x_total". One family can
        // carry only one TYPE, so the later metric loses all its points.
        log::warn("metric name maps to a Prometheus family of another type, left out",
                  {{"metric", md.name}, {"family", name}});
        continue;
      }
      std::string& body = it->second.body;
      for (const auto& p : md.points) {
        if (md.shape() != MetricShape::kHistogram) {
          body += name + labels(p.attributes, scope_labels) + " " + value_text(p.value) + "\n";
          continue;
        }
        const auto& h = p.histogram;
        // The stored counts are per bucket while the text format wants running totals: bounds
        // {0.1, 1} with counts {1, 1, 0} print 1, 2, 2.
        uint64_t cumulative = 0;
        // Runs one step past the last bound to write the "+Inf" bucket; a count missing from the
        // vector adds 0.
        for (size_t i = 0; i <= h.bounds.size(); ++i) {
          cumulative += i < h.counts.size() ? h.counts[i] : 0;
          auto extra = scope_labels;
          extra.emplace_back("le", i < h.bounds.size() ? number(h.bounds[i]) : "+Inf");
          body += name + "_bucket" + labels(p.attributes, extra) + " " + std::to_string(cumulative) + "\n";
        }
        body += name + "_sum" + labels(p.attributes, scope_labels) + " " + number(h.sum) + "\n";
        body += name + "_count" + labels(p.attributes, scope_labels) + " " + std::to_string(h.count) + "\n";
      }
    }
  }
  for (const auto& name : order) {
    const Family& f = families[name];
    if (!f.help.empty()) out += "# HELP " + name + " " + escape_help(f.help) + "\n";
    out += "# TYPE " + name + " " + type_word(f.shape) + "\n";
    out += f.body;
  }
  return out;
}

// Members are destroyed in reverse order, so server goes before the provider its handler uses.
struct PrometheusServer::Impl {
  std::shared_ptr<MeterProviderSdk> provider;
  std::unique_ptr<http::Server> server;
};

PrometheusServer::PrometheusServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PrometheusServer::~PrometheusServer() { shutdown(); }

int PrometheusServer::port() const { return impl_->server ? impl_->server->port() : 0; }

// Resetting the pointer makes a second call, such as the destructor's after an explicit shutdown,
// do nothing; port() returns 0 from then on.
void PrometheusServer::shutdown() {
  if (impl_ && impl_->server) {
    impl_->server->stop();
    impl_->server.reset();
  }
}

namespace {

// The literal addresses a host name stands for (a literal stays as it is).
std::vector<std::string> resolve(const std::string& host) {
  // An empty host is not looked up; start() then listens on ":port" with no address part.
  if (host.empty()) return {""};
  addrinfo hints{};
  // Without a socket type, getaddrinfo would list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::vector<std::string> out;
  // The empty list tells start() that the lookup failed; nothing was allocated, so there is
  // nothing to free.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    else if (a->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
    else
      continue;
    // IPv6 literals get brackets so that the ":port" appended later can be told from the address's
    // own colons.
    std::string lit = a->ai_family == AF_INET6 ? "[" + std::string(buf) + "]" : std::string(buf);
    if (std::find(out.begin(), out.end(), lit) == out.end()) out.push_back(lit);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

Result<std::unique_ptr<PrometheusServer>> PrometheusServer::start(std::shared_ptr<MeterProviderSdk> provider,
                                                                   std::string_view host_in, std::string_view port) {
  std::string host(host_in);
  std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + std::string(port)
                                                            : host + ":" + std::string(port);
  auto impl = std::make_unique<Impl>();
  impl->provider = std::move(provider);
  http::ServerOptions so;
  so.io_threads = 1;
  so.max_workers = 4;
  so.header_timeout = std::chrono::seconds(5);
  so.idle_timeout = std::chrono::seconds(120);
  // Impl stays at the same heap address when its unique_ptr moves into PrometheusServer, so this
  // pointer remains valid for the handler.
  auto* raw = impl.get();
  impl->server = std::make_unique<http::Server>(
      [raw](http::Request& req, http::ResponseWriter& w) {
        // The path is checked before the method: a POST to another path gets 404, a POST to
        // "/metrics" gets 405.
        if (req.path != "/metrics") {
          http::write_error(w, 404, "404 page not found");
          return;
        }
        if (req.method != "GET" && req.method != "HEAD") {
          http::write_error(w, 405, "method not allowed");
          return;
        }
        // HEAD collects and renders too, so its Content-Length is the size of a real body; only
        // the body itself is held back.
        std::string text = prometheus_text(raw->provider->collect());
        w.headers().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        w.headers().set("Content-Length", std::to_string(text.size()));
        w.write_header(200);
        if (req.method == "GET") (void)w.write(text);
      },
      so);
  std::string bare = host;
  // getaddrinfo takes "::1" but not "[::1]", so the brackets come off before the lookup.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  std::vector<std::string> addrs = resolve(bare);
  if (addrs.empty()) return fail(wrap(Error("cannot resolve host"), fmt::format("binding address {} for Prometheus exporter", address)));
  std::string bound_port(port);
  Status first = ok();
  int bound = 0;
  for (const auto& a : addrs) {
    Status st = impl->server->listen(a + ":" + bound_port);
    if (st) {
      // With port "0" the first successful bind picks the port, and the remaining addresses then
      // use that same number, so port() holds for all of them.
      if (bound++ == 0) bound_port = std::to_string(impl->server->port());
    } else if (first) {
      // Only the first failure is kept, for the error message below.
      first = st;
    }
  }
  // One bound address is enough to start; a host with both IPv4 and IPv6 addresses still works
  // when one of them cannot be bound.
  if (bound == 0) return fail(wrap(first.error(), fmt::format("binding address {} for Prometheus exporter", address)));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<PrometheusServer>(new PrometheusServer(std::move(impl)));
}

}  // namespace harbell::otel

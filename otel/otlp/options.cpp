#include "otel/otlp/options.h"

#include <cstdlib>
#include <optional>

#include "base/format.h"

namespace harbell::otel {

std::string_view signal_name(Signal s) {
  switch (s) {
    case Signal::kTraces:
      return "TRACES";
    case Signal::kMetrics:
      return "METRICS";
    default:
      return "LOGS";
  }
}

std::string_view signal_path(Signal s) {
  switch (s) {
    case Signal::kTraces:
      return "/v1/traces";
    case Signal::kMetrics:
      return "/v1/metrics";
    default:
      return "/v1/logs";
  }
}

namespace {

int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexv(in[i + 1]), lo = hexv(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

// The per-signal variable when set and non-empty, else the general one.
std::optional<std::pair<std::string, std::string>> pick(const Environment& env, Signal s, std::string_view suffix) {
  std::string specific = fmt::format("OTEL_EXPORTER_OTLP_{}_{}", signal_name(s), suffix);
  if (auto v = env.lookup(specific); v && !v->empty()) return std::make_pair(specific, *v);
  std::string general = fmt::format("OTEL_EXPORTER_OTLP_{}", suffix);
  if (auto v = env.lookup(general); v && !v->empty()) return std::make_pair(general, *v);
  return std::nullopt;
}

}  // namespace

Result<OtlpOptions> otlp_options(const Environment& env, Signal s, OtlpProtocol protocol) {
  OtlpOptions o;
  o.protocol = protocol;
  std::string specific_endpoint = env.get(fmt::format("OTEL_EXPORTER_OTLP_{}_ENDPOINT", signal_name(s)));
  std::string general_endpoint = env.get("OTEL_EXPORTER_OTLP_ENDPOINT");
  if (protocol == OtlpProtocol::kHttpProtobuf) {
    if (!specific_endpoint.empty()) {
      o.endpoint = specific_endpoint;  // used as it is
    } else {
      std::string base = general_endpoint.empty() ? "http://localhost:4318" : general_endpoint;
      while (ends_with(base, "/")) base.pop_back();
      o.endpoint = base + std::string(signal_path(s));
    }
    o.insecure = starts_with(o.endpoint, "http://");
  } else {
    std::string ep = !specific_endpoint.empty() ? specific_endpoint
                     : !general_endpoint.empty() ? general_endpoint
                                                 : "http://localhost:4317";
    bool scheme_insecure = false, scheme_secure = false;
    if (starts_with(ep, "http://")) {
      ep = ep.substr(7);
      scheme_insecure = true;
    } else if (starts_with(ep, "https://")) {
      ep = ep.substr(8);
      scheme_secure = true;
    }
    while (ends_with(ep, "/")) ep.pop_back();
    // A gRPC target names a host and port only; a user name and password
    // before it would fail name resolution and be echoed in every error.
    if (auto at = ep.rfind('@', ep.find('/')); at != std::string::npos) ep = ep.substr(at + 1);
    o.endpoint = ep;
    auto insecure = pick(env, s, "INSECURE");
    o.insecure = scheme_insecure || (!scheme_secure && insecure && to_lower(insecure->second) == "true");
  }
  if (auto h = pick(env, s, "HEADERS")) {
    for (std::string_view item : split(h->second, ",")) {
      item = trim(item);
      if (item.empty()) continue;
      auto eq = item.find('=');
      std::string k, v;
      if (eq == std::string_view::npos || !unescape(trim(item.substr(0, eq)), k) || k.empty() ||
          !unescape(trim(item.substr(eq + 1)), v))
        return fail(errorf("{} holds a malformed header entry", h->first));
      o.headers.emplace_back(std::move(k), std::move(v));
    }
  }
  if (auto t = pick(env, s, "TIMEOUT")) {
    char* end = nullptr;
    long long ms = std::strtoll(t->second.c_str(), &end, 10);
    if (end == t->second.c_str() || *end != '\0' || ms < 0)
      return fail(errorf("{} has invalid value {}", t->first, quote(t->second)));
    if (ms > 0) o.timeout = std::chrono::milliseconds(ms);
  }
  if (auto c = pick(env, s, "CERTIFICATE")) o.certificate_file = c->second;
  if (auto c = pick(env, s, "COMPRESSION")) {
    if (c->second != "gzip" && c->second != "none")
      return fail(errorf("{} has invalid value {}", c->first, quote(c->second)));
    if (c->second == "gzip") o.compression = "gzip";
  }
  return o;
}

}  // namespace harbell::otel

/*
 * Derives answers from a configuration record without changing it: whether clustering and
 * telemetry are in effect, which region an ECR token belongs to, and which URL a health probe
 * should call. ECRRegion reduces each remote's URL to a host name and matches it against one
 * pattern. HealthURL walks the HTTP and then the HTTPS listeners and takes the first that yields a
 * usable URL. The local parsers signal unusable input by returning false, and the callers then go
 * on to the next remote or listener.
 */
#include <algorithm>
#include <regex>

#include "src/config/config.h"

namespace harbell::config {

// "Mirror-1" becomes "mirror_1". Names that differ only in case, or in '-' against '_', end up
// with the same label, and an unnamed remote is labelled by its position.
std::string RemoteConfig::BCLLabel(int position) const {
  if (Name.empty()) return std::to_string(position);
  std::string label = to_lower(Name);
  std::replace(label.begin(), label.end(), '-', '_');
  return label;
}

// An auth block must be present but hold no username and no password source; a missing block gives
// false.
bool UsesECRToken(const std::optional<RemoteAuthConfig>& auth) {
  return auth.has_value() && auth->Username.empty() && auth->PasswordEnv.empty() && auth->PasswordFile.empty();
}

Duration DiscoveryInterval(const std::optional<AwsConfig>& aws) {
  // A zero or negative interval counts as unset, so -5 gives the 15 second default.
  if (aws && aws->Interval > 0) return std::chrono::seconds(aws->Interval);
  return std::chrono::seconds(15);
}

const std::optional<AwsConfig>& ClusterConfig::GetAwsData() const {
  // The method returns a reference, so the absent value needs an object that outlives the call.
  static const std::optional<AwsConfig> kAbsent;
  if (Discovery) return Discovery->Aws;
  return kAbsent;
}

bool ClusterConfig::IsDiscoveryConfigured() const { return Discovery && Discovery->Enabled; }

bool ClusterConfig::CanBeClustered() const {
  return !PeerGroup.URL.empty() || !Peers.empty() || IsDiscoveryConfigured();
}

bool OTelConfig::hasExportEndpoint(const std::string& signal_endpoint) const {
  return !signal_endpoint.empty() || !Endpoint.empty();
}

bool OTelConfig::IsOTLPMetricsEnabled() const {
  // An empty exporter means OTLP. The comparison is case-sensitive, so "Prometheus" turns on
  // neither kind of metrics.
  return Metrics.Enabled && (Metrics.Exporter.empty() || Metrics.Exporter == "otlp") &&
         hasExportEndpoint(Metrics.Endpoint);
}
// Unlike OTLP, this exporter needs no endpoint.
bool OTelConfig::IsPrometheusMetricsEnabled() const { return Metrics.Enabled && Metrics.Exporter == "prometheus"; }
bool OTelConfig::IsMetricsEnabled() const { return IsOTLPMetricsEnabled() || IsPrometheusMetricsEnabled(); }
bool OTelConfig::IsTracingEnabled() const { return Tracing.Enabled && hasExportEndpoint(Tracing.Endpoint); }
bool OTelConfig::IsLogsEnabled() const { return Logs.Enabled && hasExportEndpoint(Logs.Endpoint); }
bool OTelConfig::IsAnyEnabled() const { return IsMetricsEnabled() || IsTracingEnabled() || IsLogsEnabled(); }

bool VirtualRegistryConfig::IsFirewallEnabled() const {
  return std::any_of(Registries.begin(), Registries.end(), [](const RegistryConfig& r) { return r.EnableFirewall; });
}

namespace {

// The registry host of Amazon ECR in the commercial, China and European
// sovereign partitions; the one group is the region.
const std::regex& ecrHost() {
  // Compiled once, on first use. The pattern accepts lower case only, so callers must lower the
  // host before matching.
  static const std::regex re(
      R"(^[0-9]{12}\.dkr\.ecr(?:-fips)?\.([a-z0-9-]+)\.(?:amazonaws\.com|amazonaws\.com\.cn|amazonaws\.eu)$)");
  return re;
}

// The host name of a URL without user info, port or brackets; empty when the
// URL has no authority.
bool urlHost(const std::string& url, std::string& host) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return false;
  for (size_t i = 0; i < scheme_end; ++i) {
    char c = url[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  std::string rest = url.substr(scheme_end + 3);
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  // The last '@' ends the user info, so "u:p@ss@host" still gives "host".
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  for (unsigned char c : authority) {
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  }
  // Brackets are handled before the port split because an IPv6 literal contains colons itself:
  // "[::1]:80" gives "::1".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    return true;
  }
  size_t colon = authority.rfind(':');
  host = colon == std::string::npos ? authority : authority.substr(0, colon);
  return true;
}

}  // namespace

// Remotes that are not ECR hosts are skipped. Several ECR remotes are fine as long as they share a
// region; a second region or no ECR remote at all is an error.
Result<std::string> RegistryConfig::ECRRegion() const {
  std::string found;
  for (const RemoteConfig& remote : Remotes) {
    std::string url = remote.URL;
    // urlHost rejects text without a scheme, so a bare host gets one. Only the host is used
    // afterwards, so the choice of scheme has no effect.
    if (url.find("://") == std::string::npos) url = "http://" + url;
    std::string host;
    if (!urlHost(url, host)) continue;
    host = to_lower(host);
    std::smatch m;
    if (!std::regex_match(host, m, ecrHost())) continue;
    std::string region = m[1].str();
    if (!found.empty() && region != found) {
      return fail(errorf("remotes are in the ECR regions {} and {}, and an ECR token is valid in only one", found,
                         region));
    }
    found = region;
  }
  if (found.empty()) {
    return fail(
        "username is required unless a remote is an ECR registry host "
        "(<account>.dkr.ecr.<region>.amazonaws.com)");
  }
  return found;
}

namespace {

// Splits "host:port" the standard way; false when it has no port part.
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    if (address.find(']', close + 1) != std::string::npos) return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return true;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  // An unbracketed IPv6 address such as "::1" is refused here, and healthURL then takes the whole
  // text as the host.
  if (address.find(':') != colon) return false;  // too many colons
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  return true;
}

bool isNumeric(const std::string& s) {
  // The limit of five digits keeps std::stoll from overflowing on the port text.
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool healthURL(const std::string& scheme, const std::string& raw_address, int64_t port, std::string& out) {
  std::string address(trim(raw_address));
  // Socket paths and abstract sockets cannot be expressed as an HTTP URL.
  if (!address.empty() && (address[0] == '/' || address[0] == '@')) return false;
  std::string host, port_text;
  if (port == 0) {
    if (address.empty()) return false;
    if (splitHostPort(address, host, port_text) && port_text == "0") return false;
  }
  // effectiveHostAndPort: a port written in the address counts when port is 0.
  int64_t effective_port = port;
  if (port == 0 && address.find(':') != std::string::npos && splitHostPort(address, host, port_text) &&
      isNumeric(port_text)) {
    effective_port = std::stoll(port_text);
  } else {
    host = address;
    // Brackets come off here because the formatting below puts them around any host that contains
    // a colon; keeping them would double them.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  // Wildcard addresses are for listening, not connecting, so the probe goes to loopback of the
  // same family.
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  else if (host == "::") host = "::1";
  if (effective_port == 0) effective_port = 80;
  if (host.find(':') != std::string::npos) {
    out = fmt::format("{}://[{}]:{}/healthz", scheme, host, effective_port);
  } else {
    out = fmt::format("{}://{}:{}/healthz", scheme, host, effective_port);
  }
  return true;
}

}  // namespace

std::pair<std::string, bool> Config::HealthURL() const {
  if (Brumel.HTTP.empty() && Brumel.HTTPS.empty()) return {"http://127.0.0.1:80/healthz", true};
  std::string url;
  for (const HTTPConfig& l : Brumel.HTTP) {
    if (healthURL("http", l.Address, l.Port, url)) return {url, true};
  }
  for (const HTTPSConfig& l : Brumel.HTTPS) {
    if (healthURL("https", l.Address, l.Port, url)) return {url, true};
  }
  // Listeners are configured but none has a usable URL, which differs from having no listeners,
  // where the default URL is returned.
  return {"", false};
}

}  // namespace harbell::config

// The whole-configuration check: every section in a fixed order, then the
// checks that span sections (certificates against ACME, the shared label name
// space, port claims).
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "src/config/validation/rules.h"
#include "src/config/validation/url.h"
#include "src/config/validation/validate.h"

namespace harbell::config {

namespace {

// Takes off one leading and one trailing bracket independently: "[::1]" gives "::1". The second
// empty test matters because "[" alone is used up by the first step, and back() on an empty view
// is undefined.
std::string strip_brackets(std::string_view h) {
  if (!h.empty() && h.front() == '[') h.remove_prefix(1);
  if (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return std::string(h);
}

// Accepts an optional sign and then digits up to the end, so "", "+" and "80a" fail. out is
// written only on success, and no port range is applied here.
bool parse_decimal(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // Tested before multiplying, because signed overflow is undefined. The largest v let through,
    // 922337203685477579, still has room for any last digit.
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = s[0] == '-' ? -v : v;
  return true;
}

// With ACME domains set, a listener without certificates is accepted and the worst outcome is a
// warning, which also appears when there are no HTTPS listeners. Without them, the first listener
// lacking certificates fails the check.
Status validateHTTPSCertificates(const Config& c) {
  const auto& https = c.Brumel.HTTPS;
  if (!c.ACME.Domains.empty()) {
    bool on443 = std::any_of(https.begin(), https.end(), [](const HTTPSConfig& l) { return l.Port == 443; });
    if (!on443) log::warn("ACME is enabled but no HTTPS listener on standard port 443");
    return ok();
  }
  for (size_t i = 0; i < https.size(); ++i) {
    if (https[i].Certificates.empty()) {
      return fail(errorf("HTTPS listener {} (address={} port={}) has no certificates configured and ACME is disabled",
                         i + 1, quote(https[i].Address), https[i].Port));
    }
  }
  return ok();
}

// Registries and bcls share one name space, compared in lower case: a registry "npm" and a bcl
// "NPM" clash. Registries go in first, so the error always names the bcl.
Status validateLabels(const Config& c) {
  std::set<std::string> names;
  int defaults = 0;
  for (const auto& r : c.VirtualRegistry.Registries) {
    names.insert(to_lower(r.Name));
    if (r.Default) ++defaults;
  }
  for (const auto& b : c.Brumel.BCLs) {
    if (!names.insert(to_lower(b.Name)).second) {
      return fail(errorf("bcl {}: name is already used by a registry or another bcl", quote(b.Name)));
    }
    if (b.Default) ++defaults;
  }
  if (defaults > 1) return fail(errorf("only one registry or bcl can be set as default (found {})", defaults));
  const auto& regs = c.VirtualRegistry.Registries;
  // defaults counts bcls as well, so a default bcl also silences this warning.
  if (regs.size() == 1 && defaults == 0 && regs[0].Routes.empty()) {
    log::warn(
        "the only registry is not the default, requests whose host does not start with its name get a 404, set "
        "default: true to serve them",
        {{"registry", regs[0].Name}});
  }
  return ok();
}

// Compares each claim with all earlier ones, so the error names the later claim first, in the
// order portClaims lists them.
Status validatePortConflicts(const Config& c) {
  std::vector<portClaim> seen;
  for (const auto& claim : portClaims(c)) {
    // Port 0 stands for no claim, as with a disabled prometheus exporter; without this skip two
    // such entries would collide.
    if (claim.port == 0) continue;
    for (const auto& earlier : seen) {
      if (earlier.port == claim.port && hostsConflict(claim.host, earlier.host)) {
        return fail(errorf("{} conflicts with {} on port {}", claim.name, earlier.name, claim.port));
      }
    }
    seen.push_back(claim);
  }
  return ok();
}

// Only warns, and only for the first registry concerned.
void warnClusterWithoutPeers(const Config& c) {
  const auto& cl = c.Cluster;
  if (!cl.PeerGroup.URL.empty() || !cl.Peers.empty() || (cl.Discovery && cl.Discovery->Enabled)) return;
  for (const auto& r : c.VirtualRegistry.Registries) {
    if (r.EnableCluster) {
      log::warn("registry has enable_cluster set but no cluster peers, peer_group or discovery are configured",
                {{"registry", r.Name}});
      return;
    }
  }
}

struct HostParts {
  std::string v4, v6;  // empty: absent; "*": any
};

// Splits a host into what it occupies per address family. "localhost" takes both loopbacks, an
// empty host takes everything, and other text with a colon counts as IPv6. Brackets must be
// stripped beforehand.
HostParts host_parts(std::string_view h) {
  if (h.empty()) return {"*", "*"};
  if (h == "0.0.0.0") return {"*", ""};
  if (h == "::") return {"", "*"};
  if (h == "127.0.0.1") return {"127.0.0.1", ""};
  if (h == "::1") return {"", "::1"};
  if (h == "localhost") return {"127.0.0.1", "::1"};
  if (h.find(':') != std::string_view::npos) return {"", std::string(h)};
  return {std::string(h), ""};
}

// An absent side never conflicts, so this test has to come before the one for "*".
bool parts_conflict(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  return a == "*" || b == "*" || a == b;
}

}  // namespace

// The port is read out of the address only when the separate port is 0: ":8443" with 0 gives an
// empty host and 8443. If splitting or parsing fails, the address is kept whole and the port stays
// 0.
std::pair<std::string, int64_t> effectiveHostAndPort(std::string_view address, int64_t port) {
  if (port == 0 && address.find(':') != std::string_view::npos) {
    std::string host, p;
    int64_t n = 0;
    if (urlcheck::split_host_port(address, host, p) && parse_decimal(p, n)) return {strip_brackets(host), n};
  }
  return {strip_brackets(address), port};
}

bool hostsConflict(std::string_view a, std::string_view b) {
  HostParts x = host_parts(a), y = host_parts(b);
  return parts_conflict(x.v4, y.v4) || parts_conflict(x.v6, y.v6);
}

std::vector<portClaim> portClaims(const Config& c) {
  std::vector<portClaim> out;
  out.push_back({"brumel admin_port", "", c.Brumel.AdminPort});
  std::string tarrow_host = strip_brackets(c.Tarrow.Address);
  if (tarrow_host == "0.0.0.0" || tarrow_host == "::") tarrow_host.clear();
  out.push_back({"tarrow", tarrow_host, c.Tarrow.Port});
  out.push_back({"tarrow.ssh", "", c.Tarrow.SSH.Port});
  const auto& m = c.OTel.Metrics;
  int64_t prom = 0;
  // An unset port becomes 9464 here so that the claim is compared under a real number; otherwise
  // prom stays 0 and is skipped.
  if (m.Enabled && m.Exporter == "prometheus") prom = m.PrometheusPort == 0 ? 9464 : m.PrometheusPort;
  out.push_back({"prometheus", "", prom});
  if (!c.ACME.Domains.empty()) out.push_back({"ACME", "127.0.0.1", c.ACME.Port});
  auto listener = [&](std::string_view kind, size_t i, std::string_view address, int64_t port) {
    auto [host, p] = effectiveHostAndPort(address, port);
    out.push_back({fmt::format("{} listener {} ({})", kind, i + 1, host.empty() ? "all interfaces" : host), host, p});
  };
  for (size_t i = 0; i < c.Brumel.HTTP.size(); ++i) listener("HTTP", i, c.Brumel.HTTP[i].Address, c.Brumel.HTTP[i].Port);
  for (size_t i = 0; i < c.Brumel.HTTPS.size(); ++i) {
    listener("HTTPS", i, c.Brumel.HTTPS[i].Address, c.Brumel.HTTPS[i].Port);
  }
  return out;
}

Status validateRemote(const FirewallConfig& c) {
  HB_TRY(checkRules(c));
  const auto& r = c.Remote;
  // Without remote_address the API address is not looked at; with it, both must be host:port.
  if (r.RemoteAddress.empty()) return ok();
  for (const auto& [key, value] : {std::pair<std::string_view, const std::string*>{"remote_address", &r.RemoteAddress},
                                   {"remote_api_address", &r.RemoteAPIAddress}}) {
    std::string host, port;
    if (!urlcheck::split_host_port(*value, host, port) || host.empty() || port.empty()) {
      return fail(errorf("{} {} must be host:port", key, quote(*value)));
    }
  }
  return ok();
}

// Stops at the first error, so the order decides which of several mistakes is reported. The label
// and port checks come after the sections they read have passed their own checks.
Status Validate(const Config& c) {
  if (auto st = Validate(c.ACME); !st) return fail(wrap(st.error(), "ACME configuration error"));
  if (auto st = Validate(c.OTel); !st) return fail(wrap(st.error(), "OTel configuration error"));
  HB_TRY(checkRules(c));
  HB_TRY(validateHTTPSCertificates(c));
  if (auto st = validateRemote(c.Firewall); !st) return fail(wrap(st.error(), "firewall configuration error"));
  HB_TRY(Validate(c.VirtualRegistry));
  if (auto st = Validate(c.Harbell); !st) return fail(wrap(st.error(), "harbell configuration error"));
  if (auto st = Validate(c.Cluster); !st) return fail(wrap(st.error(), "cluster configuration error"));
  if (auto st = ValidateTarrow(c.Tarrow); !st) return fail(wrap(st.error(), "tarrow configuration error"));
  HB_TRY(Validate(c.Brumel));
  HB_TRY(validateLabels(c));
  HB_TRY(validatePortConflicts(c));
  // Comes last, so a rejected configuration does not also produce this warning.
  warnClusterWithoutPeers(c);
  return ok();
}

}  // namespace harbell::config

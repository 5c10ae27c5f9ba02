/*
 * Turns the configured registries into an index by host and by path prefix, and finds the registry
 * for a request in it. indexRegistries validates and fills the index once, then hands it out as a
 * pointer to const, and Match only reads it. Index entries point into the registry list that the
 * router holds, so that list must stay unchanged for the router's lifetime. checkForcedEcosystems
 * is a separate check against the handler names, and parseURL splits URLs independently of the
 * router.
 */
#include "sentrel/firewall/config/registry_router.h"

#include <algorithm>

#include "base/format.h"
#include "base/redact.h"

namespace harbell::sentrel::firewall {

// An unknown name comes back in lower case and is not refused, so a caller that needs a known type
// must check it, as checkForcedEcosystems does. Aliases are compared after lowering: "Docker"
// becomes "docker", then "oci".
std::string normalizePackageType(std::string_view name) {
  if (name.empty()) return "";
  std::string n = to_lower(name);
  if (n == "go") return "golang";
  if (n == "docker") return "oci";
  if (n == "vscode") return "vscode-extension";
  if (n == "rubygems") return "gem";
  return n;
}

Result<urlParts> parseURL(std::string_view text) {
  // The text may carry a password or a token; messages show it redacted.
  auto bad = [&](std::string_view why) { return fail(errorf("parse {}: {}", quote(redact_url(text)), why)); };
  // Unsigned, because bytes from 0x80 up could otherwise be negative and pass for control
  // characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return bad("net/url: invalid control character in URL");
  }
  urlParts u;
  std::string_view rest = text;
  size_t colon = rest.find(':');
  size_t stop = rest.find_first_of("/?#");
  // A colon ends a scheme only if it comes before any '/', '?' or '#', so "//host:80" has none.
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty()) return bad("missing protocol scheme");
    bool valid = std::isalpha(static_cast<unsigned char>(scheme[0])) != 0;
    for (char c : scheme) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) valid = false;
    }
    if (valid) {
      u.scheme = to_lower(scheme);
      rest.remove_prefix(colon + 1);
    } else if (scheme.find_first_of("/?#") == std::string_view::npos) {
      return bad("first path segment in URL cannot contain colon");
    }
  }
  // Cut before the authority is split, so that an '@' or '/' in a query is not taken for part of
  // the host.
  size_t frag = rest.find_first_of("?#");
  if (frag != std::string_view::npos) rest = rest.substr(0, frag);
  if (starts_with(rest, "//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last '@' ends the user information, so a password that contains one does not leak into
    // the host.
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view port;
    // The colons inside a bracketed IPv6 address are not port separators; a port can only follow
    // the ']'.
    if (starts_with(host, "[")) {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return bad("missing ']' in host");
      port = host.substr(close + 1);
      if (!port.empty() && port[0] != ':') return bad(fmt::format("invalid port {} after host", quote(port)));
    } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
      port = host.substr(c);
    }
    // port still has its leading colon. Digits are checked but not the range, and a colon with
    // nothing after it passes.
    if (!port.empty()) {
      for (char c : port.substr(1)) {
        if (c < '0' || c > '9') return bad(fmt::format("invalid port {} after host", quote(port)));
      }
    }
    u.host = std::string(host);
  }
  u.path = std::string(rest);
  return u;
}

namespace {

// Lower-cases the result to agree with the keys that indexRegistries stores in byHost_.
std::string hostOnly(std::string_view host) {
  // "[::1]:80" -> "[::1]"; "a:80" -> "a"; a bracketed address without a
  // port stays as written.
  if (starts_with(host, "[")) {
    size_t close = host.find(']');
    if (close != std::string_view::npos) return to_lower(host.substr(0, close + 1));
    return to_lower(host);
  }
  size_t c = host.rfind(':');
  if (c != std::string_view::npos) host = host.substr(0, c);
  return to_lower(host);
}

// The match must end at a path segment: "/npm" matches "/npm" and "/npm/x" but not "/npmx".
// Prefixes must come without a trailing slash, and the size test keeps the index within path.
bool prefixMatches(std::string_view prefix, std::string_view path) {
  return starts_with(path, prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

Result<RegistryRouterPtr> indexRegistries(std::vector<RegistryConfig> registries) {
  auto r = std::shared_ptr<registryRouter>(new registryRouter());
  // The list reaches its final place before any pointer into it is taken, since both indexes hold
  // addresses of its elements.
  auto regs = std::make_shared<const std::vector<RegistryConfig>>(std::move(registries));
  r->registries_ = regs;
  std::map<std::string, bool> names;
  std::map<std::string, const RegistryConfig*> byPrefix;
  for (size_t i = 0; i < regs->size(); ++i) {
    const RegistryConfig& reg = (*regs)[i];
    if (auto st = reg.Validate(); !st) return fail(wrapf(st.error(), "registries[{}]", i));
    if (names.count(reg.Name) > 0) return fail(errorf("registries[{}]: duplicate name {}", i, quote(reg.Name)));
    names[reg.Name] = true;
    for (size_t j = 0; j < reg.Routes.size(); ++j) {
      const RouteConfig& route = reg.Routes[j];
      std::string host = to_lower(trim(route.Host));
      if (!host.empty()) {
        // A host can be bound only once, even by two routes of the same registry.
        auto it = r->byHost_.find(host);
        if (it != r->byHost_.end()) {
          return fail(errorf("registries[{}] {}: host {} already bound to registry {}", i, quote(reg.Name), quote(host),
                             quote(it->second.reg->Name)));
        }
        r->byHost_[host] = {&reg, &route};
      }
      std::string prefix(trim(route.PathPrefix));
      // A route may have both a host and a prefix, and is then indexed under each.
      if (!prefix.empty()) {
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        // An empty prefix would match every path that starts with a slash.
        if (prefix.empty()) {
          return fail(errorf("registries[{}] {}: routes[{}]: path_prefix {} is empty after normalisation", i,
                             quote(reg.Name), j, quote(route.PathPrefix)));
        }
        // Compared after the slashes are removed, so "/pypi/" and "/pypi" collide.
        auto it = byPrefix.find(prefix);
        if (it != byPrefix.end()) {
          return fail(errorf("registries[{}] {}: routes[{}]: path_prefix {} already bound to registry {}", i,
                             quote(reg.Name), j, quote(prefix), quote(it->second->Name)));
        }
        byPrefix[prefix] = &reg;
        r->prefixes_.push_back({prefix, {&reg, &route}});
      }
    }
  }
  // Match takes the first hit, so longer prefixes must come first: "/npm/internal" before "/npm".
  std::stable_sort(r->prefixes_.begin(), r->prefixes_.end(),
                   [](const auto& a, const auto& b) { return a.prefix.size() > b.prefix.size(); });
  return RegistryRouterPtr(std::move(r));
}

// A bound host settles the registry, and prefixes then serve only to strip that registry's own
// prefix from the path. Prefixes of all registries are tried only when the host is empty or
// unbound.
routeMatch registryRouter::Match(std::string_view hostHeader, std::string_view path) const {
  routeMatch m;
  std::string host = hostOnly(hostHeader);
  if (!host.empty()) {
    auto it = byHost_.find(host);
    if (it != byHost_.end()) {
      const routeEntry& h = it->second;
      for (const auto& p : prefixes_) {
        if (p.entry.reg != h.reg || !prefixMatches(p.prefix, path)) continue;
        m.registry = h.reg;
        m.path = std::string(path.substr(p.prefix.size()));
        m.prefix = p.prefix;
        // The host route's setting wins, and the prefix route's fills in when that is empty.
        m.forceEcosystem = !h.route->ForceEcosystem.empty() ? h.route->ForceEcosystem : p.entry.route->ForceEcosystem;
        m.found = true;
        return m;
      }
      // None of this registry's prefixes fits, so the path is passed on whole.
      m.registry = h.reg;
      m.path = std::string(path);
      m.forceEcosystem = h.route->ForceEcosystem;
      m.found = true;
      return m;
    }
  }
  for (const auto& p : prefixes_) {
    if (!prefixMatches(p.prefix, path)) continue;
    m.registry = p.entry.reg;
    m.path = std::string(path.substr(p.prefix.size()));
    m.prefix = p.prefix;
    m.forceEcosystem = p.entry.route->ForceEcosystem;
    m.found = true;
    return m;
  }
  // found is false and registry is null, so callers must test found first.
  return m;
}

// Only the route's side is normalised, so handlerTypes must already hold names such as "oci", not
// "docker". The message quotes the setting as configured.
Status checkForcedEcosystems(const std::vector<RegistryConfig>& registries, const std::set<std::string>& handlerTypes) {
  for (const auto& reg : registries) {
    for (const auto& route : reg.Routes) {
      std::string eco = normalizePackageType(route.ForceEcosystem);
      if (!eco.empty() && handlerTypes.count(eco) == 0) {
        return fail(errorf("registry {} route {}: unknown force_ecosystem {}", quote(reg.Name), route.describe(),
                           quote(route.ForceEcosystem)));
      }
    }
  }
  return ok();
}

}  // namespace harbell::sentrel::firewall

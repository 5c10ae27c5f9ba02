#include "sentrel/firewall/proxy/standalone.h"

#include "sentrel/firewall/repos/artifactory.h"
#include "sentrel/firewall/repos/artifactory_repository_path.h"
#include "sentrel/firewall/proxy/detect.h"
#include "sentrel/firewall/logs/identity.h"
#include "sentrel/firewall/config/registry_router.h"
#include "base/format.h"
#include "base/http/message.h"

namespace harbell::sentrel::firewall {

namespace {

// Host and port of a "host:port" text ("[::1]:80" keeps its brackets).
std::pair<std::string, std::string> splitHostPort(std::string_view hp) {
  if (starts_with(hp, "[")) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return {std::string(hp), ""};
    std::string_view rest = hp.substr(close + 1);
    return {std::string(hp.substr(0, close + 1)), rest.size() > 1 && rest[0] == ':' ? std::string(rest.substr(1)) : ""};
  }
  size_t c = hp.rfind(':');
  if (c == std::string_view::npos) return {std::string(hp), ""};
  return {std::string(hp.substr(0, c)), std::string(hp.substr(c + 1))};
}

// Whether a request path has a "." or ".." segment, as sent or once its
// escapes are decoded ("%2e%2e", "..%2f"), or still holds an escape of ".",
// "/" or backslash after that one decoding. The firewall judges the package the
// path names as written, while an upstream that resolves such segments would
// serve another one (or leave the route's prefix): "/npm/ok/../evil" must not
// pass as a request for "ok". Servlet containers read "..;x" as "..", and
// some servers take a backslash for a slash, so both end a segment here too.
bool hasDotSegment(std::string_view path) {
  auto dotted = [](std::string_view p) {
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find_first_of("/\\", i);
      if (j == std::string_view::npos) j = p.size();
      std::string_view seg = p.substr(i, j - i);
      seg = seg.substr(0, seg.find(';'));
      if (seg == "." || seg == "..") return true;
      i = j + 1;
    }
    return false;
  };
  if (dotted(path)) return true;
  if (path.find('%') == std::string_view::npos) return false;
  // Lenient: a malformed escape elsewhere must not hide a well-formed one.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto escaped = [&](std::string_view p, size_t i) -> int {
    if (i + 2 >= p.size() || p[i] != '%' || hex(p[i + 1]) < 0 || hex(p[i + 2]) < 0) return -1;
    return hex(p[i + 1]) * 16 + hex(p[i + 2]);
  };
  std::string decoded;
  decoded.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    int c = escaped(path, i);
    if (c >= 0) {
      decoded.push_back(static_cast<char>(c));
      i += 2;
    } else {
      decoded.push_back(path[i]);
    }
  }
  if (dotted(decoded)) return true;
  // An upstream that decodes once more would find a dot segment the check
  // above never saw.
  for (size_t i = 0; i + 2 < decoded.size(); ++i) {
    int c = escaped(decoded, i);
    if (c == '.' || c == '/' || c == '\\') return true;
  }
  return false;
}

bool wildcardHost(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::" || host == "[::0]";
}

}  // namespace

std::string requestPackageType(const firewallProxy& proxy, const RegistryConfig& registry, const http::Request& r,
                               std::string_view forced) {
  std::string type = normalizePackageType(forced);
  if (type.empty()) type = normalizePackageType(DetectPackageType(r));
  if (type.empty()) {
    proxy.logger.debug("could not detect package type", {{"registry", registry.Name},
                                                         {"path", r.path},
                                                         {"accept", r.headers.get("Accept")},
                                                         {"user_agent", r.headers.get("User-Agent")}});
  }
  return type;
}

std::string standaloneBaseURL(const firewallProxy& proxy, const RegistryConfig& registry, const http::Request& r) {
  if (!registry.BaseURL.empty()) return registry.BaseURL;
  // A shared cache in front of the firewall may serve a rewritten manifest
  // to every client: its links must not name whatever Host one client sent.
  auto [listenHost, listenPort] = splitHostPort(proxy.listenAddr());
  std::string host;
  std::string requested = to_lower(splitHostPort(r.headers.get("Host")).first);
  for (const auto& route : registry.Routes) {
    std::string configured = to_lower(trim(route.Host));
    if (!configured.empty() && configured == requested) {
      host = configured;
      break;
    }
  }
  if (host.empty() && !wildcardHost(listenHost)) host = listenHost;
  if (host.empty() || listenPort.empty() || listenPort == "0") return "";
  std::string base = "http://" + host;
  if (listenPort != "80") base += ":" + listenPort;
  return base;
}

std::string missingBaseURL(const RegistryConfig& registry, std::string_view listenAddr) {
  if (!registry.BaseURL.empty()) return "";
  auto [listenHost, listenPort] = splitHostPort(listenAddr);
  if (listenPort.empty() || listenPort == "0") return "the proxy's port is chosen when it starts";
  if (!wildcardHost(listenHost)) return "";
  for (const auto& route : registry.Routes)
    if (!trim(route.Host).empty()) return "";
  return "no host route names its host and the proxy listens on every address";
}

FirewallRequestContext contextFromRegistry(const firewallProxy& proxy, const proxySettings& settings,
                                           const RegistryConfig& registry, const http::Request& r,
                                           std::string_view prefix, std::string_view packageType) {
  FirewallRequestContext ctx;
  std::string remote = registry.RemoteURL;
  while (!remote.empty() && remote.back() == '/') remote.pop_back();
  remote.append(prefix).append(r.path);
  if (!r.query.empty()) remote.append("?").append(r.query);
  ctx.RemoteURL = std::move(remote);
  ctx.BaseURL = standaloneBaseURL(proxy, registry, r);
  ctx.PathPrefix = std::string(prefix);
  ctx.PackageType = std::string(packageType);
  ctx.RegistryName = registry.Name;
  ctx.Logger = proxy.logger;
  ctx.Metrics = std::const_pointer_cast<Metrics>(proxy.metrics);
  ctx.JSONCodec = settings.JSONCodec;
  ctx.PreserveManifest = settings.PreserveManifest;
  ctx.MaxManifestSize = settings.MaxManifestSize;
  ctx.Integrated = false;
  return ctx;
}

std::optional<authorizedCaller> authorize(firewallProxy& proxy, http::ResponseWriter& w, http::Request& r,
                                          const PolicyPtr& defaultPolicy) {
  if (!proxy.authenticator) return authorizedCaller{defaultPolicy, nullptr};
  return authorizeCaller(proxy, w, r);
}

std::pair<std::string, std::string> standaloneRepositoryPath(firewallProxy& proxy, const http::Request& r,
                                                             const RegistryConfig& registry, std::string_view prefix,
                                                             const proxySettings& settings) {
  if (!proxy.repoTypes || (r.method != "GET" && r.method != "HEAD")) return {};
  std::string full = std::string(prefix) + r.path;
  auto file = ArtifactoryRepositoryPath(full);
  if (!file) return {};
  auto remote = http::parse_url(registry.RemoteURL);
  if (!remote || remote->host.empty()) return {};
  std::string m = remote->scheme + "://" + remote->authority();
  artifactoryLookup l;
  l.remote = m;
  l.repo = file->repository;
  if (auto creds = UpstreamCredentials(&r.headers)) l.client = *creds;
  if (m == settings.ArtifactoryRemote) l.account = settings.ArtifactoryAccount;
  l.ttl = settings.ArtifactoryTypeTTL;
  auto type = proxy.repoTypes->packageType(l);
  if (!type) {
    proxy.logger.debug("artifactory repository path: repository type unknown",
                       {{"registry", registry.Name}, {"repository", file->repository}, {"err", type.error()}});
    return {};
  }
  if (proxy.transformer(*type) == nullptr) return {};
  if (!repoManagerPrefix(full, *type).empty()) return {*type, ""};
  return {*type, file->file};
}

void firewallProxy::standaloneRequest(http::Request& r, http::ResponseWriter& w) {
  requestSnapshot snap = snapshot();
  if (!snap.settings || !snap.settings->Router) {
    w.headers().set("Retry-After", "5");
    http::write_error(w, 503, "No routes loaded yet");
    return;
  }
  if (hasDotSegment(r.path)) {
    logger.debug("standalone route: dot segment in path", {{"path", r.path}});
    http::write_error(w, 400, "Bad request");
    return;
  }
  // A run of slashes is read and forwarded as one: an upstream that merges
  // them would serve "/a//b" as "/a/b", which no handler would have judged.
  if (r.path.find("//") != std::string::npos) {
    std::string merged;
    merged.reserve(r.path.size());
    for (char c : r.path) {
      if (c != '/' || merged.empty() || merged.back() != '/') merged.push_back(c);
    }
    r.path = std::move(merged);
  }
  routeMatch m = snap.settings->Router->Match(r.headers.get("Host"), r.path);
  if (!m.found || m.registry == nullptr) {
    logger.debug("standalone route: no registry matches", {{"host", r.headers.get("Host")}, {"path", r.path}});
    http::write_error(w, 404, "Not found");
    return;
  }
  std::string residual = m.path;
  if (residual.empty() || residual.front() != '/') residual.insert(residual.begin(), '/');
  r.path = residual;
  r.target = r.query.empty() && r.target.find('?') == std::string::npos ? residual : residual + "?" + r.query;

  std::string type = requestPackageType(*this, *m.registry, r, m.forceEcosystem);
  auto authorized = authorize(*this, w, r, snap.policy);
  if (!authorized) return;

  std::pair<std::string, std::string> repoPath;
  if (m.forceEcosystem.empty()) repoPath = standaloneRepositoryPath(*this, r, *m.registry, m.prefix, *snap.settings);

  FirewallRequestContext ctx = contextFromRegistry(*this, *snap.settings, *m.registry, r, m.prefix,
                                                   repoPath.first.empty() ? type : repoPath.first);
  ctx.repositoryPathFile = repoPath.second;
  if (authorized->credential) ctx.credential = authorized->credential;
  if (ctx.BaseURL.empty()) {
    if (policyWarns.allow(model::KeyOf("base_url:" + m.registry->Name, 0), warnLimiter::Clock::now())) {
      logger.warn("registry has no base_url and no host route names the request's host; set base_url",
                  {{"registry", m.registry->Name}});
    }
    http::write_error(w, 500, "Registry base URL is not configured");
    return;
  }
  requestSnapshot authorizedSnap{snap.settings, authorized->policy};
  proxy(r, w, authorizedSnap, std::move(ctx));
}

}  // namespace harbell::sentrel::firewall

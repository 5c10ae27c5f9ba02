// Which requests of the standalone proxy listener are served on fibers:
// downloads the router sends straight to the upstream, whose only waits are
// on the client's and the upstream's sockets.
#include <memory>

#include "sentrel/firewall/config/registry_router.h"
#include "sentrel/firewall/proxy/firewall_proxy.h"

namespace harbell::sentrel::firewall {

namespace {

// Whether no rule of the policy, nor its default, gives any version a
// quarantine window: every handler that reads a path may otherwise date
// the version through its upstream's metadata, a look-up that waits for
// whichever request fetches it first. Remembered, per thread, for the
// policy last asked about, since a policy is immutable.
bool windowless(const PolicyPtr& policy) {
  thread_local std::weak_ptr<const Policy> seen;
  thread_local bool answer = false;
  if (seen.lock() == policy) return answer;
  bool none = policy->DefaultQuarantineDays <= 0;
  auto gives = [](const model::RulePtr& rule) { return rule && rule->QuarantineDays && *rule->QuarantineDays > 0; };
  if (gives(policy->Engine.DefaultRule())) none = false;
  for (const auto& rs : policy->Engine.attached()) {
    if (!none) break;
    if (!rs) continue;
    for (const auto& rule : rs->rules) {
      if (gives(rule)) {
        none = false;
        break;
      }
    }
  }
  seen = policy;
  answer = none;
  return answer;
}

}  // namespace

// Asked before the handler runs, on an I/O thread or on the fiber that
// served the connection's previous request; it reads what the handler will
// read and declines whatever may wait on more than sockets: a caller to
// authorize, a repository type to look up (a route without a forced
// ecosystem), a publish time to look up (a handler that dates downloads,
// or a policy with a window), a manifest to rewrite or a cached answer to
// look up (only a file of one version is passed), a body to read, an
// audit sink that may stall, debug lines (a log line may wait on whatever
// reads the log), and paths the handler
// first rewrites (runs of slashes, dot segments, path parameters). What it
// passes, the handler answers as ever.
bool firewallProxy::servesOnFiber(const http::Request& r) const {
  if ((r.method != "GET" && r.method != "HEAD") || r.content_length != 0) return false;
  if (authenticator || !auditLogger || !auditLogger->writesAtOnce()) return false;
  if (logger.enabled(log::Level::kDebug)) return false;
  if (r.path.find("//") != std::string::npos || r.path.find("/.") != std::string::npos ||
      r.path.find(';') != std::string::npos || r.path.find('%') != std::string::npos) {
    return false;
  }
  requestSnapshot snap = snapshot();
  if (!snap.settings || !snap.settings->Router || !snap.policy || !windowless(snap.policy)) return false;
  routeMatch m = snap.settings->Router->Match(r.headers.get("Host"), r.path);
  if (!m.found || m.registry == nullptr || m.forceEcosystem.empty()) return false;
  const Transformer* handler = transformer(normalizePackageType(m.forceEcosystem));
  if (handler == nullptr || handler_cast<PublishTimeResolver>(handler) != nullptr ||
      handler_cast<CachingTransformer>(handler) != nullptr) {
    return false;
  }
  // A file of one version, passed on as the upstream sends it.
  auto isFile = [handler](const http::Request& shown) {
    return handler->ExtractArtifactInfo(shown) && !handler->ExtractPackageInfo(shown) &&
           !handler->IsTransformResponse(shown);
  };
  // The handler reads the request with the route's path; a route that
  // keeps the path whole (a host's) shows it the request as it came, which
  // is then not copied.
  const bool slashed = !m.path.empty() && m.path.front() == '/';
  const std::string_view target = r.target;
  const bool asCame = slashed && m.path == r.path &&
                      (r.query.empty() ? target == r.path
                                       : target.size() == r.path.size() + 1 + r.query.size() &&
                                             target.starts_with(r.path) && target[r.path.size()] == '?' &&
                                             target.ends_with(r.query));
  if (asCame) return isFile(r);
  http::Request shown = r;
  shown.path = slashed ? m.path : "/" + m.path;
  shown.target = shown.query.empty() ? shown.path : shown.path + "?" + shown.query;
  return isFile(shown);
}

}  // namespace harbell::sentrel::firewall

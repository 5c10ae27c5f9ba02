// The standalone deployment's request handling: each request on the proxy
// listener is tied to a configured registry by the router, its ecosystem
// forced by the route or detected, its caller authorized, an Artifactory
// storage path read, and the request handed to the shared request path.
// firewallProxy::standaloneRequest (declared with the proxy) is the entry.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sentrel/firewall/config/config.h"
#include "sentrel/firewall/proxy/embedder.h"
#include "sentrel/firewall/proxy/firewall_proxy.h"
#include "sentrel/firewall/handler/request_context.h"
#include "base/http/server.h"

namespace harbell::sentrel::firewall {

// The handlers a request could be judged by, keyed by package type.
using handlerMap = std::map<std::string, TransformerPtr, std::less<>>;

// Which handler judges a request on a route, chosen from what the client
// cannot use to escape a rule: the route's forced ecosystem, else the only
// ecosystem the registry's routes force, else the ecosystem a repository
// manager's API prefix in the path names, else the path. Headers (vendor
// headers, Accept, User-Agent) never pick a handler that another one that
// reads the path would overrule: every handler that reads the path as its
// own judges it first.
struct packageTypeChoice {
  std::string type;  // the handler the request goes through; may be empty
  // Set when the path is read only as the file name of a package version
  // (a Python distribution at a path no handler reads): the request is
  // judged as that repository file.
  std::string repositoryFile;
  // Set when no handler can be chosen without trusting the client: the
  // request is refused with this reason.
  std::string refusal;
  // Set when the route guards the ecosystem: it forces it, it is the only
  // one the registry's routes force, or the path's repository-manager API
  // prefix names it. A path its handler cannot identify is then refused
  // (see unidentifiedPath).
  bool guarded = false;
};

// The context a handler's publish-time look-up runs with, for a request of
// the given type on the request's registry.
using lookupContext = std::function<FirewallRequestContext(const std::string& type)>;

// policy may be null (nothing is refused by rules then: the request path
// refuses a request without a policy itself). Every handler that reads the
// path judges it as its own download check would: a rule it enforces as
// deny, a path it refuses, and, with contextFor, a quarantine by publish
// time. A publish time is looked up only for a handler that is not chosen
// otherwise and whose rules give the version a quarantine window (the chosen
// handler's own download check looks it up). Each handler judges the path
// both as it is and as it reads once the repository-manager prefix of its
// own type is moved out (behind the route's routePrefix), as the request
// path moves it for the handler chosen.
packageTypeChoice choosePackageType(const handlerMap& handlers, const RegistryConfig& registry,
                                    const http::Request& r, std::string_view forced, const PolicyPtr& policy,
                                    const lookupContext& contextFor = {}, std::string_view routePrefix = {});

// How a handler identifies a request, as it reads it: a package, version or
// listing of its own; else the file name of a package version it reads
// (judged as that repository file); else a path of its ecosystem that names
// no package; else nothing.
enum class identification { read, file, noPackage, none };
identification identify(const Transformer& handler, const http::Request& r);
// The same, asked through the request's reading by its handler.
identification identify(const Transformer& handler, const http::Request& r, HandlerReading& reading);

// Whether the request, as the handler reads it, names nothing the handler
// can identify: no package, version, listing or repository file, and no path
// of the ecosystem that names no package. A handler that also guards its
// own unread paths (PathGuard) does so on every route; on a route that
// guards its ecosystem it names what it does not read here too.
bool unidentifiedPath(const Transformer& handler, const http::Request& r);

// The route's forced ecosystem, else the type choosePackageType picks,
// normalised; empty (logged at debug level) when neither names one.
packageTypeChoice requestPackageType(const firewallProxy& proxy, const RegistryConfig& registry,
                                     const http::Request& r, std::string_view forced, const PolicyPtr& policy,
                                     const lookupContext& contextFor = {}, std::string_view routePrefix = {});

// The public base of a registry's rewritten links. base_url when set;
// otherwise built only from configured values, never from what a client
// sends: the matched host route's host, else the proxy listener's own
// address, with the listener's port. Empty when neither names a host a
// client can reach (a listener on every address with a prefix route):
// such a registry needs base_url.
std::string standaloneBaseURL(const firewallProxy& proxy, const RegistryConfig& registry, const http::Request& r);

// Why standaloneBaseURL can never give registry a base behind a listener on
// listenAddr ("host:port"), so that every request for it would fail; empty
// when it can.
std::string missingBaseURL(const RegistryConfig& registry, std::string_view listenAddr);

// The request context of a request matched to registry with prefix; r's
// path is already the residual path.
FirewallRequestContext contextFromRegistry(const firewallProxy& proxy, const proxySettings& settings,
                                           const RegistryConfig& registry, const http::Request& r,
                                           std::string_view prefix, std::string_view packageType);

// The policy to evaluate against: the default one without an authenticator,
// else what caller authorization decides (nothing when it refused and
// answered).
std::optional<authorizedCaller> authorize(firewallProxy& proxy, http::ResponseWriter& w, http::Request& r,
                                          const PolicyPtr& defaultPolicy);

// What refuses a path as one of a registry's ecosystems reads it: the rule
// that denies the package or version that ecosystem reads (and what it
// read), or, with no target, a path the ecosystem refuses as one it cannot
// read.
struct readingRefusal {
  std::string type;
  std::optional<model::Target> target;
  model::RulePtr rule;
};

// The first of types (comma-separated, the registry's ecosystems) whose
// reading of path its own download check would refuse. A registry of
// several ecosystems types a request by what its client says and judges
// it as that one; the client must not pick the reading that passes.
std::optional<readingRefusal> refusingReading(const handlerMap& handlers, std::string_view path,
                                              std::string_view types, const std::string& registry,
                                              const PolicyPtr& policy);

// The package type and repository file of an Artifactory storage path
// (either may be empty); kUnknownRepositoryType as the type when the
// repository manager could not say what the repository holds.
inline constexpr std::string_view kUnknownRepositoryType = "\x01unknown";
std::pair<std::string, std::string> standaloneRepositoryPath(firewallProxy& proxy, const http::Request& r,
                                                             const RegistryConfig& registry, std::string_view prefix,
                                                             const proxySettings& settings);

}  // namespace harbell::sentrel::firewall

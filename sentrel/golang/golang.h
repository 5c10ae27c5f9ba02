// The firewall's handler for Go module proxies: version lists lose the
// versions the policy denies, hides or quarantines, and the single-version
// answers (.info, .mod and @latest) of such a version become a plain-text
// refusal. A list carries no times, so a version a quarantine may apply to is
// timed by its ".info" answer, through the publish-time resolver. Module
// downloads (.zip) meet only the preflight.
//
// Threads: one handler serves every request; the resolver is installed once
// at start, before traffic.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sentrel/firewall/handler/transformer.h"
#include "sentrel/golang/resolver.h"
#include "base/error.h"

namespace harbell::sentrel::golang {

// One request of the module proxy protocol, its module path decoded and
// split: the namespace is the lower-cased path up to its last "/", the name
// the last element. Version is empty for "list" and "latest".
struct goRequest {
  std::string Kind;  // "info", "mod", "zip", "list" or "latest"
  std::string Namespace;
  std::string Name;
  std::string Version;
};

// The request a path names, or nothing for a path that is not the
// protocol's (bad escaping, an invalid module path or version, the checksum
// database under "/sumdb/").
std::optional<goRequest> parseGoPath(std::string_view path);

// The protocol's case encoding: "!x" stands for "X"; upper case, non-ASCII
// and a "!" not followed by a lower-case letter are refused.
std::optional<std::string> unescapeString(std::string_view escaped);
// The module rules: a module path, and a version as a file-name element.
Status CheckPath(std::string_view path);
Status CheckVersionElement(std::string_view version);

class GolangTransformer : public firewall::Transformer {
 public:
  // Installs the publish-time source of version lists. Without one, a listed
  // version a quarantine may apply to has no known time.
  void SetResolver(PublishTimeResolverPtr resolver) { resolver_.store(std::move(resolver)); }

  std::optional<firewall::PackageRef> ExtractArtifactInfo(const http::Request& request) const override;
  std::optional<firewall::PackageRef> ExtractPackageInfo(const http::Request& request) const override;
  bool IsTransformResponse(const http::Request& request) const override;
  void ModifyRequest(http::Request& request, firewall::FirewallRequestContext& ctx) const override;
  std::string TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                firewall::FirewallRequestContext& ctx) const override;
  void WritePreflightDeny(http::ResponseWriter& w, const http::Request& request, const model::Rule& rule,
                          const log::Logger& logger) const override;
  // The checksum database the proxy passes through.
  bool NamesNoPackage(const http::Request& request) const override;

 private:
  std::atomic<PublishTimeResolverPtr> resolver_;
};

// A handler for the table under "golang" (a new one each call, so that each
// table's handler gets its own resolver).
std::shared_ptr<GolangTransformer> Transformer();

// The rule for one version of a module, with the shared per-version routine.
model::RulePtr GolangEvaluatePackage(std::string_view ns, std::string_view name, std::string_view version,
                                     const firewall::FirewallRequestContext& ctx);

inline constexpr std::string_view kInternalError = "internal error processing go module response";

}  // namespace harbell::sentrel::golang

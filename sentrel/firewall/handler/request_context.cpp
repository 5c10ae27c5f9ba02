#include "sentrel/firewall/handler/request_context.h"

#include "sentrel/firewall/config/registry_router.h"
#include "base/format.h"

namespace harbell::sentrel::firewall {

const ErrorKind ErrUnsignedArtifactURL{"artifact URL carries no verifiable publish time"};
const ErrorKind ErrTamperedArtifactURL{"artifact URL publish time failed verification"};
const ErrorKind ErrExpiredArtifactURL{"artifact URL has expired"};
const ErrorKind ErrPublishTimeNotHeld{"publish time not held"};

const std::array<std::string_view, 4>& fwHeaders() {
  static const std::array<std::string_view, 4> kHeaders{"FW-Package-Type", "FW-Base-URL", "FW-Remote-URL",
                                                        "FW-Registry-Name"};
  return kHeaders;
}

Result<FirewallRequestContext> NewRequestContext(http::Request& request, const log::Logger& logger) {
  FirewallRequestContext ctx;
  ctx.Integrated = true;
  ctx.Logger = logger;
  ctx.PackageType = normalizePackageType(request.headers.get("FW-Package-Type"));
  ctx.BaseURL = request.headers.get("FW-Base-URL");
  ctx.RemoteURL = request.headers.get("FW-Remote-URL");
  ctx.RegistryName = request.headers.get("FW-Registry-Name");
  for (auto name : fwHeaders()) {
    if (request.headers.get(name).empty()) return fail(errorf("missing required header: {}", name));
    request.headers.del(name);
  }
  return ctx;
}

Status FirewallRequestContext::Validate() const {
  if (!Logger.handler()) return fail("FirewallRequestContext logger is not set");
  if (!Evaluation.present()) return fail("FirewallRequestContext evaluation is not set");
  if (!Evaluation.Policy()) return fail("FirewallRequestContext evaluation has no rule engine");
  if (BaseURL.empty()) return fail("FirewallRequestContext base URL is not set");
  if (RemoteURL.empty()) return fail("FirewallRequestContext remote URL is not set");
  if (RegistryName.empty()) return fail("FirewallRequestContext registry name is not set");
  return ok();
}

std::string FirewallRequestContext::StripPath(std::string_view path) const {
  if (PathPrefix.empty()) return std::string(path);
  std::string prefix = PathPrefix;
  if (prefix.front() != '/') prefix.insert(prefix.begin(), '/');
  if (prefix.back() == '/') prefix.pop_back();
  if (starts_with(path, prefix)) return std::string(path.substr(prefix.size()));
  return std::string(path);
}

std::string FirewallRequestContext::UpstreamURL(std::string_view path) const {
  auto remote = http::parse_url(RemoteURL);
  if (!remote || remote->host.empty()) return {};
  http::Url u;
  u.scheme = remote->scheme;
  u.host = remote->host;
  u.port = remote->port;
  u.path = PathPrefix + std::string(path);
  // Joined right after the host, a path without its leading "/" (such as
  // "@evil.example/x" or ".evil.example/x") would name another host.
  if (u.path.empty() || u.path.front() != '/') u.path.insert(u.path.begin(), '/');
  return u.text();
}

firewall::Evaluation FirewallRequestContext::IntegrityEvaluation() const {
  return Integrity.present() ? Integrity : Evaluation;
}

}  // namespace harbell::sentrel::firewall

#include "sentrel/firewall/handler/request_context.h"

#include <cstring>

#include "sentrel/firewall/config/registry_router.h"
#include "sentrel/firewall/handler/transformer.h"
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

namespace harbell::sentrel::firewall {

bool HandlerReading::of(const Transformer& h, const http::Request& r) const {
  if (handler_ != &h || r.method.size() != methodSize_ || r.path.size() != pathSize_ ||
      r.target.size() != targetSize_) {
    return false;
  }
  const char* method = key_.data();
  const char* path = method + methodSize_;
  const char* target = targetIsPath_ ? path : path + pathSize_;
  return std::memcmp(method, r.method.data(), methodSize_) == 0 && std::memcmp(path, r.path.data(), pathSize_) == 0 &&
         std::memcmp(target, r.target.data(), targetSize_) == 0;
}

bool HandlerReading::known(const Transformer& h, const http::Request& r, uint8_t part) {
  if (!of(h, r)) {
    const bool targetIsPath = r.target == r.path;
    const size_t size = r.method.size() + r.path.size() + (targetIsPath ? 0 : r.target.size());
    // What it held is dropped where it is read anew: all of it by a
    // RequestReader, each answer of its own method when it is asked.
    known_ = 0;
    if (size > kKeyRoom) {
      // Held nowhere: asked of the handler each time.
      handler_ = nullptr;
    } else {
      handler_ = &h;
      methodSize_ = static_cast<uint16_t>(r.method.size());
      pathSize_ = static_cast<uint16_t>(r.path.size());
      targetSize_ = static_cast<uint16_t>(r.target.size());
      targetIsPath_ = targetIsPath;
      char* k = key_.data();
      std::memcpy(k, r.method.data(), methodSize_);
      std::memcpy(k + methodSize_, r.path.data(), pathSize_);
      if (!targetIsPath) std::memcpy(k + methodSize_ + pathSize_, r.target.data(), targetSize_);
    }
  }
  if ((known_ & part) != 0) return true;
  if (const auto* reader = handler_cast<RequestReader>(&h)) {
    v_ = reader->ReadRequest(r);
    known_ = handler_ != nullptr ? kAll : 0;
    return true;
  }
  if (handler_ != nullptr) known_ |= part;
  return false;
}

const std::optional<PackageRef>& HandlerReading::Package(const Transformer& h, const http::Request& r) {
  if (!known(h, r, kPackage)) v_.Package = h.ExtractPackageInfo(r);
  return v_.Package;
}

const std::optional<PackageRef>& HandlerReading::Artifact(const Transformer& h, const http::Request& r) {
  if (!known(h, r, kArtifact)) v_.Artifact = h.ExtractArtifactInfo(r);
  return v_.Artifact;
}

bool HandlerReading::Listing(const Transformer& h, const http::Request& r) {
  if (!known(h, r, kListing)) v_.Listing = h.IsTransformResponse(r);
  return v_.Listing;
}

bool HandlerReading::RefusesUnrecognised(const Transformer& h, const http::Request& r) {
  if (!known(h, r, kRefuses)) {
    const auto* guard = handler_cast<PathGuard>(&h);
    v_.RefusesUnrecognised = guard != nullptr && guard->RefusesUnrecognisedPath(r);
  }
  return v_.RefusesUnrecognised;
}

bool HandlerReading::NamesNoPackage(const Transformer& h, const http::Request& r) {
  if (!known(h, r, kNoPackage)) v_.NamesNoPackage = h.NamesNoPackage(r);
  return v_.NamesNoPackage;
}

}  // namespace harbell::sentrel::firewall

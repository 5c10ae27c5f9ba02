// The npm handler: serves npm clients. Every version of a package document
// (packument) is judged, after its registry signatures are verified when
// signing keys are loaded; denied, hidden and quarantined versions stay in the
// document, recorded, and are never made dist-tags.latest; every tarball link
// is moved onto the firewall; blocked tarballs are refused with npm's JSON
// error shape.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sentrel/firewall/handler/transformer.h"
#include "sentrel/jsoncodec/jsoncodec.h"

namespace harbell::sentrel::npm {

// "no valid versions remaining after firewall evaluation"
extern const ErrorKind NPMErrNoVersions;

class SignatureVerifier;
struct keySet;

class NPMTransformer : public firewall::Transformer,
                       public firewall::DownloadLinkRewriter,
                       public firewall::TrustUser,
                       public firewall::PathGuard,
                       public firewall::RequestReader {
 public:
  NPMTransformer() = default;
  // A handler that verifies registry signatures with the given verifier.
  explicit NPMTransformer(std::shared_ptr<SignatureVerifier> signatures) : signatures_(std::move(signatures)) {}

  std::optional<firewall::PackageRef> ExtractArtifactInfo(const http::Request& request) const override;
  std::optional<firewall::PackageRef> ExtractPackageInfo(const http::Request& request) const override;
  bool IsTransformResponse(const http::Request& request) const override;
  // Whether a path no other method recognises must be refused: one that may
  // name a tarball ("/-/" inside it, or ".tgz" at its end) in a shape the
  // handler cannot read, one with a reserved segment after a package's name
  // ("/name/-rev/1"), or one in the registry's own "/-/" tree that is none
  // of the endpoints NamesNoPackage names. Pure.
  bool RefusesUnrecognisedPath(const http::Request& request) const override;
  // The registry's root and its own endpoints a client needs that offer
  // nothing to install (ping, login, search, tokens, keys, the audit).
  bool NamesNoPackage(const http::Request& request) const override;
  // Every answer above from one reading of the path.
  firewall::RequestReading ReadRequest(const http::Request& request) const override;
  void ModifyRequest(http::Request& request, firewall::FirewallRequestContext& ctx) const override;
  std::string TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                firewall::FirewallRequestContext& ctx) const override;
  void WritePreflightDeny(http::ResponseWriter& w, const http::Request& request, const model::Rule& rule,
                          const log::Logger& logger) const override;
  void RewritesDownloadLinks() const override {}
  Result<firewall::TrustAnswer> UseTrust(const firewall::FirewallConfig& config,
                                         firewall::TrustGetter trust) const override;

  // The verifier of this handler, null when signatures are not checked.
  const std::shared_ptr<SignatureVerifier>& signatures() const { return signatures_; }

 private:
  std::optional<firewall::PackageRef> requestedPackage(const http::Request& request) const;
  // Records the package as unverifiable; nothing in report mode.
  Status unverifiable(const http::Request& request, const firewall::FirewallRequestContext& ctx,
                      const Error& cause) const;
  // The answer to a request for one version's document, by version or by
  // dist-tag (selector): refused unless it is that package's version and the
  // rules let the version be installed; its tarball link moved.
  std::string versionDocument(std::string body, const firewall::PackageRef& pkg, const std::string& selector,
                              const std::optional<keySet>& keys, firewall::UpstreamResponse& response,
                              firewall::FirewallRequestContext& ctx) const;
  // The answer to a request for a dist-tag's version document, from the
  // packument ModifyRequest asked for in its place: the version the tag
  // names once the packument is rewritten, refused when the rules hold it
  // back.
  std::string tagDocument(std::string body, const firewall::PackageRef& pkg, const std::string& tag,
                          const std::optional<keySet>& keys, firewall::UpstreamResponse& response,
                          firewall::FirewallRequestContext& ctx) const;
  Status servedForRequest(const jsoncodec::Object& packument, const http::Request& request,
                          const firewall::FirewallRequestContext& ctx) const;

  std::shared_ptr<SignatureVerifier> signatures_;
};

// The ready handler value the table registers.
firewall::TransformerPtr Transformer();

struct SplitName {
  std::string Namespace;  // the scope with its "@", or empty
  std::string Name;
};
// "@scope/name" or "name"; a scoped name without "/" is an error.
Result<SplitName> NPMSplitName(std::string_view full);

// Rewrites a decoded packument in place: decisions, dist-tags.latest and the
// tarball links. NPMErrNoVersions when no version is left to install.
Status NPMTransformManifest(jsoncodec::Object& packument, const firewall::FirewallRequestContext& ctx);

// The same rewrite of a packument's bytes as decoding it with ctx.JSONCodec,
// NPMTransformManifest and encoding it give, without the document tree: what
// is not changed is copied. Nothing, with body and ctx untouched, when the
// document is one it leaves to the decoding rewrite (one that does not
// decode, or holds escaped or repeated keys, or lacks what the rewrite
// reads); an error once versions were judged. The answer is put together in
// body's buffer.
std::optional<Result<std::string>> NPMSplicePackument(std::string& body, const firewall::FirewallRequestContext& ctx);

// The JSON error answer for a failed rewrite; sets status and Content-Type.
std::string NPMErrorResponse(firewall::UpstreamResponse& response, const Error& err,
                             const firewall::FirewallRequestContext& ctx);

}  // namespace harbell::sentrel::npm

// The firewall's handler for Terraform provider registries: it filters
// version listings and network-mirror indexes by the policy (and by
// quarantine, with publish times from an installed resolver), refuses
// download descriptions of refused versions, and rewrites archive links so
// that archives are fetched through the firewall carrying the provider's
// namespace and a signature the archive request is checked against.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sentrel/firewall/handler/transformer.h"
#include "base/http/message.h"

namespace harbell::sentrel::terraform {

using TimePoint = std::chrono::system_clock::time_point;

// Publish times of provider versions. Shared by every request; every method
// is called from many request threads at once.
class PublishTimeResolver {
 public:
  virtual ~PublishTimeResolver() = default;
  // The registry host the resolver knows about: lower case, without port.
  virtual std::string Host() const = 0;
  // Loads the publish times of one provider's versions; returns when the
  // look-up (bounded in time by the resolver) it made or joined is over.
  virtual void Prefetch(std::string_view ns, std::string_view name) = 0;
  // What is known of a version, without network access.
  virtual std::optional<TimePoint> PublishTime(std::string_view ns, std::string_view name,
                                               std::string_view version) = 0;
};

// What a request names.
enum class kind {
  kindNone,
  kindDiscovery,
  kindVersions,
  kindDownload,
  kindMirrorIndex,
  kindMirrorVersion,
  kindArchive,
};

struct resource {
  terraform::kind kind = kind::kindNone;
  std::string Namespace;  // lower case
  std::string Name;       // lower case
  std::string Version;    // as written
  std::string Host;       // lower case; network-mirror paths only
};

// Recognises a request by its (decoded) path and, for archives, the
// "namespace" query parameter.
resource parse(const http::Request& request);

class TerraformTransformer : public firewall::Transformer,
                             public firewall::DownloadLinkRewriter,
                             public firewall::RepositoryPathReader,
                             public firewall::PublishTimeResolver {
 public:
  std::optional<firewall::PackageRef> ExtractArtifactInfo(const http::Request& request) const override;
  std::optional<firewall::PackageRef> ExtractPackageInfo(const http::Request& request) const override;
  bool IsTransformResponse(const http::Request& request) const override;
  void ModifyRequest(http::Request& request, firewall::FirewallRequestContext& ctx) const override;
  std::string TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                firewall::FirewallRequestContext& ctx) const override;
  void WritePreflightDeny(http::ResponseWriter& w, const http::Request& request, const model::Rule& rule,
                          const log::Logger& logger) const override;
  void RewritesDownloadLinks() const override {}
  std::optional<firewall::PackageRef> ReadRepositoryPath(std::string_view file) const override;
  // Never supplies a publish time: it verifies the firewall's own signed
  // archive links and answers an error (of the ErrUnsigned/Tampered/
  // ExpiredArtifactURL kinds) for a link that fails.
  Result<firewall::PublishTimeAnswer> PublishTime(const http::Request& request,
                                                  firewall::FirewallRequestContext& ctx) const override;

  // Installs the publish-time resolver (null removes it). Meant for start-up,
  // before requests are served; safe at any time.
  void SetResolver(std::shared_ptr<terraform::PublishTimeResolver> resolver);
  std::shared_ptr<terraform::PublishTimeResolver> resolver() const { return resolver_.load(); }

  // The clock quarantine, link expiry and signing read; for tests.
  void setClockForTest(std::function<TimePoint()> clock) { clock_ = std::move(clock); }
  TimePoint now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

 private:
  std::atomic<std::shared_ptr<terraform::PublishTimeResolver>> resolver_;
  std::function<TimePoint()> clock_;
};

// A fresh handler without a resolver, for the handler table under
// "terraform".
std::shared_ptr<TerraformTransformer> Transformer();

inline constexpr std::string_view kInternalErrorMessage = "internal error processing terraform response";
inline constexpr std::string_view kUnsignedArchiveMessage =
    "provider file refused by firewall: its link was not issued by the firewall, fetch it through the download "
    "description";

// Integrated, the response header that names the provider files a passed
// download description or mirror document links to, space-separated, each
// the path on the remote's host or "scheme://host[:port]/path" on another.
inline constexpr std::string_view kIssuedFilesHeader = "FW-Terraform-Files";

// The body of a refusal: {"errors":["<message>"]} and a newline.
std::string errorBody(std::string_view message);

// The warning line of a list of versions: "version 1.0.0", "versions 1.0.0,
// 1.1.0", or "7 versions, a, b, c, d, e and 2 more".
std::string listVersions(const std::vector<std::string>& versions);

}  // namespace harbell::sentrel::terraform

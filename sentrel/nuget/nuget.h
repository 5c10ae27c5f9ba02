// The firewall's handler for NuGet v3 feeds: it filters the service index,
// the flat-container version lists, the registration documents (index, page,
// leaf), search and autocomplete answers by the policy and by quarantine
// (dates from the leaves, else from the publish-time resolver), judges a
// download's publish time the same way, points every link to package content or further
// metadata back at the firewall, and refuses blocked downloads with a small
// JSON error.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/firewall/handler/transformer.h"
#include "base/http/message.h"

namespace harbell::sentrel::nuget {

using TimePoint = std::chrono::system_clock::time_point;

// Publish times of NuGet versions for registration leaves that carry none.
// Shared by every request; both methods are called from many request
// threads at once.
class PublishTimeResolver {
 public:
  virtual ~PublishTimeResolver() = default;
  // Loads publish times for these versions of the package, as far as the
  // resolver can learn them; returns when its (bounded) look-ups are over.
  // Failures are the resolver's own business.
  virtual void Prefetch(std::string_view id, const std::vector<std::string>& versions) = 0;
  // What is known of a version, without network access.
  virtual std::optional<TimePoint> PublishTime(std::string_view id, std::string_view version) = 0;
};

// The capture of a path pattern; every match ignores case.
struct IDMatch {
  std::string ID;
  std::string Version;
};
// "flatcontainer/<id>/" anywhere in the path.
std::optional<IDMatch> matchFlatContainer(std::string_view path);
// "/registration<digits>[-gz][-semver<digits>]/<id>/" anywhere in the path.
std::optional<IDMatch> matchRegistration(std::string_view path);
// The same base, then "/download/<id>/<version>" at the end of the path.
std::optional<IDMatch> matchRegistrationDownload(std::string_view path);
// "/api/v2/package/<id>/<version>", the whole path.
std::optional<IDMatch> matchV2Download(std::string_view path);

class NugetTransformer : public firewall::Transformer,
                         public firewall::DownloadLinkRewriter,
                         public firewall::PublishTimeResolver,
                         public firewall::VersionPublishTime {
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
  // The vulnerability snapshots: they name advisories, not packages.
  bool NamesNoPackage(const http::Request& request) const override;
  // A package download's publish time from the resolver, asked only when a
  // quarantine window applies to the version; inside a window a time that
  // cannot be had (no resolver, or none it knows) refuses the download.
  Result<firewall::PublishTimeAnswer> PublishTime(const http::Request& request,
                                                  firewall::FirewallRequestContext& ctx) const override;
  // The same for a version the evaluation API names.
  Result<firewall::PublishTimeAnswer> PublishTimeOf(const firewall::VersionDownload& download,
                                                    firewall::FirewallRequestContext& ctx,
                                                    firewall::DateLookup lookup) const override;

  // Installs the publish-time resolver (null removes it). Meant for start-up,
  // before requests are served; safe at any time.
  void SetResolver(std::shared_ptr<nuget::PublishTimeResolver> resolver);
  std::shared_ptr<nuget::PublishTimeResolver> resolver() const { return resolver_.load(); }

  // The clock quarantine reads; for tests.
  void setClockForTest(std::function<TimePoint()> clock) { clock_ = std::move(clock); }

 private:
  Result<firewall::PublishTimeAnswer> datedInWindow(const std::string& id, const std::string& version,
                                                    firewall::FirewallRequestContext& ctx,
                                                    firewall::DateLookup lookup) const;
  TimePoint now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

  std::atomic<std::shared_ptr<nuget::PublishTimeResolver>> resolver_;
  std::function<TimePoint()> clock_;
};

// A fresh handler without a resolver, for the handler table under "nuget".
std::shared_ptr<NugetTransformer> Transformer();

// The rule for one version of a package (id lower-cased), with the shared
// per-version routine of the handler family.
model::RulePtr NugetEvaluatePackage(std::string_view id, std::string_view version,
                                    const firewall::FirewallRequestContext& ctx);

inline constexpr std::string_view kNoVersionsMessage = "all versions of this package blocked by firewall";
inline constexpr std::string_view kInternalErrorMessage = "internal error processing nuget manifest";

}  // namespace harbell::sentrel::nuget

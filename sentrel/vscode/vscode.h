// The firewall's handler for editors that install extensions from an
// extension gallery: it filters the gallery's extension query and latest
// answers by the policy (hidden versions go, quarantined ones are withheld or
// replaced by an older installable version of the same track), moves package
// links onto the firewall stamped with the version's signed publish time,
// and at download reads that stamp back for the quarantine check.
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
#include "sentrel/vscode/gallery.h"
#include "base/http/message.h"

namespace harbell::sentrel::vscode {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kPackageType = "vscode-extension";
inline constexpr std::string_view kPackageAssetType = "Microsoft.VisualStudio.Services.VSIXPackage";
inline constexpr std::string_view kPreReleaseProperty = "Microsoft.VisualStudio.Code.PreRelease";
inline constexpr std::string_view kExtensionQueryPath = "/_apis/public/gallery/extensionquery";

// The complete version list of an extension in the upstream gallery, for
// tracks whose every listed version is quarantined. Shared by every request;
// called from many request threads at once.
class VersionResolver {
 public:
  virtual ~VersionResolver() = default;
  // The versions, or nothing; publisher and name in lower case. Blocks for
  // at most the resolver's own time limit.
  virtual std::optional<std::vector<Version>> Versions(std::string_view upstreamBase, std::string_view publisher,
                                                       std::string_view name) = 0;
};

class VscodeTransformer : public firewall::Transformer,
                          public firewall::DownloadLinkRewriter,
                          public firewall::MethodAware,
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
  bool AllowsMethod(std::string_view method) const override;
  harbell::Result<firewall::PublishTimeAnswer> PublishTime(const http::Request& request,
                                                           firewall::FirewallRequestContext& ctx) const override;

  // Installs the version resolver (null removes it). Meant for start-up,
  // before requests are served; safe at any time.
  void SetResolver(std::shared_ptr<VersionResolver> resolver) { resolver_.store(std::move(resolver)); }
  std::shared_ptr<VersionResolver> resolver() const { return resolver_.load(); }

  // The clock quarantine and link expiry read; for tests.
  void setClockForTest(std::function<TimePoint()> clock) { clock_ = std::move(clock); }

 private:
  TimePoint now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }
  bool filterExtension(const firewall::UpstreamResponse& response, Extension& ext,
                       const firewall::FirewallRequestContext& ctx, const http::Url& base) const;
  void applyQuarantineFallback(const std::string& upstreamBase, Extension& ext, const std::string& publisher,
                               const firewall::FirewallRequestContext& ctx, const std::string& name) const;

  std::atomic<std::shared_ptr<VersionResolver>> resolver_;
  std::function<TimePoint()> clock_;
};

// A fresh handler without a resolver, for the handler table under
// "vscode-extension".
std::shared_ptr<VscodeTransformer> Transformer();

// "pkg:vscode-extension/<publisher>/<name>@<version>", all in lower case: the
// text download links are signed over.
std::string CanonicalPurl(std::string_view publisher, std::string_view name, std::string_view version);

// "/_apis/public/gallery/vscode/<publisher>/<name>/latest".
bool IsLatestPath(std::string_view path);

// The gallery base of an upstream answer: the context's RemoteURL without
// the request path when it ends with it, trailing "/" removed.
std::string upstreamBase(const firewall::UpstreamResponse& response, const firewall::FirewallRequestContext& ctx);

inline constexpr std::string_view kInternalErrorMessage = "internal error processing gallery response";

}  // namespace harbell::sentrel::vscode

// The firewall's handler for the package index's simple repository API:
// project pages ("/simple/<project>/") in their JSON and HTML forms are
// filtered version by version, distribution files ("/packages/...") are
// judged by the version their file name carries, and refusals are JSON.
// A denied version leaves a page with its files; a hidden or quarantined
// version stays with its files marked yanked and the reason.
//
// Threads: one handler serves every request; after SetResolver (called once
// at start, before traffic) it is read-only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sentrel/firewall/handler/link_origins.h"
#include "sentrel/firewall/handler/transformer.h"
#include "base/error.h"
#include "base/http/message.h"

namespace harbell::sentrel::pypi {

// Where a project's JSON API lives on its registry, and the credential
// headers that registry wants (may be empty).
struct Registry {
  std::string URL;
  http::Headers Header;
};

// Publish times of a project's versions for pages that carry none (the HTML
// form). Safe for concurrent use.
class PublishTimeResolver {
 public:
  virtual ~PublishTimeResolver() = default;
  // Makes the project's publish times available; may block while it fetches
  // (bounded by its own time-outs).
  virtual void Prefetch(std::string_view name, const Registry& registry) = 0;
  // What is held for the version; never fetches.
  virtual std::optional<std::chrono::system_clock::time_point> PublishTime(std::string_view name,
                                                                           std::string_view version,
                                                                           const Registry& registry) = 0;
};
using PublishTimeResolverPtr = std::shared_ptr<PublishTimeResolver>;

// The upstream page cannot be read as a simple-API page (answered 502).
extern const ErrorKind pypiManifestError;
// "no valid versions remaining after firewall evaluation" (answered 403).
extern const ErrorKind pypiErrNoVersions;

// The rule under which versions that are not valid versions are dropped.
const model::RulePtr& invalidVersionRule();

class PyPITransformer : public firewall::Transformer,
                        public firewall::DownloadLinkRewriter,
                        public firewall::RepositoryPathReader,
                        public firewall::AmbiguousFileReader,
                        public firewall::PublishTimeResolver,
                        public firewall::VersionPublishTime {
 public:
  // Installs the publish-time source of HTML pages; once, before traffic.
  void SetResolver(PublishTimeResolverPtr resolver) { resolver_ = std::move(resolver); }
  const PublishTimeResolverPtr& resolver() const { return resolver_; }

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
  // A legacy file name that splits into a project and a version in more
  // than one place ("pkg-1.0-1.tar.gz") is each of them.
  std::vector<firewall::PackageRef> OtherArtifactReadings(const http::Request& request) const override;
  std::vector<firewall::PackageRef> OtherRepositoryPathReadings(std::string_view file) const override;
  // The index without its slash, which the upstream redirects. A
  // distribution's core metadata beside its file ("<file>.metadata") is
  // read as that file, and judged so.
  bool NamesNoPackage(const http::Request& request) const override { return request.path == "/simple"; }
  // The same for a version the evaluation API names, dated from the JSON
  // API the project's page through that remote is dated from.
  Result<firewall::PublishTimeAnswer> PublishTimeOf(const firewall::VersionDownload& download,
                                                    firewall::FirewallRequestContext& ctx,
                                                    firewall::DateLookup lookup) const override;
  // A distribution file's publish time from the resolver, asked only when a
  // quarantine window applies to its version; inside a window a time that
  // cannot be had (no resolver, or none it can read) refuses the download.
  Result<firewall::PublishTimeAnswer> PublishTime(const http::Request& request,
                                                  firewall::FirewallRequestContext& ctx) const override;

  // The HTML form of a project page, filtered anchor by anchor; a page
  // without changes comes out byte for byte. The origins of the links of
  // the anchors it keeps go to named, when given, as the filter reads them.
  std::string transformHTML(std::string body, firewall::UpstreamResponse& response,
                            firewall::FirewallRequestContext& ctx, firewall::LinkOrigins* named = nullptr) const;
  // The JSON form; an error is answered by TransformManifest. The origins
  // of kept file links the cache is left to move go to named, when given.
  // pagePath: the page's own path, which relative file links are joined to.
  Result<std::string> transformJSON(std::string body, firewall::FirewallRequestContext& ctx,
                                    firewall::LinkOrigins* named = nullptr, std::string_view pagePath = "/") const;

 private:
  PublishTimeResolverPtr resolver_;
};

// A handler value for the service's table under "pypi" (a new one each
// call, so that each table's handler gets its own resolver).
std::shared_ptr<PyPITransformer> Transformer();

// The project's JSON API address on the request's own registry ("/pypi/",
// the PEP 503 name and "/json" below the registry's path prefix); empty
// when the remote has no host.
std::string registryJSONURL(const firewall::FirewallRequestContext& ctx, std::string_view name);

// Whether an installer decodes an HTML page of this Content-Type as the
// filter reads it: as UTF-8 (no charset, or a name of UTF-8 or ASCII). A
// page in another charset is refused, since its links are not where the
// filter would look for them.
bool readsAsUTF8(std::string_view contentType);

// The JSON error body {"error": text} (no newline), Content-Type set, for an
// error of the rewrite.
std::string pypiErrorResponse(const Error& err, firewall::UpstreamResponse* response, const log::Logger* logger);

}  // namespace harbell::sentrel::pypi

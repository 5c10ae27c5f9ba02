// The firewall's handler for Maven repositories: it filters the version list
// of an artifact's maven-metadata.xml by the policy (and by quarantine, with
// publish times from an installed resolver), guards the metadata of SNAPSHOT
// versions, names the artifact downloads the engine preflights, answers the
// checksum files of a metadata document it rewrites from the bytes it serves,
// and writes refusals as a small XML error document.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/firewall/handler/transformer.h"
#include "base/error.h"
#include "base/http/message.h"

namespace harbell::sentrel::maven {

// Where a resolver may look for publish times of one metadata document: the
// same document's URL on the upstream registry, and the client's credential
// headers for that registry (empty: none).
struct Upstream {
  std::string MetadataURL;
  http::Headers Header;
};

using TimePoint = std::chrono::system_clock::time_point;

// Publish times of Maven versions. Shared by every request; both methods are
// called from many request threads at once.
class PublishTimeResolver {
 public:
  virtual ~PublishTimeResolver() = default;
  // Loads what the resolver wants to know about these versions; returns when
  // its look-ups (bounded in time by the resolver) are over. The handler
  // calls it at most once per document, before the first PublishTime.
  virtual void Prefetch(const Upstream& upstream, std::string_view groupID, std::string_view artifactID,
                        const std::vector<std::string>& versions) = 0;
  // What is known of a version, without network access.
  virtual Result<std::optional<TimePoint>> PublishTime(std::string_view groupID, std::string_view artifactID,
                                                       std::string_view version) = 0;
};

// At most one event per interval; the events refused in between are counted
// and reported with the next one let through. The zero value is ready.
class warnLimit {
 public:
  static constexpr std::chrono::minutes kInterval{5};
  // Whether the event at now may pass; when it may, suppressed is the number
  // of events refused since the last one that passed.
  bool allow(TimePoint now, int64_t& suppressed);

 private:
  std::mutex mu_;
  TimePoint next_{};
  int64_t suppressed_ = 0;
};

// The groupId, artifactId and (for SNAPSHOT metadata) version a metadata path
// names, on an already decoded path.
struct MetadataPath {
  std::string GroupID;
  std::string ArtifactID;
  std::string Version;  // only for SNAPSHOT metadata
  bool Snapshot = false;
};
std::optional<MetadataPath> matchMetadataPath(std::string_view path);

// A checksum file (.sha1, .md5, .sha256, .sha512) of an artifact's
// maven-metadata.xml: the document's path and the digest's name; nothing for
// any other path, SNAPSHOT metadata included (it is never rewritten).
struct MetadataChecksumPath {
  std::string Metadata;
  std::string Algorithm;  // "sha1", "md5", "sha256" or "sha512"
};
std::optional<MetadataChecksumPath> matchMetadataChecksumPath(std::string_view path);

// The lower-case hex digest of data under one of those algorithms.
std::string hexDigest(std::string_view algorithm, std::string_view data);

class MavenTransformer : public firewall::Transformer,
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
  // The archetype catalogue, the repository's prefix list, and a metadata
  // document's signature and a SNAPSHOT document's checksums (every other
  // file of a version's folder is read as that version).
  bool NamesNoPackage(const http::Request& request) const override;

  // An artifact download's publish time from the resolver, asked only when a
  // quarantine window applies to the version; inside a window a time that
  // cannot be had (no resolver, or none it can read) refuses the download.
  Result<firewall::PublishTimeAnswer> PublishTime(const http::Request& request,
                                                  firewall::FirewallRequestContext& ctx) const override;
  // The same for a version the evaluation API names, its .pom found beside
  // the artifact's metadata document below the remote.
  Result<firewall::PublishTimeAnswer> PublishTimeOf(const firewall::VersionDownload& download,
                                                    firewall::FirewallRequestContext& ctx,
                                                    firewall::DateLookup lookup) const override;

  // Installs the publish-time resolver (null removes it). Meant for start-up,
  // before requests are served; safe at any time.
  void SetResolver(std::shared_ptr<maven::PublishTimeResolver> resolver);
  std::shared_ptr<maven::PublishTimeResolver> resolver() const { return resolver_.load(); }

  // The clock quarantine and the warning limiter read; for tests.
  void setClockForTest(std::function<TimePoint()> clock) { clock_ = std::move(clock); }

 private:
  std::string transformArtifactMetadata(std::string body, firewall::UpstreamResponse& response,
                                        firewall::FirewallRequestContext& ctx, const MetadataPath& path) const;
  std::string transformMetadataChecksum(std::string body, firewall::UpstreamResponse& response,
                                       firewall::FirewallRequestContext& ctx, const MetadataChecksumPath& path) const;
  std::string transformSnapshotMetadata(std::string body, firewall::UpstreamResponse& response,
                                        firewall::FirewallRequestContext& ctx, const MetadataPath& path) const;
  Result<firewall::PublishTimeAnswer> datedInWindow(const firewall::PackageRef& art,
                                                    const std::function<Upstream()>& upstreamOf,
                                                    firewall::FirewallRequestContext& ctx,
                                                    firewall::DateLookup lookup) const;
  void warnUndated(const log::Logger& logger, std::string_view ns, std::string_view name,
                   const std::vector<std::string>& versions) const;
  TimePoint now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

  std::atomic<std::shared_ptr<maven::PublishTimeResolver>> resolver_;
  mutable warnLimit unknownPublishTime_;
  std::function<TimePoint()> clock_;
};

// A fresh handler without a resolver, for the handler table under "maven".
std::shared_ptr<MavenTransformer> Transformer();

// The rule for one version of groupID:artifactID, with the shared
// per-version routine of the handler family.
model::RulePtr MavenEvaluatePackage(std::string_view groupID, std::string_view artifactID, std::string_view version,
                                    firewall::FirewallRequestContext& ctx);

// The version's package URL (type "maven").
std::string mavenPurl(std::string_view groupID, std::string_view artifactID, std::string_view version,
                      std::string_view registry);

// The fixed error element of a refused metadata document.
inline constexpr std::string_view kNoVersionsMessage = "all versions of this package blocked by firewall";
inline constexpr std::string_view kInternalErrorMessage = "internal error processing maven manifest";

// The marker repair: marker kept when empty or still listed, else the highest
// remaining version in Maven's order (the first of equals).
std::string fixLatestMarker(std::string_view marker, const std::vector<std::string>& remaining);
// The document's release, else its highest non-SNAPSHOT version.
std::string newestRelease(const std::string& release, const std::vector<std::string>& versions);

}  // namespace harbell::sentrel::maven

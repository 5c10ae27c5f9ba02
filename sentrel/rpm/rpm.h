// The firewall's handler for RPM package repositories (the metadata yum and
// dnf read): it filters a repository's primary package list by the policy,
// rewrites repomd.xml so that the list's checksums and sizes describe the
// filtered file, keeps that file in a cache so that the client downloads
// exactly the bytes repomd.xml names, names the .rpm downloads the engine
// preflights and refuses them in plain text. Filtering never blocks a
// client: when it fails the upstream document passes, and that is logged
// at error level, counted and marked in the request's audit entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/firewall/core/evaluation.h"
#include "sentrel/firewall/handler/transformer.h"
#include "sentrel/compresscodec/compresscodec.h"
#include "sentrel/manifestcache/manifestcache.h"
#include "sentrel/rpm/xmlscan.h"
#include "sentrel/upstreamhttp/upstreamhttp.h"
#include "base/error.h"
#include "base/http_client.h"

namespace harbell::sentrel::rpm {

// The standard namespaces of repomd.xml, written when the input declares none.
inline constexpr std::string_view kRepoNamespace = "http://linux.duke.edu/metadata/repo";
inline constexpr std::string_view kRPMNamespace = "http://linux.duke.edu/metadata/rpm";

// The most bytes a primary file fetched from the upstream may have.
inline constexpr int64_t kMaxMetadataBytes = int64_t{256} << 20;

// What is cached beside a filtered primary file.
struct primaryMeta {
  std::string openSHA;  // hex SHA-256 of the filtered, uncompressed text
  int64_t openSize = 0;
  firewall::AuditDigest audit;  // the decisions taken while filtering

  int64_t Size() const { return static_cast<int64_t>(openSHA.size()) + audit.Size(); }
};

struct repomdChecksum {
  std::string Type;
  std::string Value;
};

// One "data" element of repomd.xml as the typed model reads it.
struct repomdData {
  std::string Type;
  repomdChecksum Checksum;
  std::optional<repomdChecksum> OpenChecksum;
  std::string Href;
  int64_t Timestamp = 0;
  int64_t Size = 0;
  int64_t OpenSize = 0;
  std::string DatabaseVersion;
};

// The same element as written: its attributes in order and its raw inner text.
struct repomdRawData {
  std::vector<XmlAttr> Attrs;
  std::string Inner;
};

struct repomdDoc {
  std::string Xmlns;
  std::string XmlnsRPM;
  std::string Revision;
  std::optional<std::string> Tags;  // raw inner text
  std::vector<repomdData> Data;
  std::vector<repomdRawData> Raw;
};

// Reads repomd.xml into both models ("parse repomd.xml: ..." on failure).
Result<repomdDoc> parseRepomd(std::string_view body);

// Writing repomd.xml back.
std::string xmlAttrName(const XmlAttr& a);
std::string renderRawData(const repomdRawData& d);
std::string renderPrimaryData(const repomdData& d);
std::string renderRepomd(const repomdDoc& doc, std::string_view dataBlocks);

// "repodata/" and what follows the last "/repodata/" of path, or path.
std::string primaryHrefFromPath(std::string_view path);
// Whether the (decoded) path names a primary package list.
bool isPrimaryPath(std::string_view path);
std::string contentTypeForPath(std::string_view path);
// The codec a primary file's name implies; null when it has none we handle.
const compresscodec::Codec* codecFromPath(std::string_view path);

// What a decoded request path names, read once and carried through the
// handler's steps.
struct rpmPath {
  enum class Kind { kOther, kRepomd, kPrimary };
  std::string path;  // decoded
  Kind kind = Kind::kOther;
  // Of a primary list only: the compression its name implies (null when
  // none we handle) and the content type of an answer in it.
  const compresscodec::Codec* codec = nullptr;
  std::string contentType;
};
rpmPath readPath(std::string path);

// The repository root of a repomd.xml URL: the URL with
// "/repodata/repomd.xml" replaced by "/".
Result<std::string> repoRootFromRepomdURL(std::string_view url);
// href resolved against the root; it must stay on the root's origin and
// below its path.
Result<std::string> resolveWithinRepo(std::string_view root, std::string_view href);

// The redirect rule of primary fetches: at most 10 requests, and never off
// the first request's scheme and host (its credentials stay there).
Status sameHostRedirect(HttpRequest& next, const std::vector<HttpRequest>& via);

// Name, epoch, version, release and arch of one package in a primary list.
struct primaryPackageHeader {
  std::string Name;
  std::string Arch;
  std::string Epoch;
  std::string Ver;
  std::string Rel;
};

// Keeps the packages of a primary list the context's policy allows; the
// decisions are recorded in ctx.Evaluation.
Result<std::string> filterPrimary(std::string_view body, const firewall::FirewallRequestContext& ctx);

// The package a download file name is: name, version-release; nothing when
// the name is not name-version-release.arch.rpm.
std::optional<firewall::PackageRef> parseRPMFilename(std::string_view file);

class RPMTransformer : public firewall::Transformer,
                       public firewall::CachingTransformer,
                       public firewall::ReloadAware {
 public:
  struct Options {
    // Null: the process's HTTP client.
    std::shared_ptr<HttpClient> transport;
    manifestcache::Config cache;
    // Seconds written as the filtered list's timestamp; null: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
  };

  RPMTransformer();
  explicit RPMTransformer(Options o);

  std::optional<firewall::PackageRef> ExtractArtifactInfo(const http::Request& request) const override;
  std::optional<firewall::PackageRef> ExtractPackageInfo(const http::Request& request) const override;
  bool IsTransformResponse(const http::Request& request) const override;
  void ModifyRequest(http::Request& request, firewall::FirewallRequestContext& ctx) const override;
  std::string TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                firewall::FirewallRequestContext& ctx) const override;
  void WritePreflightDeny(http::ResponseWriter& w, const http::Request& request, const model::Rule& rule,
                          const log::Logger& logger) const override;
  std::optional<firewall::CachedResponse> TryServeFromCache(const http::Request& request,
                                                            firewall::FirewallRequestContext& ctx) const override;
  void OnRulesetReload() const override;
  // The repository's other metadata (file lists, change logs, groups,
  // advisories, signatures) and its signing keys: a client installs only
  // what the filtered primary list offers.
  bool NamesNoPackage(const http::Request& request) const override;

  size_t cachedEntries() const { return cache_->Len(); }

 private:
  // Repository root as the handler sees paths (prefix removed) and as the
  // upstream serves them (prefix kept).
  struct repoRoot {
    std::string path;  // ends in "/"
    std::string url;
  };

  Result<std::string> rewriteRepomd(std::string_view body, firewall::UpstreamResponse& response,
                                    firewall::FirewallRequestContext& ctx) const;
  // A patched entry, or nothing when the entry passes as it was.
  Result<std::optional<repomdData>> processPrimary(const repomdData& entry, const repoRoot& root,
                                                   firewall::FirewallRequestContext& ctx,
                                                   const http::Headers& credentials) const;
  Result<std::string> servePrimary(std::string_view body, const rpmPath& path,
                                   firewall::FirewallRequestContext& ctx, const http::Headers& credentials) const;
  Result<std::string> fetch(const std::string& url, const http::Headers& credentials) const;
  // credentials: the request's own credential headers (empty when none).
  std::string cacheKey(const firewall::FirewallRequestContext& ctx, std::string_view primaryPath,
                       const http::Headers& credentials) const;
  std::chrono::system_clock::time_point now() const;

  std::shared_ptr<manifestcache::Cache<primaryMeta>> cache_;
  upstreamhttp::Client client_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

// A fresh handler with an empty cache, for the handler table under "rpm".
std::shared_ptr<RPMTransformer> Transformer();

}  // namespace harbell::sentrel::rpm

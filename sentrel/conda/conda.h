// The Conda handler: filters a channel's repodata (plain, zstd or gzip) so
// that packages the rules do not allow disappear from it, keeps the filtered
// index in a per-policy cache answered before any upstream request, refuses
// the index variants it cannot filter, and recognises package downloads
// (".conda" and ".tar.bz2") for the preflight.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sentrel/firewall/core/evaluation.h"
#include "sentrel/firewall/handler/transformer.h"
#include "sentrel/jsoncodec/jsoncodec.h"
#include "sentrel/manifestcache/manifestcache.h"

namespace harbell::sentrel::compresscodec {
class Codec;
}

namespace harbell::sentrel::conda {

inline constexpr std::string_view kPackageType = "conda";

// The answer to an index variant that cannot be filtered.
inline constexpr std::string_view kVariantRefusal =
    "variant not served by sentrel; use repodata.json, repodata.json.zst, or repodata.json.gz\n";

// What a cache entry keeps beside its body: the decisions that produced it,
// replayed into the evaluation of every request the entry answers.
struct condaMeta {
  firewall::AuditDigest audit;
  int64_t Size() const { return audit.Size(); }
};

class CondaTransformer : public firewall::Transformer,
                         public firewall::CachingTransformer,
                         public firewall::ReloadAware {
 public:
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
  // A channel's notices.
  bool NamesNoPackage(const http::Request& request) const override;

  // Filtered repodata bodies, in the compression of their request path.
  mutable manifestcache::Cache<condaMeta> cache;
};

// The ready handler value the table registers.
firewall::TransformerPtr Transformer();

// What a decoded request path names, read once and carried through the
// handler's steps.
struct condaPath {
  enum class Kind { kOther, kRepodata, kUnavailable };
  std::string path;  // decoded, token prefix kept
  Kind kind = Kind::kOther;
  // The compression the path names: plain for ".json", else by its
  // extension; null when none applies.
  const compresscodec::Codec* codec = nullptr;
  std::string_view contentType;  // of an answer in that compression
};
condaPath readPath(std::string path);

// Path tests on a decoded request path.
bool isRepodataPath(std::string_view path);
bool isUnavailablePath(std::string_view path);
// A platform directory name ("noarch", "linux-64", "osx-arm64", ...), in any case.
bool isSubdir(std::string_view segment);
// The path without a leading "/t/<token>".
std::string_view stripTokenPrefix(std::string_view path);
// The channel a path lies under; empty for a path without one.
std::string channelFromPath(std::string_view path);

// The name, version and build of a package file name, or nothing.
struct condaFilename {
  std::string name;
  std::string version;
  std::string build;
};
std::optional<condaFilename> matchFilename(std::string_view filename);

// The codec a repodata path is stored in: plain for ".json", else by its
// extension; null when none applies.
const compresscodec::Codec* codecFromPath(std::string_view path);
std::string_view contentTypeForPath(std::string_view path);

// One uncompressed repodata document without the packages the rules do not
// allow (each evaluated under channel), written as the context's codec
// writes it: by the copying filter where it reads the document, else by the
// decoding one.
Result<std::string> filterRepodata(std::string_view data, std::string_view channel,
                                   const firewall::FirewallRequestContext& ctx);

}  // namespace harbell::sentrel::conda

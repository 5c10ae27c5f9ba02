// The Cargo handler: serves clients of a registry's sparse index. Index files
// are rewritten line by line (denied and hidden versions marked yanked,
// versions still in quarantine removed), the download location of the
// index's config.json is moved onto the firewall, and blocked crate downloads
// are refused with a line of text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sentrel/firewall/handler/transformer.h"

namespace harbell::sentrel::cargo {

// The public registry's sparse-index host and the host its crates are
// downloaded from; a standalone firewall sends downloads there directly.
inline constexpr std::string_view kSparseIndexHost = "index.crates.io";
inline constexpr std::string_view kStaticDownloadHost = "static.crates.io";

class CargoTransformer : public firewall::Transformer {
 public:
  std::optional<firewall::PackageRef> ExtractArtifactInfo(const http::Request& request) const override;
  std::optional<firewall::PackageRef> ExtractPackageInfo(const http::Request& request) const override;
  bool IsTransformResponse(const http::Request& request) const override;
  void ModifyRequest(http::Request& request, firewall::FirewallRequestContext& ctx) const override;
  std::string TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                firewall::FirewallRequestContext& ctx) const override;
  void WritePreflightDeny(http::ResponseWriter& w, const http::Request& request, const model::Rule& rule,
                          const log::Logger& logger) const override;
  // The registry's search.
  bool NamesNoPackage(const http::Request& request) const override;
};

// The ready handler value the table registers.
firewall::TransformerPtr Transformer();

// The sparse-index directory of a crate name: "1", "2", "3/a", "se/rd".
std::string indexDir(std::string_view name);
// The crate an index-file path names, or nothing.
std::optional<std::string> indexName(std::string_view path);
// The download location moved onto the base URL's scheme and host, or
// nothing when either cannot be read.
std::optional<std::string> rebase(std::string_view location, std::string_view baseURL);
// The rewrite of one index file; the refusal body when nothing is left.
std::string transformIndex(std::string_view body, firewall::UpstreamResponse& response,
                           firewall::FirewallRequestContext& ctx);
std::string transformConfig(std::string body, firewall::UpstreamResponse& response,
                            firewall::FirewallRequestContext& ctx);
// Integrated, the configuration passes as it came and the cache moves its
// dl link into its redirect form: the link's origin, on another host than
// the remote, is named in the response (firewall::kLinkOriginsHeader).
void nameDownloadOrigin(std::string_view body, firewall::UpstreamResponse& response,
                        firewall::FirewallRequestContext& ctx);

}  // namespace harbell::sentrel::cargo

// The firewall's handler for container registries (the OCI distribution
// API). Blobs, tag lists and referrers are requests about a repository as a
// whole (a blob a download of it), a manifest is one version: its digest, or
// its tag as the "tag" qualifier. A manifest asked for by tag is judged once
// more by the digest it resolves to, so that a rule naming a digest holds
// for every tag that points at it; other answers pass unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sentrel/firewall/handler/transformer.h"

namespace harbell::sentrel::oci {

// "/v2/<repository>/<resource>/<reference>" taken apart; the repository
// may hold "/".
struct ociRequest {
  std::string Namespace;  // the repository up to its last "/"
  std::string Name;       // its last element
  std::string Resource;   // "manifests", "blobs", "tags" or "referrers"
  std::string Reference;
};
std::optional<ociRequest> parse(std::string_view path);

class OCITransformer : public firewall::Transformer,
                       public firewall::PackageDownloadTransformer,
                       public firewall::QualifyingTransformer {
 public:
  std::optional<firewall::PackageRef> ExtractArtifactInfo(const http::Request& request) const override;
  std::optional<firewall::PackageRef> ExtractPackageInfo(const http::Request& request) const override;
  // A manifest asked for by tag: its answer names the digest to judge.
  bool IsTransformResponse(const http::Request& request) const override;
  void ModifyRequest(http::Request&, firewall::FirewallRequestContext&) const override {}
  // Refuses a manifest whose digest (Docker-Content-Digest, and the sha256
  // of the body the client receives) a rule denies; passes it unchanged
  // otherwise.
  std::string TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                firewall::FirewallRequestContext& ctx) const override;
  void WritePreflightDeny(http::ResponseWriter& w, const http::Request& request, const model::Rule& rule,
                          const log::Logger& logger) const override;
  bool IsPackageDownload(const http::Request& request) const override;
  std::vector<std::pair<std::string, std::string>> ExtractArtifactQualifiers(
      const http::Request& request) const override;
  // The version check and token requests outside the distribution API.
  bool NamesNoPackage(const http::Request& request) const override;
};

// A fresh handler for the table's "oci" entry.
firewall::TransformerPtr Transformer();

// The distribution API's error body: {"errors":[{"code":code,"message":message}]}
// and a newline, with "<", ">" and "&" escaped as a standard JSON encoder does.
std::string errorResponse(std::string_view code, std::string_view message);

}  // namespace harbell::sentrel::oci

// The firewall's handler for container registries (the OCI distribution
// API). It works at preflight only: blobs, tag lists and referrers are
// requests about a repository as a whole (a blob a download of it), a
// manifest is one version: its digest, or its tag as the "tag" qualifier.
// Upstream answers pass unchanged.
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
  bool IsTransformResponse(const http::Request& request) const override { return false; }
  void ModifyRequest(http::Request&, firewall::FirewallRequestContext&) const override {}
  std::string TransformManifest(std::string body, firewall::UpstreamResponse&,
                                firewall::FirewallRequestContext&) const override {
    return body;
  }
  void WritePreflightDeny(http::ResponseWriter& w, const http::Request& request, const model::Rule& rule,
                          const log::Logger& logger) const override;
  bool IsPackageDownload(const http::Request& request) const override;
  std::vector<std::pair<std::string, std::string>> ExtractArtifactQualifiers(
      const http::Request& request) const override;
};

// A fresh handler for the table's "oci" entry.
firewall::TransformerPtr Transformer();

// The distribution API's error body: {"errors":[{"code":code,"message":message}]}
// and a newline, with "<", ">" and "&" escaped as a standard JSON encoder does.
std::string errorResponse(std::string_view code, std::string_view message);

}  // namespace harbell::sentrel::oci

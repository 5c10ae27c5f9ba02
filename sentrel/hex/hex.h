// The firewall's handler for Hex package registries. It works at preflight
// only: it names the package a package-information request is about and the
// version a tarball download is, and writes the refusal; upstream answers
// pass unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sentrel/firewall/handler/transformer.h"

namespace harbell::sentrel::hex {

// A Hex repository path, decoded and without its leading "/": the
// repository of an optional "repos/<name>/" prefix, the package and, for a
// tarball, the version.
struct hexPath {
  std::string Repository;
  std::string Package;
  std::string Version;
  bool Tarball = false;
};
std::optional<hexPath> parseHexPath(std::string_view rawPath);

class HexTransformer : public firewall::Transformer {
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
  // The lists of every package's name and versions, and the key the client
  // checks the signed documents with (of a repository too).
  bool NamesNoPackage(const http::Request& request) const override;
};

// A fresh handler for the table's "hex" entry.
firewall::TransformerPtr Transformer();

}  // namespace harbell::sentrel::hex

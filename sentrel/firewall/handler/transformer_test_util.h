// A handler for tests that offers the interface and nothing else: it names
// no package and changes nothing. Tests derive from it to add one capability.
#pragma once

#include <optional>
#include <string>

#include "sentrel/firewall/handler/transformer.h"

namespace harbell::sentrel::firewall::fakes {

class nullTransformer : public Transformer {
 public:
  std::optional<PackageRef> ExtractArtifactInfo(const http::Request&) const override { return std::nullopt; }
  std::optional<PackageRef> ExtractPackageInfo(const http::Request&) const override { return std::nullopt; }
  bool IsTransformResponse(const http::Request&) const override { return false; }
  void ModifyRequest(http::Request&, FirewallRequestContext&) const override {}
  std::string TransformManifest(std::string body, UpstreamResponse&, FirewallRequestContext&) const override {
    return body;
  }
  void WritePreflightDeny(http::ResponseWriter&, const http::Request&, const model::Rule&,
                          const log::Logger&) const override {}
};

}  // namespace harbell::sentrel::firewall::fakes

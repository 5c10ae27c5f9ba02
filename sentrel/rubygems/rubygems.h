// The RubyGems handler: serves Bundler and gem clients of a registry's
// compact index and of its full index. A gem's info file loses every version
// that is denied, hidden or still in quarantine, and so do the full index's
// lists (specs, latest_specs, prerelease_specs, plain or gzip), which carry
// no publish times; blocked gem and gemspec downloads are refused with a
// line of text. The other compact-index files pass unchanged.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "sentrel/firewall/handler/transformer.h"

namespace harbell::sentrel::rubygems {

class RubyGemsTransformer : public firewall::Transformer {
 public:
  std::optional<firewall::PackageRef> ExtractArtifactInfo(const http::Request& request) const override;
  std::optional<firewall::PackageRef> ExtractPackageInfo(const http::Request& request) const override;
  bool IsTransformResponse(const http::Request& request) const override;
  void ModifyRequest(http::Request& request, firewall::FirewallRequestContext& ctx) const override;
  std::string TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                firewall::FirewallRequestContext& ctx) const override;
  void WritePreflightDeny(http::ResponseWriter& w, const http::Request& request, const model::Rule& rule,
                          const log::Logger& logger) const override;
  // The root a client probes, the lists of every gem's name and versions,
  // and the dependency API's root.
  bool NamesNoPackage(const http::Request& request) const override;
};

// The ready handler value the table registers.
firewall::TransformerPtr Transformer();

// The gem an info-file path ("/info/rails") names, or nothing.
std::optional<std::string> infoName(std::string_view path);

// One version line of an info file: its version without a platform suffix
// and the creation time its requirements carry, when they carry one.
struct InfoLine {
  std::string Version;
  std::optional<std::chrono::system_clock::time_point> CreatedAt;
};
std::optional<InfoLine> parseInfoLine(std::string_view line);

// A file of the full index: "specs.4.8", "latest_specs.4.8" or
// "prerelease_specs.4.8", and whether the path asks for its gzip form.
struct FullIndexFile {
  std::string Name;
  bool Gzipped = false;
};
std::optional<FullIndexFile> fullIndexOf(std::string_view path);

// A full-index list (Marshal data) without the versions the rules do not
// allow; an error when it is not a list of [name, version, platform].
struct FilteredIndex {
  std::string Marshalled;
  size_t Kept = 0, Dropped = 0;
};
Result<FilteredIndex> filterFullIndex(std::string_view marshalled, const firewall::FirewallRequestContext& ctx);

// The rewrite of one full-index file; a 502 refusal when it cannot be read.
std::string transformFullIndex(const FullIndexFile& file, std::string_view body, firewall::UpstreamResponse& response,
                               firewall::FirewallRequestContext& ctx);

// The rewrite of one info file; the refusal body when every version went.
std::string transformInfo(std::string_view name, std::string_view body, firewall::UpstreamResponse& response,
                          firewall::FirewallRequestContext& ctx);

}  // namespace harbell::sentrel::rubygems

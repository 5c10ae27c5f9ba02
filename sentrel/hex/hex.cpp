/*
 * Turns the paths of Hex registry requests into package references for the firewall and writes the
 * refusal text. parseHexPath decodes a path, takes off an optional repository prefix and leaves
 * the rest to parseRest. Both extractors call it and split on the Tarball flag, so a request
 * yields a package reference or an artifact reference, not both. NamesNoPackage does its own match
 * on the path as received. Nothing is kept between calls.
 */
#include "sentrel/hex/hex.h"

#include "sentrel/ecosystem/family.h"
#include "base/http/message.h"

namespace harbell::sentrel::hex {

namespace {

// A shorter s is simply unequal, because substr clamps the length.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  // The size test must come first: the subtraction is unsigned and would wrap, and substr throws
  // when its start is past the end.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// "packages/<name>" or "tarballs/<name>-<version>.tar" after the optional
// repository prefix.
std::optional<hexPath> parseRest(std::string_view rest, std::string_view repository) {
  hexPath p;
  p.Repository = std::string(repository);
  if (startsWith(rest, "packages/")) {
    const std::string_view name = rest.substr(std::string_view("packages/").size());
    // One path segment only, so "packages/phoenix/releases" is no package request.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    p.Package = std::string(name);
    return p;
  }
  if (startsWith(rest, "tarballs/") && endsWith(rest, ".tar")) {
    std::string_view file = rest.substr(std::string_view("tarballs/").size());
    file.remove_suffix(4);
    // The first dash ends the name, which cannot hold one itself: "plug_cowboy-2.0.0-rc.1" gives
    // "plug_cowboy" and "2.0.0-rc.1".
    const size_t dash = file.find('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    const std::string_view name = file.substr(0, dash);
    const std::string_view version = file.substr(dash + 1);
    for (char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
    }
    // The version is anything up to ".tar" on that line.
    if (version.empty() || version.find('\n') != std::string_view::npos) return std::nullopt;
    p.Package = std::string(name);
    p.Version = std::string(version);
    p.Tarball = true;
    return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<hexPath> parseHexPath(std::string_view rawPath) {
  auto decoded = http::percent_decode(rawPath);
  if (!decoded) return std::nullopt;
  // The views below point into decoded, which lives until the return; parseRest copies what it
  // keeps into strings.
  std::string_view p = *decoded;
  if (startsWith(p, "/")) p.remove_prefix(1);
  if (startsWith(p, "repos/")) {
    const std::string_view afterRepos = p.substr(std::string_view("repos/").size());
    const size_t slash = afterRepos.find('/');
    if (slash != std::string_view::npos && slash > 0) {
      if (auto r = parseRest(afterRepos.substr(slash + 1), afterRepos.substr(0, slash))) return r;
    }
  }
  // A path that still starts with "repos/" matches neither form in parseRest and ends as nullopt.
  return parseRest(p, "");
}

std::optional<firewall::PackageRef> HexTransformer::ExtractPackageInfo(const http::Request& request) const {
  auto p = parseHexPath(request.path);
  if (!p || p->Tarball) return std::nullopt;
  return firewall::PackageRef{p->Repository, p->Package, ""};
}

std::optional<firewall::PackageRef> HexTransformer::ExtractArtifactInfo(const http::Request& request) const {
  auto p = parseHexPath(request.path);
  if (!p || !p->Tarball) return std::nullopt;
  return firewall::PackageRef{p->Repository, p->Package, p->Version};
}

bool HexTransformer::NamesNoPackage(const http::Request& request) const {
  std::string_view p = request.path;
  if (startsWith(p, "/repos/")) {
    // 7 is the length of "/repos/", so a slash found there means an empty repository name. Cutting
    // up to the slash keeps it: "/repos/acme/names" becomes "/names".
    const size_t slash = p.find('/', 7);
    if (slash == std::string_view::npos || slash == 7) return false;
    p.remove_prefix(slash);
  }
  return p == "/names" || p == "/versions" || p == "/public_key";
}

void HexTransformer::WritePreflightDeny(http::ResponseWriter& w, const http::Request&, const model::Rule& rule,
                                        const log::Logger& logger) const {
  ecosystem::WriteTextDeny(w, ecosystem::BlockedText("package", rule), logger);
}

firewall::TransformerPtr Transformer() { return std::make_shared<HexTransformer>(); }

}  // namespace harbell::sentrel::hex

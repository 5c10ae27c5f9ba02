/*
 * Names the package ecosystem a request belongs to, as a short string such as "npm" or "oci", or
 * an empty string when nothing fits. DetectPackageType asks the vendor header, Accept, User-Agent
 * and path in that order, and the first non-empty answer wins, so the path decides only when the
 * headers say nothing. Header text is compared in lower case, while the path is judged as it came.
 * The path stage pairs its regular expressions with cheap literal checks, and each check has to
 * admit every path its pattern can match, or a package would go unrecognised.
 */
#include "sentrel/firewall/proxy/detect.h"

#include <re2/re2.h>

#include <memory>
#include <vector>

#include "base/format.h"

namespace harbell::sentrel::firewall {

namespace {

// Compiled once, on first use, and only read afterwards.
struct patterns {
  // The ".+" lets a repository name hold slashes: in "/v2/library/nginx/manifests/latest" it takes
  // "library/nginx". The last segment must be non-empty and hold no slash, so "/v2/" alone does
  // not match.
  RE2 oci{R"(^/v2/.+/(manifests|blobs|tags|referrers)/[^/]+$)"};
  RE2 terraform{
      R"(^/\.well-known/terraform\.json$|/v1/providers/[^/]+/[^/]+/(versions|[^/]+/download/[^/]+/[^/]+)$|/providers/[^/]+\.[^/]+/[^/]+/[^/]+/[^/]+\.json$|/providers/terraform-provider-[^/]+/[^/]+/[^/]+$|/providers/external/.+/terraform-provider-[^/]+$)"};
  RE2 bazel{R"((^|/)(bazel_registry\.json|modules/[^/]+/(metadata\.json|[^/]+/(MODULE\.bazel|source\.json|(patches|overlay)/.+)))$)"};
  RE2 nugetV2Download{R"((?i)^/api/v2/package/[^/]+/[^/]+$)"};
  // Not tied to the start of the path, but four segments are needed at its end:
  // "/org/acme/lib/1.0/lib-1.0.jar" matches from "/acme" on, while "/a/b/x.jar" is too short.
  RE2 mavenBinary{R"(/[^/]+/[^/]+/[^/]+/[^/]+\.(jar|pom|war|aar)$)"};
  RE2 goModule{R"(/@v/(list|[^/]+\.(info|mod|zip))$|/@latest$)"};
  RE2 apkPath{R"(/(APKINDEX\.tar\.gz|Packages\.adb|[^/]+-r[0-9]+\.apk)$)"};
  RE2 condaMetadata{
      R"((?i)/((current_)?repodata(_from_packages)?\.json(\.(zst|gz|bz2))?|repodata_shards\.msgpack\.zst|[a-f0-9]{64}\.msgpack\.zst|channeldata\.json)$)"};
  // The directory just above the file must be a platform name such as "linux-64" or "noarch"; the
  // ".tar.bz2" ending alone would claim archives that have nothing to do with conda.
  RE2 condaTarBz2{R"((?i)/(noarch|(linux|osx|win|freebsd)-[^/]+|(emscripten|wasi)-wasm32|zos-z)/[^/]+\.tar\.bz2$)"};
  RE2 cargoDownload{R"((^|/)crates/[^/]+/([^/]+/download|[^/]+\.crate)$)"};
  RE2 gemDownload{R"((^|/)(gems/[^/]+\.gem|quick/Marshal\.4\.8/[^/]+\.gemspec\.rz)$)"};
  RE2 vscodeCDNAsset{R"(^/extensions/[^/]+/[^/]+/[^/]+/[^/]+/[^/]+$)"};
};

// A function-local static is initialised once even when several threads make the first call
// together, so no lock is needed here.
const patterns& re() {
  static const patterns p;
  return p;
}

// A partial match may begin and end anywhere in the text, which is why the patterns carry their
// own "^" and "$" where position matters.
bool search(const RE2& r, std::string_view s) { return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), r); }

// A pattern is tried only on a path holding literal text that every match
// of it holds: most paths are refused by a look at a few bytes, not by a run
// of the automaton. Where a pattern ignores case, the text looked for has no
// "k" and no "s": those two letters also match a character outside ASCII
// (the Kelvin sign, the long s), every other letter only its two cases.
bool searchIf(bool possible, const RE2& r, std::string_view s) { return possible && search(r, s); }

bool endsAny(std::string_view s, std::initializer_list<std::string_view> suffixes) {
  for (auto x : suffixes)
    if (ends_with(s, x)) return true;
  return false;
}

// ASCII letters compared without regard to case; the rest as they are.
bool iendsAny(std::string_view s, std::initializer_list<std::string_view> suffixes) {
  // The length is compared first because the subtraction is unsigned: for a path shorter than the
  // suffix it would wrap to a huge offset and substr would throw.
  for (auto x : suffixes)
    if (s.size() >= x.size() && http::iequals(s.substr(s.size() - x.size()), x)) return true;
  return false;
}
bool istarts(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && http::iequals(s.substr(0, prefix.size()), prefix);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool beginsAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (starts_with(s, p)) return true;
  return false;
}

bool tokenAny(std::string_view s, std::initializer_list<std::string_view> tokens) {
  for (auto t : tokens)
    if (hasToken(s, t)) return true;
  return false;
}

}  // namespace

bool hasToken(std::string_view text, std::string_view token) {
  if (starts_with(text, token)) return true;
  // Starting at 1 keeps text[at - 1] in range, position 0 having been settled above. A hit inside
  // a word does not end the search: in "xnpm/1 npm/2" the token "npm/" is found at 1 after an "x",
  // then at 7 after a blank, which counts.
  for (size_t at = text.find(token, 1); at != std::string_view::npos; at = text.find(token, at + 1)) {
    if (text[at - 1] == ' ') return true;
  }
  return false;
}

// Splits the path into views of its segments and uses the list as a stack, so ".." takes back the
// segment before it. The views point into the argument; only the joined result is a new string.
std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    // After the last segment this steps one past the end, which stops the loop.
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    // With nothing left to take back, a rooted path drops the ".." and a relative one keeps it:
    // "/../.." ends as "/", while "a/../.." pushes "a", pops it, then keeps "..".
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Only a relative path can be empty here, since a rooted one already holds its "/".
  if (out.empty()) return ".";
  return out;
}

std::string detectFromVendorSpecificHeaders(const http::Headers& headers) {
  std::string market = to_lower(headers.get("X-Market-Client-Id"));
  if (!market.empty() && hasToken(market, "vscode")) return "vscode-extension";
  return "";
}

std::string detectFromAccept(std::string_view accept) {
  if (contains(accept, "vnd.npm.install")) return "npm";
  if (contains(accept, "vnd.pypi.simple")) return "pypi";
  if (contains(accept, "vnd.oci.") || contains(accept, "vnd.docker.")) return "oci";
  return "";
}

// Expects lower-case text. An agent that names several tools goes to the earliest check it meets:
// "pip/24.0 vscode" is "pypi", because the pip prefix is tested before the vscode token.
std::string detectFromUserAgent(std::string_view ua) {
  if (tokenAny(ua, {"npm/", "npm-cli/"}) || beginsAny(ua, {"yarn/", "pnpm/"})) return "npm";
  if (beginsAny(ua, {"pip/", "pip-", "twine/", "uv/"})) return "pypi";
  if (beginsAny(ua, {"nuget/", "nuget ", "nuget xplat"}) || contains(ua, "nuget command line") ||
      starts_with(ua, "microsoft .net"))
    return "nuget";
  if (beginsAny(ua, {"apache-maven/", "maven/", "gradle/", "aether"})) return "maven";
  if (beginsAny(ua, {"hex_core/", "mix/"})) return "hex";
  if (tokenAny(ua, {"libdnf/", "dnf/", "urlgrabber/"}) || beginsAny(ua, {"yum/", "zypp ", "libzypp", "zypper/"}))
    return "rpm";
  if (beginsAny(ua, {"conda/", "mamba/", "micromamba/"}) || hasToken(ua, "libmamba")) return "conda";
  if (starts_with(ua, "cargo/")) return "cargo";
  if (starts_with(ua, "bundler/") || hasToken(ua, "rubygems/")) return "gem";
  if (hasToken(ua, "vscode")) return "vscode-extension";
  if (beginsAny(ua, {"docker/", "containerd/", "containers/", "cri-o/", "oras/"}) ||
      hasToken(ua, "go-containerregistry/"))
    return "oci";
  if (hasToken(ua, "terraform/")) return "terraform";
  return "";
}

// The order of the checks is part of the result, since a path can fit more than one:
// "/v2/a/b/blobs/x.jar" is "oci" and never reaches the maven check. A path that passes a literal
// check but fails its pattern goes on to the checks below.
std::string detectFromPath(std::string_view path) {
  const patterns& p = re();
  if (searchIf(starts_with(path, "/v2/"), p.oci, path)) return "oci";
  // Each alternative of the pattern holds "/providers/" except the well-known file, which is an
  // exact path; a new alternative without that text needs its own check here.
  if (searchIf(contains(path, "/providers/") || path == "/.well-known/terraform.json", p.terraform, path))
    return "terraform";
  if (searchIf(contains(path, "bazel_registry.json") || contains(path, "modules/"), p.bazel, path)) return "bazel";
  if (beginsAny(path, {"/simple/", "/packages/"})) return "pypi";
  // The looked-for prefix stops at "pac" because the next letter of "package" is a "k", which the
  // pattern also matches as the Kelvin sign.
  if (path == "/v3/index.json" ||
      beginsAny(path, {"/v3-flatcontainer/", "/v3/registration", "/v3/query", "/v3/autocomplete"}) ||
      searchIf(istarts(path, "/api/v2/pac"), p.nugetV2Download, path))
    return "nuget";
  if (contains(path, "/-/") && ends_with(path, ".tgz")) return "npm";
  if (ends_with(path, "/maven-metadata.xml") ||
      searchIf(endsAny(path, {".jar", ".pom", ".war", ".aar"}), p.mavenBinary, path))
    return "maven";
  if (searchIf(contains(path, "/@v/") || ends_with(path, "/@latest"), p.goModule, path)) return "golang";
  if (contains(path, "/repodata/") || ends_with(path, ".rpm")) return "rpm";
  // The cleaned path's segments are segments of the path as it came.
  if ((contains(path, "APKINDEX.tar.gz") || contains(path, "Packages.adb") || contains(path, ".apk")) &&
      search(p.apkPath, cleanPath(path)))
    return "apk";
  // ".json" and ".zst" hold an "s": the letters after it are looked for.
  if (ends_with(path, ".conda") || searchIf(iendsAny(path, {"on", "gz", "bz2", "t"}), p.condaMetadata, path) ||
      searchIf(iendsAny(path, {".tar.bz2"}), p.condaTarBz2, path))
    return "conda";
  if (searchIf(endsAny(path, {"/download", ".crate"}) && contains(path, "crates/"), p.cargoDownload, path))
    return "cargo";
  if (searchIf(endsAny(path, {".gem", ".gemspec.rz"}), p.gemDownload, path)) return "gem";
  // The gallery prefix is enough by itself, whereas "/extensions/" must be followed by exactly
  // five segments.
  if (starts_with(path, "/_apis/public/gallery") || searchIf(starts_with(path, "/extensions/"), p.vscodeCDNAsset, path))
    return "vscode-extension";
  return "";
}

std::string DetectPackageType(const http::Request& request) {
  if (auto t = detectFromVendorSpecificHeaders(request.headers); !t.empty()) return t;
  if (auto t = detectFromAccept(to_lower(request.headers.get("Accept"))); !t.empty()) return t;
  if (auto t = detectFromUserAgent(to_lower(request.headers.get("User-Agent"))); !t.empty()) return t;
  // Passed neither lower-cased nor cleaned: several patterns heed case, and the apk check does its
  // own cleaning.
  return detectFromPath(request.path);
}

}  // namespace harbell::sentrel::firewall

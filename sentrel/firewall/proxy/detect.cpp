#include "sentrel/firewall/proxy/detect.h"

#include <re2/re2.h>

#include <memory>
#include <vector>

#include "base/format.h"

namespace harbell::sentrel::firewall {

namespace {

// Compiled once, on first use, and only read afterwards.
struct patterns {
  RE2 oci{R"(^/v2/.+/(manifests|blobs|tags|referrers)/[^/]+$)"};
  RE2 terraform{
      R"(^/\.well-known/terraform\.json$|/v1/providers/[^/]+/[^/]+/(versions|[^/]+/download/[^/]+/[^/]+)$|/providers/[^/]+\.[^/]+/[^/]+/[^/]+/[^/]+\.json$|/providers/terraform-provider-[^/]+/[^/]+/[^/]+$|/providers/external/.+/terraform-provider-[^/]+$)"};
  RE2 bazel{R"((^|/)(bazel_registry\.json|modules/[^/]+/(metadata\.json|[^/]+/(MODULE\.bazel|source\.json|(patches|overlay)/.+)))$)"};
  RE2 nugetV2Download{R"((?i)^/api/v2/package/[^/]+/[^/]+$)"};
  RE2 mavenBinary{R"(/[^/]+/[^/]+/[^/]+/[^/]+\.(jar|pom|war|aar)$)"};
  RE2 goModule{R"(/@v/(list|[^/]+\.(info|mod|zip))$|/@latest$)"};
  RE2 apkPath{R"(/(APKINDEX\.tar\.gz|Packages\.adb|[^/]+-r[0-9]+\.apk)$)"};
  RE2 condaMetadata{
      R"((?i)/((current_)?repodata(_from_packages)?\.json(\.(zst|gz|bz2))?|repodata_shards\.msgpack\.zst|[a-f0-9]{64}\.msgpack\.zst|channeldata\.json)$)"};
  RE2 condaTarBz2{R"((?i)/(noarch|(linux|osx|win|freebsd)-[^/]+|(emscripten|wasi)-wasm32|zos-z)/[^/]+\.tar\.bz2$)"};
  RE2 cargoDownload{R"((^|/)crates/[^/]+/([^/]+/download|[^/]+\.crate)$)"};
  RE2 gemDownload{R"((^|/)(gems/[^/]+\.gem|quick/Marshal\.4\.8/[^/]+\.gemspec\.rz)$)"};
  RE2 vscodeCDNAsset{R"(^/extensions/[^/]+/[^/]+/[^/]+/[^/]+/[^/]+$)"};
};

const patterns& re() {
  static const patterns p;
  return p;
}

bool search(const RE2& r, std::string_view s) { return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), r); }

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
  std::string spaced;
  spaced.reserve(token.size() + 1);
  spaced.push_back(' ');
  spaced.append(token);
  return contains(text, spaced);
}

std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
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

std::string detectFromPath(std::string_view path) {
  const patterns& p = re();
  if (search(p.oci, path)) return "oci";
  if (search(p.terraform, path)) return "terraform";
  if (search(p.bazel, path)) return "bazel";
  if (beginsAny(path, {"/simple/", "/packages/"})) return "pypi";
  if (path == "/v3/index.json" ||
      beginsAny(path, {"/v3-flatcontainer/", "/v3/registration", "/v3/query", "/v3/autocomplete"}) ||
      search(p.nugetV2Download, path))
    return "nuget";
  if (contains(path, "/-/") && ends_with(path, ".tgz")) return "npm";
  if (ends_with(path, "/maven-metadata.xml") || search(p.mavenBinary, path)) return "maven";
  if (search(p.goModule, path)) return "golang";
  if (contains(path, "/repodata/") || ends_with(path, ".rpm")) return "rpm";
  if (search(p.apkPath, cleanPath(path))) return "apk";
  if (ends_with(path, ".conda") || search(p.condaMetadata, path) || search(p.condaTarBz2, path)) return "conda";
  if (search(p.cargoDownload, path)) return "cargo";
  if (search(p.gemDownload, path)) return "gem";
  if (starts_with(path, "/_apis/public/gallery") || search(p.vscodeCDNAsset, path)) return "vscode-extension";
  return "";
}

std::string DetectPackageType(const http::Request& request) {
  if (auto t = detectFromVendorSpecificHeaders(request.headers); !t.empty()) return t;
  if (auto t = detectFromAccept(to_lower(request.headers.get("Accept"))); !t.empty()) return t;
  if (auto t = detectFromUserAgent(to_lower(request.headers.get("User-Agent"))); !t.empty()) return t;
  return detectFromPath(request.path);
}

}  // namespace harbell::sentrel::firewall

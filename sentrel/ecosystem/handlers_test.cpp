#include "sentrel/ecosystem/handlers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/firewall/proxy/standalone.h"

namespace harbell::sentrel::ecosystem {
namespace {

TEST(DefaultHandlers, EveryKeyHasAHandlerWithItsCapabilities) {
  // The optional interfaces the firewall looks for with handler_cast.
  enum Capability : unsigned {
    kRewritesLinks = 1u << 0,
    kMethodAware = 1u << 1,
    kCaching = 1u << 2,
    kPackageDownload = 1u << 3,
    kQualifying = 1u << 4,
    kReloadAware = 1u << 5,
    kRepositoryPath = 1u << 6,
    kTrustUser = 1u << 7,
    kPublishTime = 1u << 8,
    kPathGuard = 1u << 9,
  };
  struct Case {
    std::string key;
    unsigned capabilities;
  };
  const std::vector<Case> cases = {
      {"npm", kRewritesLinks | kTrustUser | kPathGuard},
      {"cargo", 0},
      {"gem", 0},
      {"maven", kPublishTime},
      {"golang", 0},
      {"hex", 0},
      {"oci", kPackageDownload | kQualifying},
      {"pypi", kRewritesLinks | kRepositoryPath | kPublishTime},
      {"nuget", kRewritesLinks | kPublishTime},
      {"rpm", kCaching | kReloadAware},
      {"conda", kCaching | kReloadAware},
      {"terraform", kRewritesLinks | kRepositoryPath | kPublishTime},
      {"vscode-extension", kRewritesLinks | kMethodAware | kPublishTime},
  };
  auto table = DefaultHandlers();
  std::vector<std::string> keys;
  for (const auto& [key, handler] : table) keys.push_back(key);
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.key);
  std::sort(keys.begin(), keys.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(table.count(c.key));
    const firewall::Transformer* h = table.at(c.key).get();
    ASSERT_NE(h, nullptr);
    unsigned got = 0;
    if (firewall::handler_cast<firewall::DownloadLinkRewriter>(h)) got |= kRewritesLinks;
    if (firewall::handler_cast<firewall::MethodAware>(h)) got |= kMethodAware;
    if (firewall::handler_cast<firewall::CachingTransformer>(h)) got |= kCaching;
    if (firewall::handler_cast<firewall::PackageDownloadTransformer>(h)) got |= kPackageDownload;
    if (firewall::handler_cast<firewall::QualifyingTransformer>(h)) got |= kQualifying;
    if (firewall::handler_cast<firewall::ReloadAware>(h)) got |= kReloadAware;
    if (firewall::handler_cast<firewall::RepositoryPathReader>(h)) got |= kRepositoryPath;
    if (firewall::handler_cast<firewall::TrustUser>(h)) got |= kTrustUser;
    if (firewall::handler_cast<firewall::PublishTimeResolver>(h)) got |= kPublishTime;
    if (firewall::handler_cast<firewall::PathGuard>(h)) got |= kPathGuard;
    EXPECT_EQ(got, c.capabilities);
  }
  // Each call builds its own table: the service may equip its handlers.
  EXPECT_NE(DefaultHandlers().at("npm"), table.at("npm"));
}

// Mode "hide" only softens preflight: in manifests a denied version is
// treated as in mode "normal" (npm and Cargo mark it, RubyGems removes it).
TEST(DefaultHandlers, HideModeStillMarksDeniedVersionsInManifests) {
  const std::string rules = R"(id: rs
rules:
  - id: deny-one
    priority: 5
    action: deny
    match:
      - purl: pkg:npm/demo@1.0.0
      - purl: pkg:cargo/demo@1.0.0
      - purl: pkg:gem/demo@1.0.0
)";
  struct Case {
    std::string key, path, contentType, body, want, purl, effect;
  };
  const std::vector<Case> cases = {
      {"npm", "/demo", "application/json",
       R"({"name":"demo","dist-tags":{"latest":"1.0.0"},"versions":{"0.9.0":{},"1.0.0":{}}})",
       R"({"name":"demo","dist-tags":{"latest":"0.9.0"},"versions":{"0.9.0":{},"1.0.0":{}}})", "pkg:npm/demo@1.0.0",
       "flagged"},
      {"cargo", "/de/mo/demo", "", "{\"name\":\"demo\",\"vers\":\"0.9.0\"}\n{\"name\":\"demo\",\"vers\":\"1.0.0\"}\n",
       "{\"name\":\"demo\",\"vers\":\"0.9.0\"}\n{\"name\":\"demo\",\"vers\":\"1.0.0\",\"yanked\":true}\n",
       "pkg:cargo/demo@1.0.0", "flagged"},
      {"gem", "/info/demo", "", "---\n0.9.0 |a\n1.0.0 |b\n", "---\n0.9.0 |a\n", "pkg:gem/demo@1.0.0", "dropped"},
  };
  auto table = DefaultHandlers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    testing::Context t({rules}, {.mode = "hide"}, c.key);
    t.ctx.JSONCodec = &jsoncodec::Jsonmap();
    auto r = testing::responseFor(c.path, c.contentType);
    EXPECT_EQ(table.at(c.key)->TransformManifest(c.body, r, t.ctx), c.want);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(t.effectOf(c.purl), c.effect);
  }
}

// On a route that forces no ecosystem the path picks the handler, never a
// header: the same request gets the same judge whatever the client says it
// is, and a path that several ecosystems read is judged by each of them.
TEST(DefaultHandlers, NoHeaderPicksTheHandlerOfARouteThatForcesNone) {
  const std::string rules = R"(id: rs
rules:
  - id: deny
    priority: 5
    action: deny
    match:
      - purl: pkg:npm/evil-lib@1.1.0
      - purl: pkg:npm/info
      - purl: pkg:npm/simple
      - purl: pkg:gem/evil
      - purl: pkg:pypi/evilpy
      - purl: pkg:cargo/evilcrate
      - purl: pkg:hex/evilex
)";
  auto policy = firewall::testing::policyOf({rules});
  auto table = DefaultHandlers();
  firewall::handlerMap handlers(table.begin(), table.end());
  firewall::RegistryConfig open;
  open.Name = "mixed";
  open.Routes.push_back({"", "/r", ""});
  const std::vector<std::pair<std::string, std::string>> clients = {
      {"", ""},
      {"User-Agent", "npm/10.8.2 node/v20.0.0 linux x64"},
      {"User-Agent", "pip/24.0"},
      {"User-Agent", "cargo/1.80.0"},
      {"User-Agent", "Ruby, RubyGems/3.4.20"},
      {"User-Agent", "mix/1.17"},
      {"Accept", "application/vnd.oci.image.manifest.v1+json"},
      {"X-Market-Client-Id", "VSCode 1.90"},
  };
  struct Case {
    std::string path;
    std::string type;  // for every client
  };
  const std::vector<Case> cases = {
      // Paths of one ecosystem.
      {"/evil-lib/-/evil-lib-1.1.0.tgz", "npm"},
      {"/v2/acme/app/manifests/latest", "oci"},
      {"/org/acme/lib/1.0/lib-1.0.jar", "maven"},
      {"/example.com/mod/@v/list", "golang"},
      {"/api/v1/crates/serde/1.0.0/download", "cargo"},
      // A path that reads as a package of several ecosystems goes to one
      // that refuses it.
      {"/info/evil", "gem"},        // not npm's "info" at the dist-tag "evil"
      {"/simple/evilpy/", "pypi"},  // npm's "simple" is denied too: either refuses
      {"/ev/il/evilcrate", "cargo"},
      {"/packages/evilex", "hex"},  // not a PyPI file
      {"/evil-lib/1.1.0", "npm"},
      // npm reads almost any short path as a document; an ecosystem that
      // reads the path more narrowly is chosen over it.
      {"/evil-lib", "npm"},
      {"/info/fine", "npm"},  // npm's "info" is denied: npm refuses it
      // npm's document of "simple" at the tag "tinypkg" too, and npm's
      // "simple" is denied: npm refuses it.
      {"/simple/tinypkg/", "npm"},
      {"/specs.4.8.gz", "gem"},
      {"/config.json", "cargo"},
      {"/se/rd/serde", "cargo"},
      {"/packages/okex", "hex"},
      {"/tarballs/okex-1.0.0.tar", "hex"},
      // Asked for by one ecosystem's clients only, and no package document
      // of npm's.
      {"/v2/", "oci"},
      {"/versions", "gem"},
      {"/names", "gem"},
      // Read by no handler: nothing names a package, so it goes on unjudged.
      {"/api/v1/dependencies", ""},
  };
  for (const auto& c : cases) {
    for (const auto& [name, value] : clients) {
      SCOPED_TRACE(c.path + " " + name + ": " + value);
      http::Request r = testing::get(c.path);
      if (!name.empty()) r.headers.set(name, value);
      auto got = firewall::choosePackageType(handlers, open, r, "", policy);
      EXPECT_EQ(got.type, c.type);
      EXPECT_EQ(got.refusal, "");
    }
  }

  // A Python distribution behind a relative link lies at a path no handler
  // reads as a request: it is judged as the file it names, not as npm's
  // document of its folder.
  for (const std::string path : {"/files/tinypkg-1.0-py3-none-any.whl", "/files/evilpy-1.0-py3-none-any.whl"}) {
    auto got = firewall::choosePackageType(handlers, open, testing::get(path), "", policy);
    EXPECT_EQ(got.type, "pypi") << path;
    EXPECT_EQ(got.repositoryFile, path);
  }

  // A route's forced ecosystem, or the only one the registry's routes
  // force, wins over the path.
  http::Request info = testing::get("/info/evil");
  EXPECT_EQ(firewall::choosePackageType(handlers, open, info, "npm", policy).type, "npm");
  firewall::RegistryConfig gems = open;
  gems.Routes.push_back({"gems.example", "", "rubygems"});
  EXPECT_EQ(firewall::choosePackageType(handlers, gems, testing::get("/simple/x/"), "", policy).type, "gem");
}

// On a route that guards an ecosystem only what its handler identifies goes
// upstream: a package document, file or listing it reads, or a path its
// clients need that names no package. Anything else, however close to a
// path the handler knows, is refused.
TEST(DefaultHandlers, OnlyPathsAHandlerIdentifiesPassARouteThatGuardsIt) {
  struct Case {
    std::string type, path;
    bool identified;
  };
  const std::vector<Case> cases = {
      {"hex", "/names", true},
      {"hex", "/versions", true},
      {"hex", "/public_key", true},
      {"hex", "/repos/acme/names", true},
      {"hex", "/packages/good", true},
      {"hex", "/tarballs/good-1.0.0.tar", true},
      {"hex", "/docs/evil-1.0.0.tar.gz", false},
      {"hex", "/installs/hex-1.x.csv", false},
      {"hex", "/TARBALLS/evil-1.0.0.tar", false},
      {"hex", "/repos//names", false},
      {"hex", "/", false},
      {"nuget", "/v3/index.json", true},
      {"nuget", "/v3/vulnerabilities/vulnerability.base.json", true},
      {"nuget", "/v3/vulnerabilities/VULNERABILITY.UPDATE.JSON", true},
      {"nuget", "/v3-flatcontainer/evil/1.0.0/evil.1.0.0.nupkg", true},
      {"nuget", "/api/v2/package/evil/1.0.0", true},
      {"nuget", "/v3/catalog0/page1.json", false},
      {"nuget", "/evil.nuspec", false},
      {"conda", "/main/notices.json", true},
      {"conda", "/main/noarch/repodata.json", true},
      {"conda", "/main/noarch/goodpkg-1.0-0.conda", true},
      {"conda", "/main/channeldata.json", false},
      {"conda", "/main/noarch/evilpkg.conda", false},
      {"conda", "/main/noarch/evilpkg-1.0-py3-none-any.whl", false},
      {"rpm", "/el/repodata/repomd.xml", true},
      {"rpm", "/el/repodata/aaaa-filelists.xml.gz", true},
      {"rpm", "/el/repodata/repomd.xml.asc", true},
      {"rpm", "/RPM-GPG-KEY-acme", true},
      {"rpm", "/el/Packages/evil-1.0-1.noarch.rpm", true},
      {"rpm", "/el/Packages/evil.rpm", false},
      {"rpm", "/el/repodata/evil.rpm", false},
      {"rpm", "/el/Packages/evil-1.0-1.noarch.drpm", false},
      {"rpm", "/el/images/boot.iso", false},
      {"cargo", "/config.json", true},
      {"cargo", "/api/v1/crates", true},
      {"cargo", "/ev/il/evil", true},
      {"cargo", "/api/v1/crates/evil/1.0.0/download", true},
      {"cargo", "/api/v1/crates/evil", false},
      {"cargo", "/api/v1/crates/evil/owners", false},
      {"cargo", "/me", false},
      {"gem", "/", true},
      {"gem", "/versions", true},
      {"gem", "/names", true},
      {"gem", "/api/v1/dependencies", true},
      {"gem", "/info/evil", true},
      {"gem", "/specs.4.8.gz", true},
      {"gem", "/gems/evil-1.0.0.gem", true},
      {"gem", "/api/v1/gems/evil.json", false},
      {"gem", "/downloads/evil-1.0.0.gem", false},
      {"golang", "/sumdb/sum.golang.org/lookup/example.com/evil@v1.0.0", true},
      {"golang", "/example.com/evil/@v/list", true},
      {"golang", "/example.com/evil/@v/v1.0.0.zip", true},
      {"golang", "/example.com/evil/@v/", false},
      {"golang", "/sumdbx/lookup", false},
      {"oci", "/v2/", true},
      {"oci", "/token", true},
      {"oci", "/v2/acme/evil/blobs/sha256:abab", true},
      {"oci", "/v2/acme/evil/manifests/latest", true},
      {"oci", "/v2/_catalog", false},
      {"oci", "/v2/token", false},
      {"terraform", "/.well-known/terraform.json", true},
      {"terraform", "/v1/providers/acme/evil/versions", true},
      {"terraform", "/files/terraform-provider-widget_1.0.0_linux_amd64.zip", true},
      {"terraform", "/v1/modules/acme/net/aws/versions", false},
      {"terraform", "/files/SHA256SUMS", false},
      {"terraform", "/v1/providers/acme/evil/", false},
      {"vscode-extension",
       "/_apis/public/gallery/publisher/acme/extension/evil/1.0.0/assetbyname/"
       "Microsoft.VisualStudio.Services.VSIXPackage",
       true},
      {"vscode-extension",
       "/_apis/public/gallery/publisher/acme/extension/tool/1.0.0/assetbyname/"
       "Microsoft.VisualStudio.Services.Icons.Default",
       true},
      {"vscode-extension", "/_apis/public/gallery/extensions/acme/evil", false},
      {"vscode-extension", "/_apis/public/gallery/publisher/acme", false},
      {"maven", "/com/acme/lib/1.1/lib-1.1.jar", true},
      {"maven", "/com/acme/lib/maven-metadata.xml", true},
      {"maven", "/com/acme/lib/1.1/lib-1.1.pom", true},
      {"maven", "/com/acme/lib/1.1/lib-1.1.pom.sha1", true},
      {"maven", "/com/acme/lib/1.1/lib-1.1.jar.sha1", true},
      {"maven", "/com/acme/lib/1.1/lib-1.1.module", true},
      {"maven", "/com/acme/lib/maven-metadata.xml.asc", true},
      {"maven", "/archetype-catalog.xml", true},
      {"maven", "/.meta/prefixes.txt", true},
      {"maven", "/com/acme/lib/", false},
      {"maven", "/lib/1.1/lib-1.1.pom", false},
      {"maven", "/com//lib/1.1/lib-1.1.pom", false},
      {"pypi", "/simple/evilpy/", true},
      {"pypi", "/packages/ab/cd/evilpy-1.0-py3-none-any.whl", true},
      {"pypi", "/files/evilpy-1.0-py3-none-any.whl", true},
      {"pypi", "/packages/ab/cd/evilpy-1.0-py3-none-any.whl.metadata", true},
      {"pypi", "/files/evilpy-1.0-py3-none-any.whl.metadata", true},
      {"pypi", "/simple", true},
      {"pypi", "/pypi/evilpy/json", false},
      {"pypi", "/files/evilpy.metadata", false},
      {"pypi", "/files/evilpy-1.0.exe", false},
      {"npm", "/-/ping", true},
      {"npm", "/-/npm/v1/security/advisories/bulk", true},
      {"npm", "/", true},
      {"npm", "/evil-lib", true},
      {"npm", "/evil-lib/-/evil-lib-1.1.0.tgz", true},
      {"npm", "/-/package/evil-lib/dist-tags", false},
      {"npm", "/-/all", false},
      {"npm", "/evil-lib/-rev/1", false},
      {"npm", "/evil-lib/1.1.0/x", false},
  };
  auto table = DefaultHandlers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.path);
    ASSERT_TRUE(table.count(c.type));
    EXPECT_EQ(!firewall::unidentifiedPath(*table.at(c.type), testing::get(c.path)), c.identified);
  }
}

}  // namespace
}  // namespace harbell::sentrel::ecosystem

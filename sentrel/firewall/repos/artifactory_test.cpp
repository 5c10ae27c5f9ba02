#include "sentrel/firewall/repos/artifactory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>

#include "sentrel/firewall/repos/artifactory_repository_path.h"
#include "sentrel/firewall/repos/maven_central.h"
#include "sentrel/firewall/repos/nexus.h"
#include "base/http/server.h"

namespace harbell::sentrel::firewall {
namespace {

using namespace std::chrono_literals;

TEST(RepoManagerPrefix, KnownLayouts) {
  struct Case {
    std::string path, type, want;
  } cases[] = {
      {"/artifactory/api/npm/npm-remote/lodash", "npm", "/artifactory/api/npm/npm-remote"},
      {"/api/npm/npm-remote/@scope/pkg", "npm", "/api/npm/npm-remote"},
      {"/artifactory/api/npm/npm-remote", "npm", "/artifactory/api/npm/npm-remote"},
      {"/artifactory/npm-local/lodash/-/lodash-4.17.21.tgz", "npm", "/artifactory/npm-local"},
      {"/artifactory/npm-local/@s/p/-/p-1.0.0.tgz", "npm", "/artifactory/npm-local"},
      // A scope without a name is no package.
      {"/artifactory/npm-local/@s/-/p-1.0.0.tgz", "npm", ""},
      {"/artifactory/npm-local/@/p/-/p-1.0.0.tgz", "npm", ""},
      {"/artifactory/npm-local/@s/p/q/-/p-1.0.0.tgz", "npm", ""},
      {"/artifactory/npm-local/lodash/-/lodash-4.17.21.zip", "npm", ""},
      {"/artifactory/api/lodash/-/x.tgz", "npm", ""},
      {"/artifactory/-/lodash/-/x.tgz", "npm", ""},
      {"/artifactory/libs-release/org/acme/lib/1.0/lib-1.0.jar", "maven", "/artifactory/libs-release"},
      {"/artifactory/libs-release/org/acme/maven-metadata.xml", "maven", "/artifactory/libs-release"},
      {"/artifactory/libs-release/org/acme/lib.jar", "maven", ""},
      {"/maven2/org/acme/lib/maven-metadata.xml", "maven", "/maven2"},
      {"/maven2/org/acme/lib/1.0/lib-1.0.jar", "maven", "/maven2"},
      {"/maven2/lib.jar", "maven", ""},
      {"/maven2/org/acme/lib/maven-metadata.xml", "npm", ""},
      {"/nexus/repository/pypi-proxy/simple/requests/", "pypi", "/nexus/repository/pypi-proxy"},
      {"/nexus/repository/pypi-proxy/simple/requests/", "hex", ""},
      {"/repository/npm-group/lodash", "npm", "/repository/npm-group"},
      {"/repository/go-proxy", "golang", "/repository/go-proxy"},
      {"/api/pypi/pypi-remote/simple/x/", "pypi", "/api/pypi/pypi-remote"},
      {"/artifactory/api/gems/gems-remote/api/v1/dependencies", "gem", "/artifactory/api/gems/gems-remote"},
      {"/artifactory/api/go/go-remote/github.com/x/y/@v/list", "golang", "/artifactory/api/go/go-remote"},
      {"/artifactory/api/bazelmodules/bcr/modules/x", "bazel", "/artifactory/api/bazelmodules/bcr"},
      {"/api/terraform/v1/providers/hashicorp/aws/versions", "terraform", ""},
      {"/api/terraform/tf-remote/v1/providers/hashicorp/aws", "terraform", "/api/terraform/tf-remote"},
      {"/artifactory/api/nuget/nuget-remote/x", "nuget", ""},
      {"/artifactory/api/oci/x", "oci", ""},
      // The type's API segment whole, and then a slash.
      {"/api/npmx/npm-remote/lodash", "npm", ""},
      {"/artifactory/api/npm", "npm", ""},
      {"/artifactoryapi/npm/npm-remote/lodash", "npm", ""},
      {"/api/gem/gems-remote/api/v1/dependencies", "gem", ""},
      {"/api/go/go-remote", "golang", "/api/go/go-remote"},
  };
  for (const auto& c : cases) EXPECT_EQ(repoManagerPrefix(c.path, c.type), c.want) << c.type << " " << c.path;
}

TEST(RepoManagerPrefix, MovesThePrefixIntoThePathPrefix) {
  struct Case {
    std::string prefix, path, type, wantPrefix, wantPath;
  } cases[] = {
      {"", "/artifactory/api/npm/npm-remote/lodash", "npm", "/artifactory/api/npm/npm-remote", "/lodash"},
      {"/af", "/artifactory/api/pypi/pypi-remote/simple/x/", "pypi", "/af/artifactory/api/pypi/pypi-remote",
       "/simple/x/"},
      // The route prefix and the path together name the repository.
      {"/artifactory", "/api/npm/npm-remote/lodash", "npm", "/artifactory/api/npm/npm-remote", "/lodash"},
      // Found on the joined path but not beyond the route prefix: nothing moves.
      {"/api/npm/npm-remote", "/lodash", "npm", "/api/npm/npm-remote", "/lodash"},
      {"", "/lodash", "npm", "", "/lodash"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.path = c.path;
    r.query = "a=1";
    r.target = c.path + "?a=1";
    FirewallRequestContext ctx;
    ctx.PathPrefix = c.prefix;
    ctx.PackageType = c.type;
    stripRepoManagerPrefix(r, ctx);
    EXPECT_EQ(ctx.PathPrefix, c.wantPrefix) << c.path;
    EXPECT_EQ(r.path, c.wantPath) << c.path;
    EXPECT_EQ(r.target, c.wantPath + "?a=1");
  }

  http::Request r;
  r.path = "/v1/providers/hashicorp/aws/versions";
  FirewallRequestContext ctx;
  ctx.PathPrefix = "/artifactory/api/terraform";
  ctx.PackageType = "terraform";
  keepTerraformRegistryMarker(r, ctx);
  EXPECT_EQ(r.path, "/api/terraform/v1/providers/hashicorp/aws/versions");
  EXPECT_EQ(ctx.PathPrefix, "/artifactory");
  ctx.PackageType = "npm";
  ctx.PathPrefix = "/artifactory/api/terraform";
  r.path = "/v1/providers/x";
  keepTerraformRegistryMarker(r, ctx);
  EXPECT_EQ(r.path, "/v1/providers/x");
}

// What the request path does to a handler's path, the repository-manager
// prefix moved out and then Terraform's marker kept, is what handlerPathMove
// says it does, and nothing when it says nothing moves.
TEST(RepoManagerPrefix, TheMoveIsTheOneTheRequestPathMakes) {
  struct Case {
    std::string prefix, path;
  } cases[] = {
      {"", "/lodash"},
      {"", "/artifactory/api/npm/npm-remote/lodash/-/lodash-1.0.0.tgz"},
      {"/artifactory", "/api/npm/npm-remote/lodash"},
      {"/api/npm/npm-remote", "/lodash"},
      {"", "/repository/npm-proxy/lodash"},
      {"", "/artifactory/npm-local/lodash/-/lodash-1.0.0.tgz"},
      {"", "/api/terraform/v1/providers/hashicorp/aws/versions"},
      {"", "/artifactory/api/terraform/repo/v1/providers/hashicorp/aws/versions"},
      {"/artifactory/api/terraform", "/v1/providers/hashicorp/aws/versions"},
      {"/api/terraform", "/v1/providers/a/b/versions"},
      {"/api/terraform", "/v1/modules/a/b/c/versions"},
      {"", "/v1/providers/a/b/versions"},
      {"/x/api/terraform", "/v1/providers/"},
      {"", "/artifactory/api/pypi/pypi-remote/simple/x/"},
      {"", "/artifactory/libs-release/org/ex/lib/1.0/lib-1.0.jar"},
      {"", "/API/npm/npm-remote/lodash"},
  };
  for (const std::string type : {"npm", "terraform", "pypi", "maven", "oci"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(type + " " + c.prefix + " " + c.path);
      http::Request r;
      r.path = c.path;
      r.target = c.path;
      FirewallRequestContext ctx;
      ctx.PathPrefix = c.prefix;
      ctx.PackageType = type;
      stripRepoManagerPrefix(r, ctx);
      keepTerraformRegistryMarker(r, ctx);
      std::optional<prefixMove> moved = handlerPathMove(c.prefix, c.path, type);
      ASSERT_EQ(moved.has_value(), r.path != c.path || ctx.PathPrefix != c.prefix);
      if (!moved) continue;
      EXPECT_EQ(moved->prefix, ctx.PathPrefix);
      EXPECT_EQ(moved->path, r.path);
    }
  }
}

TEST(RepositoryPath, StoragePaths) {
  struct Case {
    std::string path;
    bool ok;
    std::string repo, file;
  } cases[] = {
      {"/artifactory/libs;foo=bar/a/b.jar", true, "libs", "/a/b.jar"},
      {"/artifactory/libs/dir/", false, "", ""},
      {"/artifactory/api/x", false, "", ""},
      {"/artifactory/libs", false, "", ""},
      {"/artifactory//libs//a/./b/../c.tgz", true, "libs", "/a/c.tgz"},
      {"/artifactory/libs/../../etc/passwd", false, "", ""},
      {"/other/libs/a.jar", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = ArtifactoryRepositoryPath(c.path);
    ASSERT_EQ(got.has_value(), c.ok) << c.path;
    if (got) {
      EXPECT_EQ(got->repository, c.repo);
      EXPECT_EQ(got->file, c.file);
    }
  }
  EXPECT_EQ(cleanRepositoryPath("a/b/"), "/a/b/");
  EXPECT_EQ(cleanRepositoryPath("/"), "/");
  EXPECT_EQ(cleanRepositoryPath("//"), "/");
  EXPECT_EQ(cleanRepositoryPath("/a;x/b;y"), "/a/b");
}

TEST(ArtifactoryAccount, RemotesAndHeaders) {
  struct RemoteCase {
    std::string raw, want, err;
  } remotes[] = {
      {"https://af.example.com/artifactory/", "https://af.example.com", ""},
      {"https://af.example.com", "https://af.example.com", ""},
      {"http://af.example.com:8081/base/artifactory", "http://af.example.com:8081/base", ""},
      {"https://user:pw@af.example.com", "",
       "remote must be an http or https URL with a host and no user, got \"https://user:xxxxx@af.example.com\""},
      {"ftp://af.example.com", "", "remote must be an http or https URL with a host and no user, got \"ftp://af.example.com\""},
      {"af.example.com", "", "remote must be an http or https URL with a host and no user, got \"af.example.com\""},
      {"https:///x", "", "remote must be an http or https URL with a host and no user, got \"https:///x\""},
  };
  for (const auto& c : remotes) {
    auto r = artifactoryRemote(c.raw);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.raw << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.raw;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }

  ArtifactoryConfig cfg;
  auto none = account(cfg);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ::setenv("H6_AF_TOKEN", "s3cret", 1);
  cfg.URL = "https://af.example.com/artifactory/";
  cfg.PasswordEnv = "H6_AF_TOKEN";
  auto bearer = account(cfg);
  ASSERT_TRUE(bearer) << bearer.error().message();
  ASSERT_TRUE(bearer->has_value());
  EXPECT_EQ((*bearer)->remote, "https://af.example.com");
  EXPECT_EQ((*bearer)->header.get("Authorization"), "Bearer s3cret");
  cfg.Username = "svc";
  auto basic = account(cfg);
  ASSERT_TRUE(basic && basic->has_value());
  EXPECT_EQ((*basic)->header.get("Authorization"), "Basic c3ZjOnMzY3JldA==");
  cfg.PasswordEnv = "H6_AF_UNSET_VARIABLE";
  auto unset = account(cfg);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(), "artifactory.password_env names \"H6_AF_UNSET_VARIABLE\", which is unset or empty");
  cfg.PasswordEnv = "H6_AF_TOKEN";
  cfg.URL = "af.example.com";
  auto badurl = account(cfg);
  ASSERT_FALSE(badurl);
  EXPECT_EQ(badurl.error().message().rfind("artifactory.url: remote must be", 0), 0u) << badurl.error().message();

  EXPECT_EQ(ttl(ArtifactoryConfig{}), std::chrono::hours(1));
}

TEST(ArtifactoryAccount, OnlyConfiguredRemotesAreReached) {
  FirewallConfig cfg;
  cfg.Artifactory.URL = "https://af.example.com/artifactory/";
  RegistryConfig reg;
  reg.Name = "npm";
  reg.RemoteURL = "https://npm.corp.example/artifactory/api/npm/npm-remote/";
  cfg.Registries.push_back(reg);
  auto known = knownArtifactoryRemotes(cfg);
  EXPECT_TRUE(checkKnownRemote("https://af.example.com", known));
  EXPECT_TRUE(checkKnownRemote("https://npm.corp.example/artifactory/api/npm/npm-remote", known));
  auto refused = checkKnownRemote("https://attacker.example", known);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the remote is not an Artifactory this firewall is configured for");
}

TEST(ArtifactoryAccount, ForwardedCredentialsAndTheirHash) {
  http::Headers h;
  h.add("FW-Client-Authorization", "Bearer a");
  h.add("fw-client-x-jfrog-art-api", "key");
  h.add("Authorization", "Bearer not-forwarded");
  auto c = clientCredentialsFrom(h);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size(), 2u);
  EXPECT_EQ(c->get("Authorization"), "Bearer a");
  EXPECT_EQ(c->get("X-Jfrog-Art-Api"), "key");
  EXPECT_FALSE(clientCredentialsFrom(http::Headers{}));

  EXPECT_EQ(headerHash(http::Headers{}), "");
  http::Headers one;
  one.add("authorization", "Bearer a");
  // sha256("Authorization: Bearer a\n")
  EXPECT_EQ(headerHash(one).size(), 64u);
  http::Headers same;
  same.add("AUTHORIZATION", "Bearer a");
  EXPECT_EQ(headerHash(one), headerHash(same));
  http::Headers other;
  other.add("Authorization", "Bearer b");
  EXPECT_NE(headerHash(one), headerHash(other));
}

// A fake Artifactory answering /artifactory/api/repositories/<name> from a
// table keyed by repository and Authorization.
struct FakeArtifactory {
  std::mutex mu;
  std::vector<std::string> calls;  // "repo auth"
  std::atomic<int> count{0};
  http::Server server{[this](http::Request& r, http::ResponseWriter& w) {
    std::string repo = r.path.substr(std::string("/artifactory/api/repositories/").size());
    std::string auth = r.headers.get("Authorization");
    {
      std::lock_guard lock(mu);
      calls.push_back(repo + " " + auth);
    }
    ++count;
    int status = 200;
    std::string type;
    if (repo == "npm-remote") type = "npm";
    if (repo == "gradle-libs") type = "GRADLE";
    if (repo == "conda-remote") type = "conda";
    if (repo == "pypi-remote-cache") status = 400;
    if (repo == "pypi-remote") type = "pypi";
    if (repo == "private") status = auth == "Bearer account" ? 200 : 403, type = "maven";
    if (repo == "locked") status = 403;
    if (repo == "broken") status = 500;
    if (repo == "garbage") {
      (void)w.write("{not json");
      return;
    }
    if (repo == "huge") {
      (void)w.write(std::string((std::size_t{1} << 20) + 1, ' '));
      return;
    }
    if (status != 200) {
      w.write_header(status);
      (void)w.write("no");
      return;
    }
    (void)w.write("{\"key\":\"" + repo + "\",\"packageType\":\"" + type + "\"}");
  }};
  std::string remote;
  FakeArtifactory() {
    (void)server.listen("127.0.0.1:0");
    remote = "http://127.0.0.1:" + std::to_string(server.port());
  }
};

TEST(RepoTypes, LooksUpCachesAndLimits) {
  FakeArtifactory af;
  auto capture = std::make_shared<log::CaptureHandler>();
  std::vector<std::string> outcomes;
  auto now = std::chrono::system_clock::now();
  repoTypes types(log::Logger(capture), [&](std::string_view o) { outcomes.emplace_back(o); }, [&] { return now; });
  http::Headers client;
  client.add("Authorization", "Bearer client");
  http::Headers acct;
  acct.add("Authorization", "Bearer account");
  auto lookup = [&](std::string repo, bool withClient, bool withAccount) {
    artifactoryLookup l;
    l.remote = af.remote;
    l.repo = std::move(repo);
    if (withClient) l.client = client;
    if (withAccount) l.account = acct;
    return types.packageType(l);
  };

  auto t = lookup("npm-remote", false, false);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "npm");
  EXPECT_EQ(*lookup("npm-remote", false, false), "npm");
  EXPECT_EQ(af.count, 1);  // the second was a hit
  now += 2h;
  EXPECT_EQ(*lookup("npm-remote", false, false), "npm");
  EXPECT_EQ(af.count, 2);  // past the TTL

  EXPECT_EQ(*lookup("gradle-libs", false, false), "maven");
  EXPECT_EQ(*lookup("pypi-remote-cache", false, false), "pypi");

  auto conda = lookup("conda-remote", false, false);
  ASSERT_FALSE(conda);
  EXPECT_EQ(conda.error().message(),
            "repository conda-remote is of type \"conda\", whose repository paths the firewall does not read");

  // The client's credential is refused, the account's is not.
  EXPECT_EQ(*lookup("private", true, true), "maven");

  int before = af.count;
  auto locked = lookup("locked", true, true);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(),
            "artifactory refused to say what type repository locked is to every credential tried");
  EXPECT_EQ(af.count, before + 2);
  auto again = lookup("locked", false, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(af.count, before + 2);  // refused at once, no request

  auto broken = lookup("broken", false, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "artifactory answered 500 for repository broken");
  before = af.count;
  auto soon = lookup("broken", true, false);
  ASSERT_FALSE(soon);
  EXPECT_EQ(soon.error().message(), "the lookup of repository broken failed less than 30s ago");
  EXPECT_EQ(af.count, before);
  now += 31s;
  ASSERT_FALSE(lookup("broken", false, false));
  EXPECT_EQ(af.count, before + 1);

  auto garbage = lookup("garbage", false, false);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message().rfind("repository garbage: reading the configuration: ", 0), 0u);

  EXPECT_EQ(outcomes, (std::vector<std::string>{"fetched", "hit", "fetched", "fetched", "fetched", "unsupported",
                                                "fetched", "refused", "refused", "failed", "failed", "failed",
                                                "failed"}));
  // One warning per repository and minute.
  int broken_warnings = 0;
  for (const auto& e : capture->entries()) {
    if (e.message == "cannot check files by their Artifactory repository path" && e.attr("repository") == "broken") {
      ++broken_warnings;
      EXPECT_EQ(e.attr("remote"), af.remote);
    }
  }
  EXPECT_EQ(broken_warnings, 1);
  std::lock_guard lock(af.mu);
  EXPECT_EQ(std::count(af.calls.begin(), af.calls.end(), "private Bearer client"), 1);
  EXPECT_EQ(std::count(af.calls.begin(), af.calls.end(), "private Bearer account"), 1);
}

// A client reads these failures in the cache's refusal: they say which
// repository could not be read, and only the log says where it lives.
TEST(RepoTypes, FailuresNameTheRepositoryAndOnlyTheLogTheAddress) {
  FakeArtifactory af;
  http::Server closed([](http::Request&, http::ResponseWriter& w) { w.abort(); });
  ASSERT_TRUE(closed.listen("127.0.0.1:0"));
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed.port());
  struct Case {
    std::string remote, repo, message;
  } cases[] = {
      {unreachable, "npm-remote", "repository npm-remote: the Artifactory could not be asked for its type"},
      {af.remote, "huge", "repository huge: reading the configuration: the answer is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    auto capture = std::make_shared<log::CaptureHandler>();
    repoTypes types{log::Logger(capture)};
    artifactoryLookup l;
    l.remote = c.remote;
    l.repo = c.repo;
    auto t = types.packageType(l);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.message);
    EXPECT_EQ(t.error().message().find("127.0.0.1"), std::string::npos);
    bool logged = false;
    for (const auto& e : capture->entries()) {
      if (e.message == "cannot check files by their Artifactory repository path") {
        logged = e.attr("cause").find(c.remote.substr(7)) != std::string::npos;
      }
    }
    EXPECT_TRUE(logged);
  }
}

TEST(RepoTypes, CredentialsNeverFollowARedirectToAnotherOrigin) {
  FakeArtifactory elsewhere;
  http::Server moved([&](http::Request& r, http::ResponseWriter& w) {
    w.headers().set("Location", elsewhere.remote + "/artifactory/api/repositories/npm-remote");
    w.write_header(302);
  });
  ASSERT_TRUE(moved.listen("127.0.0.1:0"));
  repoTypes types(log::default_logger());
  artifactoryLookup l;
  l.remote = "http://127.0.0.1:" + std::to_string(moved.port());
  l.repo = "npm-remote";
  l.account = http::Headers{};
  l.account->add("Authorization", "Bearer account");
  auto t = types.packageType(l);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "npm");
  std::lock_guard lock(elsewhere.mu);
  EXPECT_EQ(elsewhere.calls, (std::vector<std::string>{"npm-remote "}));
}

}  // namespace
}  // namespace harbell::sentrel::firewall

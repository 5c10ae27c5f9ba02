#include "sentrel/firewall/proxy/standalone.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "sentrel/firewall/proxy/firewall_test_util.h"
#include "sentrel/firewall/config/registry_router.h"
#include "sentrel/firewall/core/ruleset_store.h"
#include "base/http/client.h"

namespace harbell::sentrel::firewall {
namespace {

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// An upstream registry on loopback that records what reaches it.
struct upstreamServer {
  struct seen {
    std::string target;
    std::string authorization;
  };
  upstreamServer()
      : server([this](http::Request& r, http::ResponseWriter& w) {
          {
            std::lock_guard l(mu);
            requests.push_back({r.target, r.headers.get("Authorization")});
          }
          if (r.path == "/artifactory/api/repositories/pypi-local") {
            w.headers().set("Content-Type", "application/json");
            (void)w.write("{\"key\":\"pypi-local\",\"packageType\":\"pypi\"}");
            return;
          }
          w.headers().set("Content-Type", "text/plain");
          (void)w.write("upstream " + name);
        }) {
    EXPECT_TRUE(server.listen("127.0.0.1:0"));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  std::vector<seen> taken() {
    std::lock_guard l(mu);
    auto out = requests;
    requests.clear();
    return out;
  }
  std::string name;
  std::mutex mu;
  std::vector<seen> requests;
  http::Server server;
};

// What the request path showed the handler.
struct shown {
  std::string packageType, registry, remoteURL, baseURL, prefix, path;
  bool integrated = true;
};

// Passes every path it does not read (see packageless), as an ecosystem
// whose clients need paths that name no package.
class recordingHandler : public Transformer {
 public:
  // Reads "/<name>/-/<name>-<version>.tgz", as npm names its tarballs.
  std::optional<PackageRef> ExtractArtifactInfo(const http::Request& r) const override {
    size_t dash = r.path.find("/-/");
    if (dash == std::string::npos || dash < 2 || !r.path.ends_with(".tgz")) return std::nullopt;
    std::string name = r.path.substr(1, dash - 1);
    std::string file = r.path.substr(dash + 3, r.path.size() - dash - 3 - 4);
    if (!file.starts_with(name + "-")) return std::nullopt;
    return PackageRef{"", name, file.substr(name.size() + 1)};
  }
  explicit recordingHandler(bool documents = true) : documents(documents) {}
  // Reads "/<name>" as a package document unless told not to.
  std::optional<PackageRef> ExtractPackageInfo(const http::Request& r) const override {
    if (!documents || r.path.size() < 2 || r.path.find('/', 1) != std::string::npos) return std::nullopt;
    return PackageRef{"", r.path.substr(1), ""};
  }
  bool IsTransformResponse(const http::Request&) const override { return false; }
  void ModifyRequest(http::Request& r, FirewallRequestContext& ctx) const override {
    std::lock_guard l(mu);
    last = {ctx.PackageType, ctx.RegistryName, ctx.RemoteURL, ctx.BaseURL, ctx.PathPrefix, r.path, ctx.Integrated};
    ++calls;
  }
  std::string TransformManifest(std::string body, UpstreamResponse&, FirewallRequestContext&) const override {
    return body;
  }
  void WritePreflightDeny(http::ResponseWriter& w, const http::Request&, const model::Rule& rule,
                          const log::Logger&) const override {
    http::write_error(w, 403, "denied by " + rule.ID);
  }
  bool NamesNoPackage(const http::Request&) const override { return packageless; }
  shown take() const {
    std::lock_guard l(mu);
    shown s = last;
    last = {};
    return s;
  }
  const bool documents;
  // Set before the proxy starts.
  bool packageless = true;
  mutable std::mutex mu;
  mutable shown last;
  mutable int calls = 0;
};

using writer = testing::recordingWriter;

struct fakeAuthenticator : Authenticator {
  Result<Caller> answer = Caller{};
  Result<Caller> Authenticate(const http::Request&) const override { return answer; }
};

class StandaloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    one.name = "one";
    two.name = "two";
    port = freePort();
  }

  void start(std::vector<RegistryConfig> regs, bool withRouter = true, std::string address = "127.0.0.1") {
    capture = std::make_shared<log::CaptureHandler>(log::Level::kDebug);
    FirewallConfig fc;
    fc.Registries = regs;
    std::shared_ptr<const registryRouter> router;
    if (withRouter) {
      auto r = indexRegistries(regs);
      ASSERT_TRUE(r) << r.error().message();
      router = *r;
    }
    proxyConfig pc;
    pc.Address = address;
    pc.Port = port;
    pc.Deployment = "standalone";
    pc.Policy.ID = "default";
    pc.Policy.Mode = mode;
    pc.Policy.DefaultAction = "allow";
    pc.Policy.SeverityDenyThreshold = 9;
    pc.Policy.SeverityAllowThreshold = 4;
    pc.Identity = std::make_shared<auditIdentity>();
    pc.UpstreamTransport = std::make_shared<http::Transport>();
    auto audit = std::make_shared<AuditLogger>(sink, log::Logger(capture), nullptr, AuditFailurePolicy::AuditFailOpen);
    fp = std::make_unique<firewallProxy>(pc, newProxySettings(fc, router), nullptr, log::Logger(capture), audit,
                                         std::map<std::string, TransformerPtr>{{"npm", handler}, {"pypi", pypiHandler}},
                                         nullptr);
    RulesetStore store(testing::quietLogger());
    ASSERT_TRUE(store.AddText("rs.yaml", "id: rs\nrules:\n  - id: deny-tiny\n    action: deny\n    match:\n"
                                         "      - purl: pkg:pypi/tiny@1.1.0\n" + extraRules));
    auto st = fp->setRulesets(store);
    ASSERT_TRUE(st) << st.error().message();
  }

  writer send(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.method = "GET";
    r.target = target;
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.headers.set("Host", "127.0.0.1:" + std::to_string(port));
    for (auto& [k, v] : headers) r.headers.set(k, v);
    r.remote_address = "127.0.0.1:1";
    http::StringBodyReader empty("");
    r.body = &empty;
    writer w;
    fp->handler()(r, w);
    return w;
  }

  int port = 0;
  std::string mode = "normal";
  // More rules of the ruleset, set before start.
  std::string extraRules;
  upstreamServer one, two;
  std::shared_ptr<recordingHandler> handler = std::make_shared<recordingHandler>();
  std::shared_ptr<recordingHandler> pypiHandler = std::make_shared<recordingHandler>(false);
  std::shared_ptr<log::CaptureHandler> capture;
  std::shared_ptr<testing::memorySink> sink = std::make_shared<testing::memorySink>();
  std::unique_ptr<firewallProxy> fp;
};

TEST_F(StandaloneTest, NoRoutesYet) {
  start({{"one", one.url(), "", {{"", "/npm", ""}}}}, false);
  auto w = send("/npm/x");
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, "No routes loaded yet\n");
  EXPECT_EQ(w.h.get("Retry-After"), "5");
}

TEST_F(StandaloneTest, RoutesByPrefixAndHost) {
  start({{"first", one.url() + "/base/", "", {{"", "/npm", ""}}},
         {"second", two.url(), "", {{"", "/npm/internal", ""}}},
         {"hosted", two.url(), "", {{"npm.internal.test", "", ""}}},
         {"public", one.url(), "https://public.example/npm", {{"", "/pub", "PyPI"}}}});
  std::string self = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string name, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string upstream;  // "one", "two" or empty when nothing goes upstream
    std::string upstreamTarget;
    shown want;
  };
  std::vector<Case> cases = {
      {"longer prefix wins", "/npm/internal/x", {{"User-Agent", "npm/10.2.4 node/v20"}}, 200, "two",
       "/npm/internal/x", {"npm", "second", two.url() + "/npm/internal/x", self, "/npm/internal", "/x", false}},
      {"shorter prefix, remote path and query kept", "/npm/lodash?write=true",
       {{"Accept", "application/vnd.npm.install-v1+json"}}, 200, "one", "/npm/lodash?write=true",
       {"npm", "first", one.url() + "/base/npm/lodash?write=true", self, "/npm", "/lodash", false}},
      // No handler reads the root, whatever the client says it is.
      {"the prefix alone", "/npm", {{"User-Agent", "npm/10"}}, 200, "one", "/npm/", {}},
      {"a client's Host does not make the links", "/npm/-/x.tgz", {{"Host", "evil.example:666"}}, 200, "one",
       "/npm/-/x.tgz", {"npm", "first", one.url() + "/base/npm/-/x.tgz", self, "/npm", "/-/x.tgz", false}},
      {"host route: its configured host and the listener's port", "/left-pad", {{"Host", "NPM.Internal.Test:9"},
       {"User-Agent", "npm/10"}}, 200, "two", "/left-pad",
       {"npm", "hosted", two.url() + "/left-pad", "http://npm.internal.test:" + std::to_string(port), "", "/left-pad",
        false}},
      {"base_url and a forced ecosystem", "/pub/simple/requests/", {{"User-Agent", "npm/10"}}, 200, "one",
       "/pub/simple/requests/",
       {"pypi", "public", one.url() + "/pub/simple/requests/", "https://public.example/npm", "/pub",
        "/simple/requests/", false}},
      {"no prefix boundary", "/npmx", {}, 404, "", ""},
      {"nothing matches", "/other/x", {}, 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = send(c.target, c.headers);
    EXPECT_EQ(w.code, c.status) << w.body;
    if (c.status == 404) {
      EXPECT_EQ(w.body, "Not found\n");
    }
    auto gotOne = one.taken(), gotTwo = two.taken();
    if (c.upstream.empty()) {
      EXPECT_TRUE(gotOne.empty() && gotTwo.empty());
      continue;
    }
    auto& got = c.upstream == "one" ? gotOne : gotTwo;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, c.upstreamTarget);
    EXPECT_EQ(w.body, "upstream " + c.upstream);
    shown s = handler->take();
    if (s.packageType.empty()) s = pypiHandler->take();
    if (c.want.packageType.empty()) {
      EXPECT_EQ(s.packageType, "");
      continue;
    }
    EXPECT_EQ(s.packageType, c.want.packageType);
    EXPECT_EQ(s.registry, c.want.registry);
    EXPECT_EQ(s.remoteURL, c.want.remoteURL);
    EXPECT_EQ(s.baseURL, c.want.baseURL);
    EXPECT_EQ(s.prefix, c.want.prefix);
    EXPECT_EQ(s.path, c.want.path);
    EXPECT_FALSE(s.integrated);
  }
  EXPECT_TRUE(capture->has("standalone route: no registry matches"));
}

// The firewall judges the package a path names as written; an upstream that
// resolves dot segments would serve another one, so such paths never leave.
TEST_F(StandaloneTest, DotSegmentsAreRefused) {
  start({{"first", one.url(), "", {{"", "/npm", ""}}}});
  for (std::string target : {"/npm/ok/../evil/-/evil-1.0.0.tgz", "/npm/./evil", "/npm/..", "/npm/../other/x",
                             "/npm/ok/%2e%2e/evil/-/evil-1.0.0.tgz", "/npm/%2E/evil", "/npm/ok%2F..%2Fevil",
                             "/npm/%zz/%2e%2e/evil", "/npm/ok/..?x=1",
                             // Servlet path parameters and backslashes, plain and escaped.
                             "/npm/ok/..;/evil", "/npm/ok/..;x=1/evil", "/npm/ok/.;/evil", "/npm/ok/%2e%2e;/evil",
                             "/npm/ok/..%3b/evil", "/npm/ok/%2E%2E%3Bjsessionid=1/evil", "/npm/ok\\..\\evil",
                             "/npm/ok/..\\evil", "/npm/ok%5c..%5cevil", "/npm/ok/%2e%2e%5Cevil", "/npm/..;",
                             // Escaped twice: an upstream that decodes again finds the dots.
                             "/npm/ok/%252e%252e/evil", "/npm/ok%252f..%252fevil", "/npm/ok/..%255cevil"}) {
    SCOPED_TRACE(target);
    auto w = send(target);
    EXPECT_EQ(w.code, 400);
    EXPECT_EQ(w.body, "Bad request\n");
    EXPECT_TRUE(one.taken().empty());
  }
  // Dots inside a segment, and escapes that are not dots, are ordinary.
  for (std::string target : {"/npm/a..b/-/a..b-1.0.0.tgz", "/npm/.bin", "/npm/@scope%2fname", "/npm/%zz",
                             "/npm/a;b/..x", "/npm/...", "/npm/%25zz"}) {
    SCOPED_TRACE(target);
    auto w = send(target);
    EXPECT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(one.taken().size(), 1u);
  }
}

// A refusal for a dot segment holds in every mode and is recorded against
// the registry whose route the path begins on, as the refusals of paths the
// firewall cannot identify are; a path on no route has no registry to be
// recorded against.
TEST_F(StandaloneTest, ADotSegmentRefusalIsRecorded) {
  for (std::string m : {"normal", "report"}) {
    SCOPED_TRACE(m);
    mode = m;
    sink = std::make_shared<testing::memorySink>();
    start({{"first", one.url(), "", {{"", "/npm", ""}}}});
    for (std::string target : {"/npm/ok/../evil/-/evil-1.0.0.tgz", "/npm/ok/%2e%2e/evil/-/evil-1.0.0.tgz",
                               "/elsewhere/../npm/evil"}) {
      auto w = send(target);
      EXPECT_EQ(w.code, 400) << target;
      EXPECT_EQ(w.body, "Bad request\n");
    }
    EXPECT_TRUE(one.taken().empty());
    auto entries = sink->entries();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
      EXPECT_EQ(e.Kind, "request");
      EXPECT_EQ(e.Registry, "first");
      EXPECT_EQ(e.Action, "deny");
      EXPECT_EQ(e.EnforcedAction, "deny");
      EXPECT_EQ(e.Outcome, "blocked");
      EXPECT_EQ(e.BlockReason, "unrecognised_request");
      EXPECT_EQ(e.HTTPStatus, 400);
      EXPECT_EQ(e.Mode, m);
    }
  }
}

// Servlet containers drop each segment's ";" parameters before they read a
// path, so "/evil;x/-/evil-1.0.0.tgz" is served as evil's tarball: a path a
// handler reads with its parameters or without them, and any such path on a
// route that guards its ecosystem, is refused and recorded. Where neither
// reading names anything it goes on as any other path does.
TEST_F(StandaloneTest, PathParametersAreRefusedWhereAHandlerJudges) {
  handler->packageless = false;
  start({{"open", one.url(), "", {{"", "/npm", ""}}}, {"guarded", two.url(), "", {{"", "/g", "npm"}}}});
  struct Case {
    std::string target;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"/npm/evil;x/-/evil-1.0.0.tgz", 403},
           {"/npm/evil/-/evil-1.0.0.tgz;x", 403},
           {"/npm/evil;x", 403},
           {"/g/evil;x/-/evil-1.0.0.tgz", 403},
           {"/g/docs;x/readme", 403},
           {"/g/evil/-/evil-1.0.0.tgz", 200},
           {"/npm/a;b/..x", 200},
           // An escaped ";" is part of the name to every reader.
           {"/npm/evil%3Bx", 200},
       }) {
    SCOPED_TRACE(c.target);
    auto w = send(c.target, {{"User-Agent", "npm/10.2.4 node/v20"}});
    EXPECT_EQ(w.code, c.status) << w.body;
    auto taken = one.taken(), takenTwo = two.taken();
    if (c.status == 403) {
      EXPECT_EQ(w.body, "Forbidden: the firewall cannot identify this path\n");
      EXPECT_TRUE(taken.empty() && takenTwo.empty());
    } else {
      EXPECT_EQ(taken.size() + takenTwo.size(), 1u);
    }
  }
  size_t refused = 0;
  for (const auto& e : sink->entries()) {
    if (e.Kind != "request") continue;
    ++refused;
    EXPECT_EQ(e.BlockReason, "unrecognised_request");
    EXPECT_EQ(e.HTTPStatus, 403);
  }
  EXPECT_EQ(refused, 5u);
}

// An upstream that merges slashes serves "/a//b" as "/a/b": the handler
// reads, and the upstream is sent, the path with each run of slashes as one.
TEST_F(StandaloneTest, RunsOfSlashesAreReadAndForwardedAsOne) {
  start({{"first", one.url(), "", {{"", "/pub", "PyPI"}}}});
  struct Case {
    std::string target;
    int status;
    std::string upstreamTarget;  // empty when nothing goes upstream
  };
  for (const Case& c : std::vector<Case>{
           {"/pub//tiny/-/tiny-1.1.0.tgz", 403, ""},
           {"/pub/tiny//-///tiny-1.1.0.tgz", 403, ""},
           {"//pub/tiny/-/tiny-1.1.0.tgz", 403, ""},
           {"/pub//tiny//-/tiny-1.0.0.tgz?x=a//b", 200, "/pub/tiny/-/tiny-1.0.0.tgz?x=a//b"},
       }) {
    SCOPED_TRACE(c.target);
    auto w = send(c.target);
    EXPECT_EQ(w.code, c.status) << w.body;
    auto taken = one.taken();
    if (c.upstreamTarget.empty()) {
      EXPECT_TRUE(taken.empty());
    } else {
      ASSERT_EQ(taken.size(), 1u);
      EXPECT_EQ(taken[0].target, c.upstreamTarget);
    }
  }
}

TEST_F(StandaloneTest, UndetectedTypeIsLoggedAndPassedOn) {
  start({{"first", one.url(), "", {{"", "/r", ""}}}});
  auto w = send("/r/docs/index.html", {{"User-Agent", "curl/8"}});
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(one.taken().size(), 1u);
  EXPECT_EQ(handler->calls, 0);  // no handler for an empty type
  ASSERT_TRUE(capture->has("could not detect package type"));
  for (const auto& e : capture->entries()) {
    if (e.message != "could not detect package type") continue;
    EXPECT_EQ(e.attr("registry"), "first");
    EXPECT_EQ(e.attr("path"), "/docs/index.html");
    EXPECT_EQ(e.attr("user_agent"), "curl/8");
  }
}

// A listener on every address gives no host for links: such a registry
// with a prefix route needs base_url and says so.
TEST_F(StandaloneTest, WildcardListenerNeedsBaseURL) {
  start({{"first", one.url(), "", {{"", "/r", ""}}}});
  EXPECT_EQ(standaloneBaseURL(*fp, fp->settings()->Router->registries()[0], http::Request{}),
            "http://127.0.0.1:" + std::to_string(port));
  proxyConfig pc;
  pc.Address = "";
  pc.Port = port;
  pc.Deployment = "standalone";
  firewallProxy wide(pc, proxySettings{}, nullptr, testing::quietLogger(), nullptr, {}, nullptr);
  RegistryConfig prefixOnly{"r", one.url(), "", {{"", "/r", ""}}};
  http::Request r;
  r.headers.set("Host", "attacker.example");
  EXPECT_EQ(standaloneBaseURL(wide, prefixOnly, r), "");
  RegistryConfig hosted{"h", one.url(), "", {{"npm.example", "", ""}}};
  r.headers.set("Host", "npm.example:" + std::to_string(port));
  EXPECT_EQ(standaloneBaseURL(wide, hosted, r), "http://npm.example:" + std::to_string(port));
  pc.Port = 80;
  firewallProxy onEighty(pc, proxySettings{}, nullptr, testing::quietLogger(), nullptr, {}, nullptr);
  EXPECT_EQ(standaloneBaseURL(onEighty, hosted, r), "http://npm.example");
}

// A storage path on an Artifactory remote is checked as the version its
// file is, in the ecosystem the repository's type names (here not the one
// the path looks like); a route that forces the ecosystem skips the look-up.
TEST_F(StandaloneTest, ArtifactoryStoragePaths) {
  start({{"af", one.url(), "", {{"af.test", "", ""}}}, {"forced", one.url(), "", {{"forced.test", "", "npm"}}}});
  const std::string denied = "/artifactory/pypi-local/tiny/-/tiny-1.1.0.tgz";
  auto w = send(denied, {{"Host", "af.test"}});
  EXPECT_EQ(w.code, 403) << w.body;
  EXPECT_EQ(w.body, "denied by deny-tiny\n");
  auto got = one.taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/artifactory/api/repositories/pypi-local");

  w = send("/artifactory/pypi-local/tiny/-/tiny-1.0.0.tgz", {{"Host", "af.test"}});
  EXPECT_EQ(w.code, 200) << w.body;
  got = one.taken();  // the type is cached: only the file goes upstream
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/artifactory/pypi-local/tiny/-/tiny-1.0.0.tgz");

  w = send(denied, {{"Host", "forced.test"}});
  EXPECT_EQ(w.code, 200) << w.body;
  got = one.taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, denied);
}

TEST_F(StandaloneTest, NoBaseForLinksIsAnError) {
  start({{"wide", one.url(), "", {{"", "/r", ""}}}}, true, "0.0.0.0");
  for (int i = 0; i < 2; ++i) {
    auto w = send("/r/tiny/-/tiny-1.0.0.tgz", {{"Host", "attacker.example"}});
    EXPECT_EQ(w.code, 500);
    EXPECT_EQ(w.body, "Registry base URL is not configured\n");
  }
  EXPECT_TRUE(one.taken().empty());
  size_t warned = 0;
  for (const auto& e : capture->entries())
    warned += e.message == "registry has no base_url and no host route names the request's host; set base_url";
  EXPECT_EQ(warned, 1u);
}

TEST_F(StandaloneTest, CallersAreAuthorized) {
  start({{"first", one.url(), "", {{"", "/npm", ""}}}});
  auto auth = std::make_shared<fakeAuthenticator>();
  fp->authenticator = auth;
  ASSERT_TRUE(apply(*fp, State{{}, {[] {
                                      model::Policy p;
                                      p.ID = "tenant-a";
                                      p.TenantID = "A";
                                      p.Mode = "normal";
                                      p.DefaultAction = "allow";
                                      p.SeverityDenyThreshold = 9;
                                      p.SeverityAllowThreshold = 4;
                                      return p;
                                    }()}})
                  .Policies.empty());

  auth->answer = fail(UnauthorizedError("no_credential"));
  auto w = send("/npm/lodash", {{"Authorization", "Bearer t0ken"}});
  EXPECT_EQ(w.code, 401);
  EXPECT_EQ(w.h.get("WWW-Authenticate"), "Basic realm=\"Sentrel\"");
  EXPECT_TRUE(one.taken().empty());

  auth->answer = Caller{"A", model::KeyOf("tenant-a", 0)};
  w = send("/npm/lodash", {{"Authorization", "Bearer t0ken"}, {"User-Agent", "npm/10"}});
  EXPECT_EQ(w.code, 200) << w.body;
  auto got = one.taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].authorization, "") << "the caller's credential must not go upstream";
}

}  // namespace
}  // namespace harbell::sentrel::firewall

namespace harbell::sentrel::firewall {
namespace {

// On a route that guards an ecosystem (it forces it, or it is the only one
// its registry's routes force) a path the handler cannot identify never
// goes upstream; on a route that forces none it goes on as before.
TEST_F(StandaloneTest, PathsTheHandlerCannotIdentifyAreRefusedWhereTheRouteGuardsIt) {
  handler->packageless = false;
  start({{"guarded", one.url(), "", {{"", "/g", "npm"}}},
         {"single", two.url(), "", {{"", "/s", ""}, {"single.test", "", "npm"}}},
         {"open", one.url(), "", {{"", "/o", ""}}}});
  struct Case {
    std::string target;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"/g/lodash", 200},
           {"/g/lodash/-/lodash-1.0.0.tgz", 200},
           {"/g/docs/lodash-1.0.0.tar.gz", 403},
           {"/g/", 403},
           {"/g/lodash/-/other.tgz", 403},
           {"/s/docs/lodash-1.0.0.tar.gz", 403},
           {"/s/lodash", 200},
           // A route that forces nothing: nothing names a package.
           {"/o/docs/lodash-1.0.0.tar.gz", 200},
       }) {
    SCOPED_TRACE(c.target);
    auto w = send(c.target);
    EXPECT_EQ(w.code, c.status) << w.body;
    auto taken = one.taken(), takenTwo = two.taken();
    taken.insert(taken.end(), takenTwo.begin(), takenTwo.end());
    if (c.status == 403) {
      EXPECT_EQ(w.body, "Forbidden: the firewall cannot identify this path\n");
      EXPECT_TRUE(taken.empty());
    } else {
      EXPECT_EQ(taken.size(), 1u);
    }
  }
  std::vector<model::AuditEntry> entries;
  for (const auto& e : sink->entries()) {
    if (e.Kind == "request") entries.push_back(e);
  }
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.Kind, "request");
    EXPECT_EQ(e.BlockReason, "unrecognised_request");
    EXPECT_EQ(e.Action, "deny");
    EXPECT_EQ(e.EnforcedAction, "deny");
    EXPECT_EQ(e.Outcome, "blocked");
    EXPECT_EQ(e.HTTPStatus, 403);
  }
  EXPECT_EQ(entries[0].Registry, "guarded");
  EXPECT_EQ(entries[3].Registry, "single");

  // What the handler says names no package passes.
  handler->packageless = true;
  auto w = send("/g/docs/lodash-1.0.0.tar.gz");
  EXPECT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(one.taken().size(), 1u);
}

TEST_F(StandaloneTest, ReportModeRecordsAndPassesWhatTheHandlerCannotIdentify) {
  handler->packageless = false;
  mode = "report";
  start({{"guarded", one.url(), "", {{"", "/g", "npm"}}}});
  auto w = send("/g/docs/lodash-1.0.0.tar.gz");
  EXPECT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.body, "upstream one");
  EXPECT_EQ(one.taken().size(), 1u);
  auto entries = sink->entries();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e.Kind, "request");
  EXPECT_EQ(e.BlockReason, "unrecognised_request");
  EXPECT_EQ(e.Action, "deny");
  EXPECT_EQ(e.EnforcedAction, "allow");
  EXPECT_EQ(e.Outcome, "served");
  EXPECT_EQ(e.Mode, "report");
}

http::Request getRequest(const std::string& path) {
  http::Request r;
  r.method = "GET";
  r.target = path;
  r.path = path;
  return r;
}

// Reads "/files/<name>/<version>" as one version of a package.
class versionReader : public Transformer {
 public:
  std::optional<PackageRef> ExtractArtifactInfo(const http::Request& r) const override {
    if (!r.path.starts_with("/files/")) return std::nullopt;
    std::string rest = r.path.substr(7);
    size_t slash = rest.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == rest.size()) return std::nullopt;
    if (rest.find('/', slash + 1) != std::string::npos) return std::nullopt;
    return PackageRef{"", rest.substr(0, slash), rest.substr(slash + 1)};
  }
  std::optional<PackageRef> ExtractPackageInfo(const http::Request&) const override { return std::nullopt; }
  bool IsTransformResponse(const http::Request&) const override { return false; }
  void ModifyRequest(http::Request&, FirewallRequestContext&) const override {}
  std::string TransformManifest(std::string body, UpstreamResponse&, FirewallRequestContext&) const override {
    return body;
  }
  void WritePreflightDeny(http::ResponseWriter& w, const http::Request&, const model::Rule& rule,
                          const log::Logger&) const override {
    http::write_error(w, 403, "denied by " + rule.ID);
  }
};

// The same reader, dating every version it reads with one answer.
class datedReader : public versionReader, public PublishTimeResolver {
 public:
  Result<PublishTimeAnswer> PublishTime(const http::Request&, FirewallRequestContext& ctx) const override {
    ++asked;
    askedFor = ctx.PackageType + " " + ctx.RemoteURL;
    return answer;
  }
  mutable int asked = 0;
  mutable std::string askedFor;
  Result<PublishTimeAnswer> answer = PublishTimeAnswer{};
};

// A version that a handler which is not chosen reads must not escape the
// quarantine that handler's own download check would apply: the request
// goes to that handler. Its upstream is asked only where a window applies.
TEST(StandaloneChoice, AQuarantineOfAHandlerNotChosenStillApplies) {
  auto dated = std::make_shared<datedReader>();
  // Under npm's name it is never chosen over another one that reads the
  // path (npm reads almost every path).
  handlerMap handlers{{"npm", dated}, {"other", std::make_shared<versionReader>()}};
  RegistryConfig open{"mixed", "http://upstream.test", "", {{"", "/r", ""}}};
  const std::string windowed = "id: w\nrules:\n  - id: watch\n    action: allow\n    quarantine_days: 7\n"
                               "    match:\n      - purl: pkg:npm/watched\n";
  auto now = std::chrono::system_clock::now();
  const PublishTimeAnswer recent{now - std::chrono::hours(24), true};
  const PublishTimeAnswer old{now - std::chrono::hours(24 * 30), true};
  struct Case {
    std::string name, path;
    int64_t defaultDays;
    std::string mode;
    Result<PublishTimeAnswer> answer;
    std::string type;
    int asked;
  };
  const std::vector<Case> cases = {
      {"no window: nothing asked", "/files/lib/1.0.0", 0, "normal", recent, "other", 0},
      {"inside the default window", "/files/lib/1.0.0", 7, "normal", recent, "npm", 1},
      {"outside it", "/files/lib/1.0.0", 7, "normal", old, "other", 1},
      {"not dated", "/files/lib/1.0.0", 7, "normal", PublishTimeAnswer{}, "other", 1},
      {"cannot be checked", "/files/lib/1.0.0", 7, "normal", fail(Error("unsigned")), "npm", 1},
      {"a rule's own window", "/files/watched/1.0.0", 0, "normal", recent, "npm", 1},
      {"no version read", "/files/lib", 7, "normal", recent, "", 0},
      {"report mode refuses nothing", "/files/lib/1.0.0", 7, "report", recent, "other", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dated->asked = 0;
    dated->answer = c.answer;
    auto policy = testing::policyOf({windowed}, {.mode = c.mode, .quarantineDays = c.defaultDays});
    auto contextFor = [&](const std::string& type) {
      FirewallRequestContext ctx;
      ctx.PackageType = type;
      ctx.RemoteURL = "http://upstream.test/r" + std::string(c.path);
      return ctx;
    };
    auto got = choosePackageType(handlers, open, getRequest(c.path), "", policy, contextFor);
    EXPECT_EQ(got.type, c.type);
    EXPECT_EQ(got.refusal, "");
    EXPECT_FALSE(got.guarded);
    EXPECT_EQ(dated->asked, c.asked);
    if (c.asked > 0) {
      EXPECT_EQ(dated->askedFor, "npm http://upstream.test/r" + c.path);
    }
  }
  // A forced ecosystem is judged by its own handler alone.
  auto policy = testing::policyOf({windowed}, {.quarantineDays = 7});
  dated->asked = 0;
  dated->answer = recent;
  auto contextFor = [](const std::string&) { return FirewallRequestContext{}; };
  auto forced = choosePackageType(handlers, open, getRequest("/files/lib/1.0.0"), "other", policy, contextFor);
  EXPECT_EQ(forced.type, "other");
  EXPECT_TRUE(forced.guarded);
  EXPECT_EQ(dated->asked, 0);
}

}  // namespace
}  // namespace harbell::sentrel::firewall

namespace harbell::sentrel::firewall {
namespace {

// Reads npm's tarball path as npm does, and also as a version its name
// may be read as: "<name>-1.0.0" is <name> at 1.1.0 too. It dates that
// reading as held back by its window, as a handler whose legacy file names
// split in two places answers.
class twoReadingHandler : public recordingHandler, public AmbiguousFileReader, public PublishTimeResolver {
 public:
  twoReadingHandler() : recordingHandler(false) {}
  std::vector<PackageRef> OtherArtifactReadings(const http::Request& r) const override {
    auto art = ExtractArtifactInfo(r);
    if (!art || art->Version != "1.0.0") return {};
    return {PackageRef{"", art->Name, "1.1.0"}};
  }
  std::vector<PackageRef> OtherRepositoryPathReadings(std::string_view) const override { return {}; }
  Result<PublishTimeAnswer> PublishTime(const http::Request& r, FirewallRequestContext&) const override {
    auto others = OtherArtifactReadings(r);
    if (others.empty()) return PublishTimeAnswer{};
    return PublishTimeAnswer{std::chrono::system_clock::now() - std::chrono::hours(1), true, others.front()};
  }
};

// On a route that forces no ecosystem the handler is chosen by every
// reading of the file: one a rule refuses, or whose window holds it back,
// sends the request to the handler that refuses it, though its first
// reading and the other handler's pass.
TEST_F(StandaloneTest, TheChoiceOfHandlerAsksEveryReadingOfAFile) {
  pypiHandler = std::make_shared<twoReadingHandler>();
  extraRules = "  - id: young\n    action: allow\n    quarantine_days: 7\n    match:\n      - purl: pkg:pypi/young@1.1.0\n";
  start({{"open", one.url(), "", {{"", "/r", ""}}}});
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/r/tiny/-/tiny-1.0.0.tgz", 403, "denied by deny-tiny\n"},
      {"/r/young/-/young-1.0.0.tgz", 403, "denied by young\n"},
      {"/r/fine/-/fine-1.0.0.tgz", 200, "upstream one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = send(c.target, {{"User-Agent", "npm/10"}});
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(one.taken().size(), c.status == 200 ? 1u : 0u);
  }
  std::vector<model::AuditEntry> blocked;
  for (const auto& e : sink->entries()) {
    if (e.Outcome == "blocked") blocked.push_back(e);
  }
  // Each refusal is recorded under the reading that made it.
  ASSERT_EQ(blocked.size(), 2u);
  EXPECT_EQ(blocked[0].Purl, "pkg:pypi/tiny@1.1.0");
  EXPECT_EQ(blocked[0].RuleID, "deny-tiny");
  EXPECT_EQ(blocked[1].RuleID, "young");
  bool quarantined = false;
  for (const auto& d : blocked[1].Decisions) {
    quarantined = quarantined || (d.Purl == "pkg:pypi/young@1.1.0" && d.Effect == "quarantined");
  }
  EXPECT_TRUE(quarantined);
}

}  // namespace
}  // namespace harbell::sentrel::firewall

namespace harbell::sentrel::firewall {
namespace {

// On a route that forces no ecosystem every handler judges the path as it
// reads it once the repository-manager prefix of its own type is moved out
// of it, as the request path moves it for the handler chosen: a prefix no
// handler reads must not hide a package a rule refuses.
TEST_F(StandaloneTest, ARepositoryManagerPrefixHidesNoPackageFromTheChoiceOfHandler) {
  const std::string kCannotTell = "Forbidden: the firewall cannot tell which ecosystem this request belongs to\n";
  start({{"open", one.url(), "", {{"", "/r", ""}, {"", "/nexus", ""}}}});
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/r/repository/x/tiny/-/tiny-1.1.0.tgz", 403, "denied by deny-tiny\n"},
      {"/nexus/repository/x/tiny/-/tiny-1.1.0.tgz", 403, "denied by deny-tiny\n"},
      {"/r/nexus/repository/x/tiny/-/tiny-1.1.0.tgz", 403, "denied by deny-tiny\n"},
      {"/r/api/pypi/x/tiny/-/tiny-1.1.0.tgz", 403, "denied by deny-tiny\n"},
      {"/r/artifactory/api/pypi/x/tiny/-/tiny-1.1.0.tgz", 403, "denied by deny-tiny\n"},
      {"/r/repository/x/tiny/-/tiny-1.0.0.tgz", 200, "upstream one"},
      {"/r/tiny/-/tiny-1.1.0.tgz", 403, "denied by deny-tiny\n"},
      // An upstream decodes the prefix before it reads it: refused, since
      // the request path reads the prefix as sent.
      {"/r/rep%6Fsitory/x/tiny/-/tiny-1.1.0.tgz", 403, kCannotTell},
      {"/r/%72epository/x/tiny/-/tiny-1.1.0.tgz", 403, kCannotTell},
      {"/r/repository%2Fx/tiny/-/tiny-1.1.0.tgz", 403, kCannotTell},
      {"/r/%61rtifactory/api/pypi/x/tiny/-/tiny-1.1.0.tgz", 403, kCannotTell},
      {"/r/rep%6Fsitory/x/tiny/-/tiny-1.0.0.tgz", 200, "upstream one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = send(c.target);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(one.taken().size(), c.status == 200 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace harbell::sentrel::firewall

namespace harbell::sentrel::firewall {
namespace {

// Reads "/<namespace>/<name>/manifests/<tag>" as an image asked for by tag:
// the version is empty and the tag is the version's qualifier.
class taggedImageHandler : public testing::testHandler, public QualifyingTransformer {
 public:
  std::optional<PackageRef> ExtractArtifactInfo(const http::Request& r) const override {
    auto p = parts(r.path);
    if (!p) return std::nullopt;
    return PackageRef{(*p)[0], (*p)[1], ""};
  }
  std::vector<std::pair<std::string, std::string>> ExtractArtifactQualifiers(const http::Request& r) const override {
    auto p = parts(r.path);
    if (!p) return {};
    return {{"tag", (*p)[3]}};
  }

 private:
  static std::optional<std::vector<std::string>> parts(std::string_view path) {
    if (!path.starts_with("/")) return std::nullopt;
    std::vector<std::string> seg = split(path.substr(1), "/");
    if (seg.size() != 4 || seg[2] != "manifests") return std::nullopt;
    for (const auto& s : seg) {
      if (s.empty()) return std::nullopt;
    }
    return seg;
  }
};

// A reading that a rule refuses only with the handler's qualifiers (an
// image's tag) is answered and audited as that rule's refusal of that
// target, never as a request the firewall cannot read.
TEST(StandaloneReadings, ARefusalThatNeedsTheHandlersQualifiersNamesItsRule) {
  testing::proxyHarness h(testing::testProxyConfig(), {}, {}, AuditFailurePolicy::AuditFailOpen,
                          {{"npm", std::make_shared<testing::testHandler>()},
                           {"oci", std::make_shared<taggedImageHandler>()}});
  ASSERT_TRUE(h.load({"id: sec\nrules:\n"
                      "  - id: no-bad-tag\n    action: deny\n    match:\n      - purl: pkg:oci/acme/app?tag=bad\n"}));
  const std::string both = "&types=%2Cnpm%2Coci%2C&registry=r";
  struct {
    std::string readings;
    int status;
    std::string rule;  // the FW-Rule-ID answered and audited
    std::string purl;  // the purl audited, empty for no entry
  } cases[] = {
      {"%2Facme%2Fapp%2Fmanifests%2Fbad", 403, "no-bad-tag", "pkg:oci/acme/app?tag=bad"},
      {"%2Facme%2Fapp%2Fmanifests%2Fgood", 200, "", ""},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.readings);
    auto r = testing::fetch("GET", h.adminURL("/api/eval?readings=" + c.readings + both));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("FW-Rule-ID").value_or(""), c.rule);
    auto entries = h.sink->entries();
    if (c.purl.empty()) {
      EXPECT_EQ(entries.size(), seen);
      continue;
    }
    ASSERT_EQ(entries.size(), seen + 1);
    EXPECT_EQ(entries.back().Purl, c.purl);
    EXPECT_EQ(entries.back().RuleID, c.rule);
    EXPECT_EQ(entries.back().Outcome, "blocked");
    seen = entries.size();
  }
}

}  // namespace
}  // namespace harbell::sentrel::firewall

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/http/client.h"
#include "base/http/raw_peer.h"
#include "base/http/server.h"
#include "sentrel/firewall/config/registry_router.h"
#include "sentrel/firewall/core/ruleset_store.h"
#include "sentrel/firewall/proxy/embedder.h"
#include "sentrel/firewall/proxy/firewall_test_util.h"

namespace harbell::sentrel::firewall {
namespace {

using namespace std::chrono_literals;

// Reads "/<name>/-/<name>-<version>.tgz" as a file of one version and
// "/<name>" as the package's document, which it rewrites.
class tarballs : public Transformer {
 public:
  std::optional<PackageRef> ExtractArtifactInfo(const http::Request& r) const override {
    size_t dash = r.path.find("/-/");
    if (dash == std::string::npos || dash < 2 || !r.path.ends_with(".tgz")) return std::nullopt;
    return PackageRef{"", r.path.substr(1, dash - 1), "1.0.0"};
  }
  std::optional<PackageRef> ExtractPackageInfo(const http::Request& r) const override {
    if (r.path.size() < 2 || r.path.find('/', 1) != std::string::npos) return std::nullopt;
    return PackageRef{"", r.path.substr(1), ""};
  }
  bool IsTransformResponse(const http::Request& r) const override { return ExtractPackageInfo(r).has_value(); }
  void ModifyRequest(http::Request&, FirewallRequestContext&) const override {}
  std::string TransformManifest(std::string body, UpstreamResponse&, FirewallRequestContext&) const override {
    return body;
  }
  void WritePreflightDeny(http::ResponseWriter& w, const http::Request&, const model::Rule&,
                          const log::Logger&) const override {
    http::write_error(w, 403, "denied");
  }
};

// The same files, dated through the upstream.
class datedTarballs : public tarballs, public PublishTimeResolver {
 public:
  Result<PublishTimeAnswer> PublishTime(const http::Request&, FirewallRequestContext&) const override {
    return PublishTimeAnswer{};
  }
};

// A sink whose writes may wait on a reader (a pipe's).
class stallingSink : public AuditSink {
 public:
  Status Close() override { return ok(); }
  Status Reopen() override { return ok(); }
  bool Rotatable() const override { return false; }
  Status Write(const model::AuditEntry&) override { return ok(); }
};

struct refusingAuthenticator : Authenticator {
  Result<Caller> Authenticate(const http::Request&) const override { return fail(UnauthorizedError("no_credential")); }
};

struct fiberRoute {
  std::unique_ptr<firewallProxy> fp;
  std::shared_ptr<testing::memorySink> sink = std::make_shared<testing::memorySink>();

  // Registry "reg": host 127.0.0.1 forces npm; prefix /any forces none.
  fiberRoute(TransformerPtr npm, const std::string& rules, log::Level level = log::Level::kError,
             const std::string& remote = "http://127.0.0.1:9") {
    FirewallConfig fc;
    fc.Registries = {{"reg", remote, "http://127.0.0.1:1/", {{"127.0.0.1", "", "npm"}}},
                     {"other", "http://127.0.0.1:9", "http://127.0.0.1:1/", {{"", "/any", ""}}}};
    auto router = indexRegistries(fc.Registries);
    EXPECT_TRUE(router) << router.error().message();
    proxyConfig pc;
    pc.Address = "127.0.0.1";
    pc.Port = 1;
    pc.Deployment = "standalone";
    pc.Policy.ID = "default";
    pc.Policy.Mode = "normal";
    pc.Policy.DefaultAction = "allow";
    pc.Policy.SeverityDenyThreshold = 9;
    pc.Policy.SeverityAllowThreshold = 4;
    pc.UpstreamTransport = std::make_shared<http::Transport>();
    log::Logger logger(std::make_shared<log::CaptureHandler>(level));
    auto audit = std::make_shared<AuditLogger>(sink, logger, nullptr, AuditFailurePolicy::AuditFailOpen);
    fp = std::make_unique<firewallProxy>(pc, newProxySettings(fc, *router), nullptr, logger, audit,
                                         std::map<std::string, TransformerPtr>{{"npm", std::move(npm)}}, nullptr);
    RulesetStore store(testing::quietLogger());
    EXPECT_TRUE(store.AddText("rs.yaml", "id: rs\nrules:\n" + rules));
    EXPECT_TRUE(fp->setRulesets(store));
  }

  bool asks(const std::string& method, const std::string& target, int64_t length = 0,
            const std::string& host = "127.0.0.1:1") const {
    http::Request r;
    r.method = method;
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    r.content_length = length;
    r.headers.set("Host", host);
    const http::FiberCheck* check = http::fiber_check_of(fp->handler());
    return check != nullptr && (*check)(r);
  }
};

const std::string kDenyOne = "  - id: d\n    action: deny\n    match:\n      - purl: pkg:npm/bad@1.0.0\n";

// Only a file of one version on a route that forces its ecosystem goes to a
// fiber; whatever may wait on more than sockets goes to a worker.
TEST(FiberRoute, OnlyFilesOfOneVersionThatNeedNothingButTheUpstreamGoToFibers) {
  fiberRoute plain(std::make_shared<tarballs>(), kDenyOne);
  EXPECT_TRUE(plain.asks("GET", "/lodash/-/lodash-1.0.0.tgz"));
  EXPECT_TRUE(plain.asks("HEAD", "/lodash/-/lodash-1.0.0.tgz"));
  // A denied file is refused by the handler as ever: the check reads no rule.
  EXPECT_TRUE(plain.asks("GET", "/bad/-/bad-1.0.0.tgz"));
  struct Case {
    const char* name;
    std::string method, target;
    int64_t length;
    std::string host;
  };
  for (const Case& c : {
           Case{"a document the handler rewrites", "GET", "/lodash", 0, "127.0.0.1:1"},
           Case{"a path the handler does not read", "GET", "/lodash/-/readme.txt", 0, "127.0.0.1:1"},
           Case{"a body", "GET", "/lodash/-/lodash-1.0.0.tgz", 10, "127.0.0.1:1"},
           Case{"a method that writes", "PUT", "/lodash/-/lodash-1.0.0.tgz", 0, "127.0.0.1:1"},
           Case{"a route that forces no ecosystem", "GET", "/any/lodash/-/lodash-1.0.0.tgz", 0, "other"},
           Case{"a host no route takes", "GET", "/lodash/-/lodash-1.0.0.tgz", 0, "elsewhere"},
           Case{"a run of slashes", "GET", "/lodash//-/lodash-1.0.0.tgz", 0, "127.0.0.1:1"},
           Case{"a dot segment", "GET", "/x/../lodash/-/lodash-1.0.0.tgz", 0, "127.0.0.1:1"},
           Case{"a path parameter", "GET", "/lodash;v/-/lodash-1.0.0.tgz", 0, "127.0.0.1:1"},
           Case{"an escape", "GET", "/%6codash/-/lodash-1.0.0.tgz", 0, "127.0.0.1:1"},
       }) {
    EXPECT_FALSE(plain.asks(c.method, c.target, c.length, c.host)) << c.name;
  }

  // A handler that dates downloads, a policy that gives a window, debug
  // lines, an audit sink that may stall and a caller to authorize each keep
  // even the plain file on a worker.
  fiberRoute dated(std::make_shared<datedTarballs>(), kDenyOne);
  EXPECT_FALSE(dated.asks("GET", "/lodash/-/lodash-1.0.0.tgz"));
  fiberRoute window(std::make_shared<tarballs>(), kDenyOne +
                                                     "  - id: q\n    action: allow\n    quarantine_days: 3\n"
                                                     "    match:\n      - purl: pkg:npm/other@1.0.0\n");
  EXPECT_FALSE(window.asks("GET", "/lodash/-/lodash-1.0.0.tgz"));
  fiberRoute debug(std::make_shared<tarballs>(), kDenyOne, log::Level::kDebug);
  EXPECT_FALSE(debug.asks("GET", "/lodash/-/lodash-1.0.0.tgz"));
  fiberRoute slowAudit(std::make_shared<tarballs>(), kDenyOne);
  slowAudit.fp->auditLogger =
      std::make_shared<AuditLogger>(std::make_shared<stallingSink>(), std::nullopt, nullptr, AuditFailurePolicy::AuditFailOpen);
  EXPECT_FALSE(slowAudit.asks("GET", "/lodash/-/lodash-1.0.0.tgz"));
  fiberRoute authorized(std::make_shared<tarballs>(), kDenyOne);
  authorized.fp->authenticator = std::make_shared<refusingAuthenticator>();
  EXPECT_FALSE(authorized.asks("GET", "/lodash/-/lodash-1.0.0.tgz"));
}

// Downloads served on fibers of one loop, whose exchanges end in another
// order than they began: each keeps its own request context across its
// upstream waits. The upstream holds the first download's answer until the
// second has asked, and the second's until the first is answered, so the
// first ends its exchange while the second waits inside its own. A context
// per thread would then be the one the first found on starting (none) when
// the second's answer comes, which would be refused for want of one.
TEST(FiberRoute, DownloadsOverlappingOnOneLoopKeepTheirOwnContexts) {
  std::mutex mu;
  std::condition_variable cv;
  bool firstArrived = false, secondArrived = false, firstAnswered = false;
  auto until = [&](const bool& flag) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return flag; });
  };
  auto set = [&](bool& flag) {
    std::lock_guard lock(mu);
    flag = true;
    cv.notify_all();
  };
  http::Server upstream([&](http::Request& r, http::ResponseWriter& w) {
    if (r.path.starts_with("/first/")) {
      set(firstArrived);
      (void)until(secondArrived);
    } else {
      set(secondArrived);
      (void)until(firstAnswered);
    }
    std::string body = "file " + r.path;
    w.headers().set("Content-Type", "application/octet-stream");
    w.headers().set("Content-Length", std::to_string(body.size()));
    (void)w.write(body);
  });
  ASSERT_TRUE(upstream.listen("127.0.0.1:0"));
  fiberRoute route(std::make_shared<tarballs>(), kDenyOne, log::Level::kError,
                   "http://127.0.0.1:" + std::to_string(upstream.port()));
  ASSERT_TRUE(route.asks("GET", "/first/-/first-1.0.0.tgz"));
  ASSERT_TRUE(route.asks("GET", "/second/-/second-1.0.0.tgz"));
  http::ServerOptions one;
  one.io_threads = 1;  // one loop: the two fibers share its thread
  http::Server front(route.fp->handler(), one);
  ASSERT_TRUE(front.listen("127.0.0.1:0"));

  auto fetch = [&](const std::string& path, std::string& answer) {
    int fd = http::testing::dial(front.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(http::testing::send_all(
        fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(front.port()) + "\r\nConnection: close\r\n\r\n"));
    answer = http::testing::read_for(fd, 60s);
    ::close(fd);
  };
  std::string first, second;
  std::thread a([&] {
    fetch("/first/-/first-1.0.0.tgz", first);
    set(firstAnswered);
  });
  ASSERT_TRUE(until(firstArrived));
  std::thread b([&] { fetch("/second/-/second-1.0.0.tgz", second); });
  a.join();
  b.join();
  for (const auto& [answer, path] : {std::pair{&first, "/first/-/first-1.0.0.tgz"}, {&second, "/second/-/second-1.0.0.tgz"}}) {
    EXPECT_EQ(answer->rfind("HTTP/1.1 200", 0), 0u) << *answer;
    EXPECT_NE(answer->find("\r\n\r\nfile " + std::string(path)), std::string::npos) << *answer;
  }
  // A download is audited as it goes upstream, in the order they came.
  std::vector<model::AuditEntry> entries = route.sink->entries();
  ASSERT_EQ(entries.size(), 2u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const model::AuditEntry& e = entries[i];
    SCOPED_TRACE(e.ToJSON());
    EXPECT_EQ(e.Kind, "download");
    EXPECT_EQ(e.Purl, i == 0 ? "pkg:npm/first@1.0.0" : "pkg:npm/second@1.0.0");
    EXPECT_EQ(e.Registry, "reg");
    EXPECT_EQ(e.Action, "allow");
    EXPECT_EQ(e.Outcome, "served");
  }
}

}  // namespace
}  // namespace harbell::sentrel::firewall

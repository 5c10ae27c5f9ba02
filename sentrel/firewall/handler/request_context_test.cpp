#include "sentrel/firewall/handler/request_context.h"

#include <gtest/gtest.h>

#include "sentrel/firewall/handler/transformer.h"
#include "sentrel/firewall/handler/transformer_test_util.h"

namespace harbell::sentrel::firewall {
namespace {

http::Request integrated(std::string type) {
  http::Request r;
  r.method = "GET";
  r.path = "/lodash";
  r.headers.add("fw-package-type", type);
  r.headers.add("FW-Base-URL", "http://cache.local/npm/");
  r.headers.add("FW-Remote-URL", "https://registry.npmjs.org");
  r.headers.add("FW-Registry-Name", "npm");
  r.headers.add("Accept", "application/json");
  return r;
}

TEST(RequestContext, IntegratedHeadersAreRequiredAndRemoved) {
  struct Case {
    std::string type, want;
  } types[] = {{"Docker", "oci"}, {"DOCKER", "oci"}, {"GO", "golang"}, {"RubyGems", "gem"},
               {"vscode", "vscode-extension"}, {"PyPI", "pypi"}, {"npm", "npm"}};
  for (const auto& c : types) {
    auto r = integrated(c.type);
    auto ctx = NewRequestContext(r, log::default_logger());
    ASSERT_TRUE(ctx) << ctx.error().message();
    EXPECT_EQ(ctx->PackageType, c.want) << c.type;
    EXPECT_TRUE(ctx->Integrated);
    EXPECT_EQ(ctx->RemoteURL, "https://registry.npmjs.org");
    EXPECT_EQ(ctx->BaseURL, "http://cache.local/npm/");
    EXPECT_EQ(ctx->RegistryName, "npm");
    for (auto h : fwHeaders()) EXPECT_FALSE(r.headers.has(h)) << h;
    EXPECT_EQ(r.headers.get("Accept"), "application/json");
  }

  for (std::string name : {"FW-Registry-Name", "FW-Remote-URL", "FW-Base-URL", "FW-Package-Type"}) {
    for (bool empty : {false, true}) {
      auto r = integrated("npm");
      r.headers.del(name);
      if (empty) r.headers.add(name, "");
      auto ctx = NewRequestContext(r, log::default_logger());
      ASSERT_FALSE(ctx);
      EXPECT_EQ(ctx.error().message(), "missing required header: " + name);
    }
  }
}

TEST(RequestContext, StripPath) {
  struct Case {
    std::string prefix, path, want;
  } cases[] = {
      {"artifactory/api/npm/npm-remote/", "/artifactory/api/npm/npm-remote/lodash", "/lodash"},
      {"artifactory/api/npm/npm-remote/", "/other/lodash", "/other/lodash"},
      {"/", "/lodash", "/lodash"},
      {"", "/lodash", "/lodash"},
      {"/npm", "/npmjs/x", "js/x"},
      {"/pypi", "/pypi/simple/", "/simple/"},
  };
  for (const auto& c : cases) {
    FirewallRequestContext ctx;
    ctx.PathPrefix = c.prefix;
    EXPECT_EQ(ctx.StripPath(c.path), c.want) << c.prefix << " " << c.path;
  }
}

TEST(RequestContext, UpstreamURL) {
  struct Case {
    std::string remote, prefix, path, want;
  } cases[] = {
      {"https://user:pw@pypi.example:8443/ignored?q=1#f", "/pypi", "/simple/requests/",
       "https://pypi.example:8443/pypi/simple/requests/"},
      {"https://registry.npmjs.org", "", "/lodash", "https://registry.npmjs.org/lodash"},
      {"http://[::1]:8080/x", "", "/a", "http://[::1]:8080/a"},
      {"registry.npmjs.org/lodash", "", "/lodash", ""},
      {"file:///etc/passwd", "", "/x", ""},
      {"", "", "/x", ""},
      // A path that does not begin with "/" stays on the remote's host.
      {"https://npm.corp.example", "", "@evil.example/x", "https://npm.corp.example/@evil.example/x"},
      {"https://npm.corp.example", "", ".evil.example/x", "https://npm.corp.example/.evil.example/x"},
      {"https://npm.corp.example", "", ":8080/x", "https://npm.corp.example/:8080/x"},
      {"https://npm.corp.example", "", "", "https://npm.corp.example/"},
  };
  for (const auto& c : cases) {
    FirewallRequestContext ctx;
    ctx.RemoteURL = c.remote;
    ctx.PathPrefix = c.prefix;
    EXPECT_EQ(ctx.UpstreamURL(c.path), c.want) << c.remote;
  }
}

TEST(RequestContext, ValidateReportsTheFirstMissingPiece) {
  FirewallRequestContext ctx;
  EXPECT_EQ(ctx.Validate().error().message(), "FirewallRequestContext evaluation is not set");
  ctx.Evaluation = Evaluation::New(nullptr, "listing", "npm");
  EXPECT_EQ(ctx.Validate().error().message(), "FirewallRequestContext evaluation has no rule engine");
  ctx.Evaluation = Evaluation::New(allowAll(), "listing", "npm");
  EXPECT_EQ(ctx.Validate().error().message(), "FirewallRequestContext base URL is not set");
  ctx.BaseURL = "http://cache/";
  EXPECT_EQ(ctx.Validate().error().message(), "FirewallRequestContext remote URL is not set");
  ctx.RemoteURL = "https://registry.npmjs.org";
  EXPECT_EQ(ctx.Validate().error().message(), "FirewallRequestContext registry name is not set");
  ctx.RegistryName = "npm";
  EXPECT_TRUE(ctx.Validate());
  ctx.Logger = log::Logger(nullptr);
  EXPECT_EQ(ctx.Validate().error().message(), "FirewallRequestContext logger is not set");
}

TEST(RequestContext, IntegrityEvaluationFallsBackToTheEvaluation) {
  FirewallRequestContext ctx;
  ctx.Evaluation = Evaluation::New(allowAll(), "listing", "npm");
  EXPECT_TRUE(ctx.IntegrityEvaluation().present());
  EXPECT_EQ(ctx.IntegrityEvaluation().Registry(), "npm");
  ctx.Integrity = Evaluation::New(allowAll(), "listing", "real");
  EXPECT_EQ(ctx.IntegrityEvaluation().Registry(), "real");
}

// A handler with one capability.
class MethodHandler : public fakes::nullTransformer, public MethodAware {
 public:
  bool AllowsMethod(std::string_view m) const override { return m == "POST"; }
};

TEST(Transformer, CapabilitiesAreFoundOnlyWhereOffered) {
  MethodHandler h;
  const Transformer* t = &h;
  ASSERT_NE(handler_cast<MethodAware>(t), nullptr);
  EXPECT_TRUE(handler_cast<MethodAware>(t)->AllowsMethod("POST"));
  EXPECT_EQ(handler_cast<CachingTransformer>(t), nullptr);
  EXPECT_EQ(handler_cast<RepositoryPathReader>(t), nullptr);
  EXPECT_EQ(handler_cast<TrustUser>(t), nullptr);
}

// A handler that answers from the path's text and counts what it is asked;
// with whole set it reads a request in one reading.
class countingHandler : public fakes::nullTransformer, public PathGuard {
 public:
  mutable int asked = 0;
  std::optional<PackageRef> ExtractPackageInfo(const http::Request& r) const override {
    ++asked;
    return r.path.find("pkg") != std::string::npos ? std::optional<PackageRef>(PackageRef{"", r.path, ""}) : std::nullopt;
  }
  std::optional<PackageRef> ExtractArtifactInfo(const http::Request& r) const override {
    ++asked;
    return r.path.find("art") != std::string::npos ? std::optional<PackageRef>(PackageRef{"", r.path, r.method})
                                                   : std::nullopt;
  }
  bool IsTransformResponse(const http::Request& r) const override {
    ++asked;
    return r.target.find('?') != std::string::npos;
  }
  bool RefusesUnrecognisedPath(const http::Request& r) const override {
    ++asked;
    return r.path.find("bad") != std::string::npos;
  }
  bool NamesNoPackage(const http::Request& r) const override {
    ++asked;
    return r.path == "/";
  }
};
class wholeReader : public countingHandler, public RequestReader {
 public:
  mutable int read = 0;
  RequestReading ReadRequest(const http::Request& r) const override {
    ++read;
    RequestReading out;
    out.Package = ExtractPackageInfo(r);
    out.Artifact = ExtractArtifactInfo(r);
    out.Listing = IsTransformResponse(r);
    out.RefusesUnrecognised = RefusesUnrecognisedPath(r);
    out.NamesNoPackage = NamesNoPackage(r);
    return out;
  }
};

// Each answer is the handler's for the request asked about, however the
// requests before it differed from it (method, path, target, handler, or a
// key too long to hold); a request asked about again is not read again.
TEST(HandlerReading, AnswersForTheRequestAskedAboutAndReadsItOnce) {
  countingHandler plain, other;
  wholeReader whole;
  auto req = [](std::string method, std::string path, std::string target) {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.target = std::move(target);
    return r;
  };
  const std::string longPath = "/pkg/art/" + std::string(300, 'x');
  const std::vector<http::Request> requests = {
      req("GET", "/pkg/art", "/pkg/art"),  req("HEAD", "/pkg/art", "/pkg/art"), req("GET", "/pkg/arx", "/pkg/arx"),
      req("GET", "/pkg/art", "/pkg/art?q"), req("GET", "/bad", "/bad"),          req("GET", "/", "/"),
      req("GET", longPath, longPath),       req("GET", "/pkg/art", "/pkg/art"),
  };
  auto same = [](const std::optional<PackageRef>& a, const std::optional<PackageRef>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return a->Name == b->Name && a->Version == b->Version;
  };
  HandlerReading reading;
  for (const countingHandler* h : std::vector<const countingHandler*>{&plain, &other, &whole}) {
    for (const http::Request& r : requests) {
      SCOPED_TRACE(r.method + " " + r.target);
      for (int again = 0; again < 2; ++again) {
        const int before = h->asked;
        EXPECT_TRUE(same(reading.Package(*h, r), h->ExtractPackageInfo(r)));
        EXPECT_TRUE(same(reading.Artifact(*h, r), h->ExtractArtifactInfo(r)));
        EXPECT_EQ(reading.Listing(*h, r), h->IsTransformResponse(r));
        EXPECT_EQ(reading.RefusesUnrecognised(*h, r), h->RefusesUnrecognisedPath(r));
        EXPECT_EQ(reading.NamesNoPackage(*h, r), h->NamesNoPackage(r));
        // Five answers compared above; the reading asked for each at most
        // once, and for none the second time, unless the key is too long.
        const int byReading = h->asked - before - 5;
        if (r.path.size() > 200) continue;
        EXPECT_EQ(byReading, again == 0 ? 5 : 0);
      }
    }
  }
  // One reading per request, but for the one too long to hold, read for
  // each of its five answers both times.
  EXPECT_EQ(whole.read, static_cast<int>(requests.size()) - 1 + 2 * 5);
}

}  // namespace
}  // namespace harbell::sentrel::firewall

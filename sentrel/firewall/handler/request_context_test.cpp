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

}  // namespace
}  // namespace harbell::sentrel::firewall

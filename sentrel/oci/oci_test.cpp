#include "sentrel/oci/oci.h"

#include <gtest/gtest.h>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/firewall/proxy/firewall_test_util.h"

namespace harbell::sentrel::oci {
namespace {

using ecosystem::testing::get;
using ecosystem::testing::RecordingWriter;



const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(OCIRequests, NameTheRepositoryAndTheVersion) {
  struct Case {
    std::string path;
    std::optional<firewall::PackageRef> pkg, artifact;
    bool download;
    std::vector<std::pair<std::string, std::string>> qualifiers;
  };
  using P = firewall::PackageRef;
  const std::vector<Case> cases = {
      {"/v2/library/alpine/manifests/" + kDigest, std::nullopt, P{"library", "alpine", kDigest}, false, {}},
      {"/v2/library/alpine/manifests/3.19", std::nullopt, P{"library", "alpine", ""}, false, {{"tag", "3.19"}}},
      // One hexadecimal digit short: a tag, not a digest.
      {"/v2/library/alpine/manifests/sha256:" + std::string(63, 'a'), std::nullopt, P{"library", "alpine", ""}, false,
       {{"tag", "sha256:" + std::string(63, 'a')}}},
      {"/v2/org/team/app/blobs/" + kDigest, P{"org/team", "app", ""}, std::nullopt, true, {}},
      {"/v2/alpine/tags/list", P{"", "alpine", ""}, std::nullopt, false, {}},
      {"/v2/alpine/referrers/" + kDigest, P{"", "alpine", ""}, std::nullopt, false, {}},
      // Uploads and the API root are not about a package.
      {"/v2/alpine/blobs/uploads/8d6f2a", std::nullopt, std::nullopt, false, {}},
      {"/v2/alpine/blobs/uploads/", std::nullopt, std::nullopt, false, {}},
      {"/v2/", std::nullopt, std::nullopt, false, {}},
      {"/v2/manifests/latest", std::nullopt, std::nullopt, false, {}},
      {"/v1/alpine/manifests/latest", std::nullopt, std::nullopt, false, {}},
  };
  OCITransformer h;
  auto same = [](const std::optional<P>& a, const std::optional<P>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->Namespace == b->Namespace && a->Name == b->Name && a->Version == b->Version);
  };
  for (const auto& c : cases) {
    const auto r = get(c.path);
    EXPECT_TRUE(same(h.ExtractPackageInfo(r), c.pkg)) << c.path;
    EXPECT_TRUE(same(h.ExtractArtifactInfo(r), c.artifact)) << c.path;
    EXPECT_EQ(h.IsPackageDownload(r), c.download) << c.path;
    EXPECT_EQ(h.ExtractArtifactQualifiers(r), c.qualifiers) << c.path;
    EXPECT_FALSE(h.IsTransformResponse(r)) << c.path;
  }
  // The engine finds both capabilities on the handler value.
  auto t = Transformer();
  EXPECT_NE(firewall::handler_cast<firewall::PackageDownloadTransformer>(t.get()), nullptr);
  EXPECT_NE(firewall::handler_cast<firewall::QualifyingTransformer>(t.get()), nullptr);
  EXPECT_EQ(firewall::handler_cast<firewall::PublishTimeResolver>(t.get()), nullptr);
}

TEST(OCIRefusal, IsTheDistributionErrorFormat) {
  struct Case {
    std::string reason, body;
  };
  for (const auto& c : std::vector<Case>{
           {"", "{\"errors\":[{\"code\":\"DENIED\",\"message\":\"package blocked by firewall (rule \\\"r1\\\", ruleset "
                "\\\"s1\\\")\"}]}\n"},
           {"CVE <1> & co", "{\"errors\":[{\"code\":\"DENIED\",\"message\":\"package blocked by firewall (rule "
                            "\\\"r1\\\", ruleset \\\"s1\\\"): CVE \\u003c1\\u003e \\u0026 co\"}]}\n"},
       }) {
    model::Rule rule;
    rule.ID = "r1";
    rule.RulesetID = "s1";
    rule.Reason = c.reason;
    RecordingWriter w;
    OCITransformer().WritePreflightDeny(w, get("/v2/a/manifests/1"), rule, firewall::testing::quietLogger());
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, c.body);
  }
}

TEST(OCIRequests, AnswersPassUnchanged) {
  OCITransformer h;
  firewall::UpstreamResponse response;
  firewall::FirewallRequestContext ctx;
  EXPECT_EQ(h.TransformManifest("{\"schemaVersion\":2}", response, ctx), "{\"schemaVersion\":2}");
  EXPECT_EQ(response.Status, 200);
}

}  // namespace
}  // namespace harbell::sentrel::oci

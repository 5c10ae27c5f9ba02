/*
 * Checks path recognition and the refusal of the Hex handler without a network. One table drives
 * both extractors over the same request, so each path is tested for what it is and for what it
 * must not be taken for. The second test pins the exact bytes of the refusal and shows that a
 * manifest body comes back unchanged.
 */
#include "sentrel/hex/hex.h"

#include <gtest/gtest.h>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/firewall/proxy/firewall_test_util.h"

namespace harbell::sentrel::hex {
namespace {

using ecosystem::testing::get;
using ecosystem::testing::RecordingWriter;



TEST(HexPaths, PackagesAndTarballs) {
  using P = firewall::PackageRef;
  struct Case {
    std::string path;
    // At most one of the two is set in a case; both empty means that neither extractor may claim
    // the path.
    std::optional<P> pkg, artifact;
  };
  const std::vector<Case> cases = {
      {"/packages/phoenix", P{"", "phoenix", ""}, std::nullopt},
      {"/repos/acme/packages/secret_lib", P{"acme", "secret_lib", ""}, std::nullopt},
      {"/tarballs/phoenix-1.7.10.tar", std::nullopt, P{"", "phoenix", "1.7.10"}},
      // A pre-release keeps its dashes in the version.
      {"/tarballs/plug_cowboy-2.0.0-rc.1.tar", std::nullopt, P{"", "plug_cowboy", "2.0.0-rc.1"}},
      {"/repos/acme/tarballs/secret_lib-0.1.0.tar", std::nullopt, P{"acme", "secret_lib", "0.1.0"}},
      {"/tarballs/phoenix%2D1.7.10.tar", std::nullopt, P{"", "phoenix", "1.7.10"}},
      {"packages/phoenix", P{"", "phoenix", ""}, std::nullopt},
      // Not recognised.
      {"/packages/phoenix/releases", std::nullopt, std::nullopt},
      {"/packages/", std::nullopt, std::nullopt},
      {"/packages/bad%zz", std::nullopt, std::nullopt},
      {"/tarballs/Phoenix-1.0.0.tar", std::nullopt, std::nullopt},
      {"/tarballs/phoenix-.tar", std::nullopt, std::nullopt},
      {"/tarballs/phoenix.tar", std::nullopt, std::nullopt},
      {"/tarballs/phoenix-1.0.0.tar.gz", std::nullopt, std::nullopt},
      {"/repos//packages/x", std::nullopt, std::nullopt},
      {"/names", std::nullopt, std::nullopt},
  };
  HexTransformer h;
  // Two empty results are equal, and an empty one never equals a filled one; the fields are read
  // only once both are known to be present.
  auto same = [](const std::optional<P>& a, const std::optional<P>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->Namespace == b->Namespace && a->Name == b->Name && a->Version == b->Version);
  };
  for (const auto& c : cases) {
    const auto r = get(c.path);
    EXPECT_TRUE(same(h.ExtractPackageInfo(r), c.pkg)) << c.path;
    EXPECT_TRUE(same(h.ExtractArtifactInfo(r), c.artifact)) << c.path;
    EXPECT_FALSE(h.IsTransformResponse(r)) << c.path;
  }
}

TEST(HexRefusal, IsOneLineOfText) {
  model::Rule rule;
  rule.ID = "r1";
  // The quote in the ID shows that the refusal escapes it, so the expected body holds a backslash
  // before it.
  rule.RulesetID = "s\"1";
  // The reason must stay out of the body, which names only the rule and its ruleset.
  rule.Reason = "not shown";
  RecordingWriter w;
  HexTransformer().WritePreflightDeny(w, get("/tarballs/a-1.0.0.tar"), rule, firewall::testing::quietLogger());
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, "package blocked by firewall (rule \"r1\", ruleset \"s\\\"1\")\n");
  firewall::UpstreamResponse response;
  firewall::FirewallRequestContext ctx;
  // The body starts with the gzip magic bytes: compressed data must pass through byte for byte.
  EXPECT_EQ(HexTransformer().TransformManifest("\x1f\x8b body", response, ctx), "\x1f\x8b body");
}

}  // namespace
}  // namespace harbell::sentrel::hex

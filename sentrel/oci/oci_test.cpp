/*
 * Checks the registry handler from request path to refusal. The tests feed paths to the handler's
 * request methods, compare the preflight refusal byte for byte, then run manifest bodies through
 * TransformManifest under a deny rule. Path cases are tables, so new behaviour is mostly covered
 * by adding a row. The manifest test computes the body's digest itself, since the rule text and
 * the expected refusals depend on it.
 */
#include "sentrel/oci/oci.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fmt/format.h>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/firewall/proxy/firewall_test_util.h"

namespace harbell::sentrel::oci {
namespace {

using ecosystem::testing::get;
using ecosystem::testing::RecordingWriter;



// 7 characters of prefix and 64 lower-case hex digits make the 71 that judgedByReference asks for,
// so a manifest named by this value is not judged again from its answer.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Runs each path through five methods that all rest on parse. At most one of pkg and artifact is
// set in a row, because ExtractPackageInfo turns manifests away and ExtractArtifactInfo takes
// nothing else.
TEST(OCIRequests, NameTheRepositoryAndTheVersion) {
  struct Case {
    std::string path;
    std::optional<firewall::PackageRef> pkg, artifact;
    bool download;
    std::vector<std::pair<std::string, std::string>> qualifiers;
  };
  using P = firewall::PackageRef;
  // parse cuts at the last "/" and then strips the resource from what is left:
  // "org/team/app/blobs" loses "/blobs", and "org/team/app" splits into namespace "org/team" and
  // name "app". An upload path leaves "alpine/blobs/uploads", which ends in no known resource, and
  // "/v2/manifests/latest" leaves "manifests" with no repository before it.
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
      // Read as a registry that decodes the path before routing reads it.
      {"/v2%2facme/evil/manifests/token", std::nullopt, P{"acme", "evil", ""}, false, {{"tag", "token"}}},
      {"/v2%2Facme/evil/manifests/latest", std::nullopt, P{"acme", "evil", ""}, false, {{"tag", "latest"}}},
      {"/v2/acme%2fevil/manifests/latest", std::nullopt, P{"acme", "evil", ""}, false, {{"tag", "latest"}}},
      {"/v2/acme%2Fevil/blobs/" + kDigest, P{"acme", "evil", ""}, std::nullopt, true, {}},
      {"/%762/acme/evil/manifests/" + kDigest, std::nullopt, P{"acme", "evil", kDigest}, false, {}},
      {"/v2/acme/evil/manifests/sha256%3A" + std::string(64, 'a'), std::nullopt, P{"acme", "evil", kDigest}, false,
       {}},
      // A malformed escape is read as nothing.
      {"/v2/acme/evil%zz/manifests/latest", std::nullopt, std::nullopt, false, {}},
  };
  OCITransformer h;
  // Two absent values count as equal. Presence is compared first, so b is dereferenced only when
  // both hold a value.
  auto same = [](const std::optional<P>& a, const std::optional<P>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->Namespace == b->Namespace && a->Name == b->Name && a->Version == b->Version);
  };
  for (const auto& c : cases) {
    const auto r = get(c.path);
    EXPECT_TRUE(same(h.ExtractPackageInfo(r), c.pkg)) << c.path;
    EXPECT_TRUE(same(h.ExtractArtifactInfo(r), c.artifact)) << c.path;
    EXPECT_EQ(h.IsPackageDownload(r), c.download) << c.path;
    // An empty Version stands for a tag here. That works because kDigest is the table's only full
    // digest; a row with a sha512 digest would need its own expectation, as such a manifest is
    // judged again too.
    EXPECT_EQ(h.ExtractArtifactQualifiers(r), c.qualifiers) << c.path;
    // A manifest by tag is judged again by the digest its answer names.
    EXPECT_EQ(h.IsTransformResponse(r), c.artifact && c.artifact->Version.empty()) << c.path;
  }
  // The engine finds both capabilities on the handler value.
  auto t = Transformer();
  EXPECT_NE(firewall::handler_cast<firewall::PackageDownloadTransformer>(t.get()), nullptr);
  EXPECT_NE(firewall::handler_cast<firewall::QualifyingTransformer>(t.get()), nullptr);
  // OCITransformer has no PublishTimeResolver base, so this lookup must find nothing.
  EXPECT_EQ(firewall::handler_cast<firewall::PublishTimeResolver>(t.get()), nullptr);
}

// NamesNoPackage decodes the path before comparing it, and rules out everything below "/v2/"
// before it looks at endings such as "/token". Without that order, a manifest whose tag is "token"
// would count as a token request.
TEST(OCIRequests, OnlyTheVersionCheckAndTokenEndpointsNameNoPackage) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/v2/", true},
      {"/v2", true},
      {"/token", true},
      {"/auth/token", true},
      {"/oauth", true},
      {"/v2/acme/evil/manifests/token", false},
      // An escaped slash or letter still spells the distribution API.
      {"/v2%2facme/evil/manifests/token", false},
      {"/v2%2Facme/evil/manifests/auth", false},
      {"/%762/acme/evil/manifests/token", false},
      {"/token%zz", false},
  };
  OCITransformer h;
  for (const auto& [path, packageless] : cases) EXPECT_EQ(h.NamesNoPackage(get(path)), packageless) << path;
}

TEST(OCIRefusal, IsTheDistributionErrorFormat) {
  struct Case {
    std::string reason, body;
  };
  // The bodies are compared whole, including the final newline. An empty reason must also drop the
  // ": " that would introduce it.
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
    // WritePreflightDeny ignores its request, so the path given here has no effect on the body.
    OCITransformer().WritePreflightDeny(w, get("/v2/a/manifests/1"), rule, firewall::testing::quietLogger());
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, c.body);
  }
}

TEST(OCIManifest, ATagIsJudgedByTheDigestItResolvesTo) {
  const std::string manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json"})";
  // Computed apart from the handler's own sha256Digest, which is local to oci.cpp, so the two must
  // agree for the rule to match.
  const std::string bodyDigest = "sha256:" + [&] {
    // What a client computes of the bytes it receives.
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(manifest.data(), manifest.size(), md, &n, EVP_sha256(), nullptr);
    std::string hex;
    // Two digits per byte keep leading zeros: 0x0a must give "0a", or the digest would fall short
    // of 64 digits.
    for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
  }();
  const std::string other = "sha256:" + std::string(64, 'b');
  // Both purls name acme/app, so the same bytes served for acme/web match no rule.
  const std::string rules = "id: rs\nrules:\n  - id: deny-digest\n    priority: 5\n    action: deny\n    match:\n"
                            "      - purl: pkg:oci/acme/app@" + bodyDigest + "\n      - purl: pkg:oci/acme/app@" +
                            other + "\n";
  struct Case {
    std::string name, path, header;
    bool refused;
  };
  // Only the kDigest row skips the second judgement. The sha512 reference has the wrong prefix and
  // length, and the upper-case one fails the check for lower-case hex.
  const std::vector<Case> cases = {
      {"denied body, no header", "/v2/acme/app/manifests/stable", "", true},
      {"denied body, header agrees", "/v2/acme/app/manifests/stable", bodyDigest, true},
      {"header names a denied digest", "/v2/acme/app/manifests/stable", other, true},
      {"another repository", "/v2/acme/web/manifests/stable", "", false},
      // Asked for by its sha256 digest, the preflight has judged it already.
      {"by digest", "/v2/acme/app/manifests/" + kDigest, "", false},
      // Another algorithm names the same bytes where no rule looks.
      {"by a sha512 digest", "/v2/acme/app/manifests/sha512:" + std::string(128, '0'), "", true},
      {"by a sha512 digest, header agrees", "/v2/acme/app/manifests/sha512:" + std::string(128, '0'), bodyDigest,
       true},
      {"by an upper-case sha256 digest", "/v2/acme/app/manifests/sha256:" + std::string(64, 'A'), "", true},
  };
  OCITransformer h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request asked;
    asked.method = "GET";
    asked.path = c.path;
    // The other repository's tag is judged again as well but passes, so it is named apart from the
    // refused rows. Another row that is judged and passes would have to be added here.
    EXPECT_EQ(h.IsTransformResponse(asked), c.refused || c.name == "another repository");
    // Made anew for each row, because a refusal is recorded in the context's Evaluation and would
    // carry over.
    ecosystem::testing::Context t({rules}, {}, "oci");
    auto response = ecosystem::testing::responseFor(c.path, "application/vnd.oci.image.manifest.v1+json");
    if (!c.header.empty()) response.Headers.set("Docker-Content-Digest", c.header);
    std::string out = h.TransformManifest(manifest, response, t.ctx);
    if (!c.refused) {
      // The body must come back byte for byte, or its digest would no longer be the one the client
      // expects.
      EXPECT_EQ(out, manifest);
      EXPECT_EQ(response.Status, 200);
      continue;
    }
    EXPECT_EQ(response.Status, 403);
    // A refusal names no digest the tag resolves to.
    EXPECT_FALSE(response.Headers.has("Docker-Content-Digest"));
    EXPECT_NE(out.find("DENIED"), std::string::npos) << out;
    EXPECT_NE(out.find("deny-digest"), std::string::npos) << out;
    // Fatal, since the next line dereferences the rule; a failure here also ends the remaining
    // rows.
    ASSERT_TRUE(t.ctx.Evaluation.BlockingRule());
    EXPECT_EQ(t.ctx.Evaluation.BlockingRule()->ID, "deny-digest");
  }
}

}  // namespace
}  // namespace harbell::sentrel::oci

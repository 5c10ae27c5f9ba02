/*
 * Exercises the Maven handler of the firewall against one shared rule set: which paths count as
 * metadata or as artifacts, how a version listing is filtered, how its checksums are answered, and
 * how versions inside a quarantine window are dated. A test builds a Fixture, sends a body through
 * the handler and then reads the returned text, the response status, the evaluation's decisions
 * and the captured log. Two fakes stand at the edges: fakeResolver supplies publish times and
 * fakeUpstream answers HTTP requests, and each has to be installed before the handler runs. A
 * fixture keeps its evaluation, log and handler state between calls and renews the response alone,
 * so tests that need a clean record build a new one.
 */
#include "sentrel/maven/maven.h"

#include <gtest/gtest.h>

#include <mutex>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/firewall/proxy/firewall_test_util.h"
#include "sentrel/maven/metadata.h"
#include "sentrel/upstreamhttp/upstreamhttp.h"
#include "base/format.h"
#include "base/http_client.h"

namespace harbell::sentrel::maven {
namespace {

using ecosystem::testing::get;
using ecosystem::testing::RecordingWriter;

using firewall::testing::PolicyOptions;
using firewall::testing::policyOf;
using namespace std::chrono_literals;



// The expectations below rest on this set. For com.acme/lib, 1.1 and 2.0-SNAPSHOT are denied while
// 1.2 and 3.0-SNAPSHOT are hidden, and other versions match no rule. com.acme/gone and org/example
// are named without a version, so the rule covers the whole package. com.slow/lib is allowed but
// carries its own seven-day window, which lets a test have a window while the policy has none.
const std::string kRules = R"(id: rs
rules:
  - id: deny-bad
    priority: 5
    action: deny
    match:
      - purl: pkg:maven/com.acme/lib@1.1
  - id: hide-meh
    priority: 5
    action: hide
    match:
      - purl: pkg:maven/com.acme/lib@1.2
  - id: deny-all-gone
    priority: 5
    action: deny
    match:
      - purl: pkg:maven/com.acme/gone
  - id: deny-snap
    priority: 5
    action: deny
    match:
      - purl: pkg:maven/com.acme/lib@2.0-SNAPSHOT
  - id: hide-snap
    priority: 5
    action: hide
    match:
      - purl: pkg:maven/com.acme/lib@3.0-SNAPSHOT
  - id: deny-plugins
    priority: 5
    action: deny
    match:
      - purl: pkg:maven/org/example
  - id: slow
    priority: 5
    action: allow
    quarantine_days: 7
    match:
      - purl: pkg:maven/com.slow/lib
)";

// Holds what one request needs: the context, the response and the handler, with the logger writing
// into capture so that a test can read the entries back. The days argument is the policy-wide
// quarantine; at 0 the policy sets no window, yet a rule's own quarantine_days still counts, as
// for com.slow/lib.
struct Fixture {
  explicit Fixture(int64_t days = 0) {
    PolicyOptions o;
    o.quarantineDays = days;
    ctx.Evaluation = firewall::Evaluation::New(policyOf({kRules}, o), "listing", "maven-central");
    ctx.RegistryName = "maven-central";
    ctx.RemoteURL = "https://repo.example";
    ctx.Logger = log::Logger(capture);
  }
  // The response is replaced on each call, so no status or header from an earlier call shows up in
  // the next, and nothing set on it beforehand reaches the handler. A test that needs request
  // headers therefore fills in response.Request itself and calls TransformManifest directly. The
  // evaluation in ctx is not renewed here.
  std::string transform(const std::string& path, std::string body) {
    response = {};
    response.Request = get(path);
    return handler.TransformManifest(std::move(body), response, ctx);
  }
  std::shared_ptr<log::CaptureHandler> capture = std::make_shared<log::CaptureHandler>();
  firewall::FirewallRequestContext ctx;
  firewall::UpstreamResponse response;
  MavenTransformer handler;
};

TEST(MavenPaths, RecognisesMetadataAndArtifacts) {
  struct Case {
    std::string path;
    bool transform;
    // In each row at most one of the two is set. A path to be transformed yields pkg with an empty
    // Version, because the document speaks for the whole artifact; a file of one version yields
    // artifact with the Version filled in.
    std::optional<firewall::PackageRef> pkg, artifact;
  };
  // An artifact's file name must start with the artifact name and the folder's version, and then
  // end or go on with "." or "-": lib-1.0, lib-1.0.jar and lib-1.0-sources.jar belong to 1.0,
  // while lib-1.0x.jar does not. In a SNAPSHOT folder the timestamped name
  // lib-1.0-20240101.010101-1.jar is taken too and reported under the folder's version,
  // 1.0-SNAPSHOT, but a plain lib-1.0.jar there is not.
  const std::vector<Case> cases = {
      {"/com/acme/lib/maven-metadata.xml", true, firewall::PackageRef{"com.acme", "lib", ""}, std::nullopt},
      {"/com/acme/lib/1.0-SNAPSHOT/maven-metadata.xml", true, firewall::PackageRef{"com.acme", "lib", ""},
       std::nullopt},
      // A group-level document is an artifact's document by its shape.
      {"/org/example/maven-metadata.xml", true, firewall::PackageRef{"org", "example", ""}, std::nullopt},
      {"/com/acme/lib/1.0/lib-1.0.jar", false, std::nullopt, firewall::PackageRef{"com.acme", "lib", "1.0"}},
      {"/com/acme/lib/1.0/lib-1.0.POM", false, std::nullopt, firewall::PackageRef{"com.acme", "lib", "1.0"}},
      {"/com/acme/lib/1.0-SNAPSHOT/lib-1.0-20240101.010101-1.jar", false, std::nullopt,
       firewall::PackageRef{"com.acme", "lib", "1.0-SNAPSHOT"}},
      // A file in the folder that is not named for the version is no file
      // of it: read so, the path names an artifact that is no package.
      {"/com/acme/lib/1.0/other.war", false, std::nullopt, std::nullopt},
      {"/com/acme/lib/1.0.0/lib-1.0.0.jar/.pom", false, std::nullopt, std::nullopt},
      {"/com/acme/lib/1.0/lib-1.0x.jar", false, std::nullopt, std::nullopt},
      {"/com/acme/lib/1.0/lib-1.0", false, std::nullopt, firewall::PackageRef{"com.acme", "lib", "1.0"}},
      {"/com/acme/lib/1.0/lib-1.0-sources.jar", false, std::nullopt, firewall::PackageRef{"com.acme", "lib", "1.0"}},
      {"/com/acme/lib/1.0-SNAPSHOT/lib-1.0-SNAPSHOT.pom", false, std::nullopt,
       firewall::PackageRef{"com.acme", "lib", "1.0-SNAPSHOT"}},
      {"/com/acme/lib/1.0-SNAPSHOT/lib-1.0.jar", false, std::nullopt, std::nullopt},
      {"/repository/r/lib/-/lib-1.0.0.tgz", false, std::nullopt, std::nullopt},
      {"/_apis/public/gallery/publisher/pub/ext/1.0.0/assetbyname/Microsoft.VisualStudio.Services.VSIXPackage",
       false, std::nullopt, std::nullopt},
      // Descriptors, checksums and signatures are the version's too.
      {"/com/acme/lib/1.0/lib-1.0.jar.sha1", false, std::nullopt, firewall::PackageRef{"com.acme", "lib", "1.0"}},
      {"/com/acme/lib/1.0/lib-1.0.jar.asc", false, std::nullopt, firewall::PackageRef{"com.acme", "lib", "1.0"}},
      {"/com/acme/lib/1.0/lib-1.0.pom", false, std::nullopt, firewall::PackageRef{"com.acme", "lib", "1.0"}},
      {"/com/acme/lib/1.0/lib-1.0.pom.sha512", false, std::nullopt, firewall::PackageRef{"com.acme", "lib", "1.0"}},
      {"/com/acme/lib/1.0/lib-1.0.module", false, std::nullopt, firewall::PackageRef{"com.acme", "lib", "1.0"}},
      {"/com/acme/lib/1.0/lib-1.0.module.md5", false, std::nullopt, firewall::PackageRef{"com.acme", "lib", "1.0"}},
      {"/com/acme/lib/1.0/lib-1.0.pom%2Easc", false, std::nullopt, firewall::PackageRef{"com.acme", "lib", "1.0"}},
      // An artifact document's checksums are answered from the document
      // as served, and judged as the document is; a SNAPSHOT document is
      // never rewritten, so its checksums pass.
      {"/com/acme/lib/maven-metadata.xml.sha1", true, firewall::PackageRef{"com.acme", "lib", ""}, std::nullopt},
      {"/com/acme/lib/maven-metadata.xml.md5", true, firewall::PackageRef{"com.acme", "lib", ""}, std::nullopt},
      {"/com/acme/lib/maven-metadata.xml.sha512", true, firewall::PackageRef{"com.acme", "lib", ""}, std::nullopt},
      {"/com/acme/lib/maven-metadata.xml%2Esha256", true, firewall::PackageRef{"com.acme", "lib", ""},
       std::nullopt},
      {"/com/acme/lib/1.0-SNAPSHOT/maven-metadata.xml.sha1", false, std::nullopt, std::nullopt},
      {"/com/acme/lib/1.0-SNAPSHOT/maven-metadata.xml.asc", false, std::nullopt, std::nullopt},
      {"/com/acme/lib/maven-metadata.xml.asc", false, std::nullopt, std::nullopt},
      // Escapes are decoded once more; a malformed one names nothing.
      {"/com/acme/lib/1.0/lib%2D1.0.jar", false, std::nullopt, firewall::PackageRef{"com.acme", "lib", "1.0"}},
      {"/com/acme/lib%zz/maven-metadata.xml", false, std::nullopt, std::nullopt},
      {"/lib/maven-metadata.xml", false, std::nullopt, std::nullopt},
      {"/lib/1.0/lib-1.0.jar", false, std::nullopt, std::nullopt},
      {"/com/acme//1.0/lib-1.0.jar", false, std::nullopt, std::nullopt},
      {"/com//lib/1.0/lib-1.0.jar", false, std::nullopt, std::nullopt},
      {"//com/lib/1.0/lib-1.0.pom", false, std::nullopt, std::nullopt},
  };
  MavenTransformer h;
  // Two absent values are equal, and an absent one never equals a present one. The has_value check
  // comes first so that b is not dereferenced empty when a is set.
  auto same = [](const std::optional<firewall::PackageRef>& a, const std::optional<firewall::PackageRef>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->Namespace == b->Namespace && a->Name == b->Name && a->Version == b->Version);
  };
  for (const auto& c : cases) {
    const auto r = get(c.path);
    EXPECT_EQ(h.IsTransformResponse(r), c.transform) << c.path;
    EXPECT_TRUE(same(h.ExtractPackageInfo(r), c.pkg)) << c.path;
    EXPECT_TRUE(same(h.ExtractArtifactInfo(r), c.artifact)) << c.path;
  }
  // ExtractPackageInfo leaves the version out for a SNAPSHOT document, so the version and the flag
  // are checked on the path match itself.
  auto snap = matchMetadataPath("/com/acme/lib/1.0-SNAPSHOT/maven-metadata.xml");
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->Snapshot);
  EXPECT_EQ(snap->Version, "1.0-SNAPSHOT");
}

TEST(MavenMetadata, DropsDeniedAndHiddenVersionsAndRepairsMarkers) {
  Fixture f;
  // Besides the versions, the input carries things the rewrite does not keep: the namespace, the
  // modelVersion attribute, the snapshot element and the plugin list. It also has no groupId, and
  // its versions are out of order, with 1.0.1 last.
  const std::string in = R"(<?xml version="1.0" encoding="UTF-8"?>
<metadata xmlns="http://maven.apache.org/METADATA/1.1.0" modelVersion="1.1.0">
  <artifactId>lib</artifactId>
  <versioning>
    <latest>1.2</latest>
    <release>1.0</release>
    <versions>
      <version>1.0</version>
      <version>1.1</version>
      <version>1.2</version>
      <version>1.0.1</version>
    </versions>
    <lastUpdated>20240101010101</lastUpdated>
    <snapshot><timestamp>x</timestamp></snapshot>
  </versioning>
  <plugins><plugin><prefix>p</prefix></plugin></plugins>
</metadata>
)";
  const std::string out = f.transform("/com/acme/lib/maven-metadata.xml", in);
  // Of 1.0, 1.1, 1.2 and 1.0.1, the denied 1.1 and the hidden 1.2 go. The latest marker named 1.2,
  // so it moves to the highest version left, 1.0.1; the release marker names 1.0, which is still
  // listed, and stays. The groupId is filled in from the request path.
  EXPECT_EQ(out, R"(<?xml version="1.0" encoding="UTF-8"?>
<metadata>
  <groupId>com.acme</groupId>
  <artifactId>lib</artifactId>
  <versioning>
    <latest>1.0.1</latest>
    <release>1.0</release>
    <versions>
      <version>1.0</version>
      <version>1.0.1</version>
    </versions>
    <lastUpdated>20240101010101</lastUpdated>
  </versioning>
</metadata>
)");
  EXPECT_EQ(f.response.Status, 200);
  EXPECT_EQ(f.response.Headers.get("Content-Type"), "application/xml");
  auto ds = f.ctx.Evaluation.Decisions();
  // A hidden version is recorded just as a denied one is, and the decisions follow the order of
  // the document: 1.1 first, then 1.2.
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].Purl, "pkg:maven/com.acme/lib@1.1");
  EXPECT_EQ(ds[0].Effect, "dropped");
  EXPECT_EQ(ds[1].RuleID, "hide-meh");
}

// A document may name versions in its markers and have no list at all. The markers must then be
// judged themselves, or a denied version would reach the client through them.
TEST(MavenMetadata, MarkersWithoutAVersionListAreJudged) {
  struct Case {
    std::string name, latest, release;
    std::string wantLatest, wantRelease;  // empty: the marker removed
  };
  // In the first row the denied latest, 1.1, is replaced by the release 1.0, the one version left
  // to point at. When both are withheld nothing remains to choose from, and both markers
  // disappear, yet the answer is still 200. 1.3 matches no rule and is kept.
  const std::vector<Case> cases = {
      {"latest denied, release allowed", "1.1", "1.0", "1.0", "1.0"},
      {"latest hidden", "1.2", "", "", ""},
      {"both withheld", "1.2", "1.1", "", ""},
      {"both allowed", "1.3", "1.0", "1.3", "1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string in = "<metadata><groupId>com.acme</groupId><artifactId>lib</artifactId><versioning>";
    if (!c.latest.empty()) in += "<latest>" + c.latest + "</latest>";
    if (!c.release.empty()) in += "<release>" + c.release + "</release>";
    in += "<lastUpdated>20240101010101</lastUpdated></versioning></metadata>";
    const std::string out = f.transform("/com/acme/lib/maven-metadata.xml", in);
    EXPECT_EQ(f.response.Status, 200);
    // The output is parsed again rather than compared as text, so the test holds for any layout; a
    // marker that was removed reads as an empty string.
    auto md = decodeMetadata(out);
    ASSERT_TRUE(md) << out;
    EXPECT_EQ(md->Versioning.Latest, c.wantLatest) << out;
    EXPECT_EQ(md->Versioning.Release, c.wantRelease) << out;
    EXPECT_TRUE(md->Versioning.Versions.Version.empty()) << out;
    EXPECT_EQ(md->Versioning.LastUpdated, "20240101010101");
  }
  // A plugin list does not carry a judged document past the rules.
  Fixture f;
  // A document with plugins and no versions passes unchanged, as the next test shows. Here the
  // denied 1.1 sits beside a plugin list, and the list must not earn the document that exemption.
  const std::string out = f.transform("/com/acme/lib/maven-metadata.xml",
                                      "<metadata><versioning><latest>1.1</latest></versioning>"
                                      "<plugins><plugin><prefix>p</prefix></plugin></plugins></metadata>");
  EXPECT_EQ(out.find("1.1"), std::string::npos) << out;
}

// Separates three outcomes: 403 when no version is left, 500 when the body cannot be read as Maven
// metadata, and 200 with the body untouched when there is nothing to judge. An empty version list
// counts as nothing left, so it is refused as a fully denied one is.
TEST(MavenMetadata, RefusesWhatLeavesNothingAndPassesPluginLists) {
  struct Case {
    std::string name, path, body;
    int status;
    std::string out;  // empty: the body unchanged
  };
  const std::string plugins = R"(<?xml version="1.0" encoding="UTF-8"?>
<metadata>
  <plugins>
    <plugin><name>Example</name><prefix>example</prefix><artifactId>example-maven-plugin</artifactId></plugin>
  </plugins>
</metadata>
)";
  const std::vector<Case> cases = {
      {"every version denied", "/com/acme/gone/maven-metadata.xml",
       "<metadata><versioning><versions><version>1</version><version>2</version></versions></versioning></metadata>",
       403, "<error>all versions of this package blocked by firewall</error>"},
      {"an empty version list", "/com/acme/lib/maven-metadata.xml",
       "<metadata><versioning><versions/></versioning></metadata>", 403,
       "<error>all versions of this package blocked by firewall</error>"},
      // Even under a rule that denies its path: nothing in it is a version.
      {"a group-level plugin list", "/org/example/maven-metadata.xml", plugins, 200, ""},
      {"not XML", "/com/acme/lib/maven-metadata.xml", "{\"versions\":[]}", 500,
       "<error>internal error processing maven manifest</error>"},
      {"another root element", "/com/acme/lib/maven-metadata.xml", "<project/>", 500,
       "<error>internal error processing maven manifest</error>"},
      {"an undefined entity", "/com/acme/lib/maven-metadata.xml",
       "<metadata><versioning><versions><version>&x;</version></versions></versioning></metadata>", 500,
       "<error>internal error processing maven manifest</error>"},
      {"not metadata at all", "/com/acme/lib/1.0/lib-1.0.jar", "PK\x03\x04", 200, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.response.Headers.set("Content-Type", "text/xml");
    const std::string out = f.transform(c.path, c.body);
    EXPECT_EQ(f.response.Status, c.status) << c.name;
    EXPECT_EQ(out, c.out.empty() ? c.body : c.out) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(f.response.Headers.get("Content-Type"), "application/xml") << c.name;
    }
    // Only the unreadable bodies log an error; a refusal under the rules is an ordinary outcome
    // and must not look like a failure in the log.
    EXPECT_EQ(f.capture->has("error processing maven manifest"), c.status == 500) << c.name;
  }
}

TEST(MavenMetadata, EscapedMetadataPathsAreFilteredToo) {
  // Many upstreams decode an escaped "/" or "." themselves and serve the
  // same document: it is filtered like the plain path.
  const std::string in =
      "<metadata><versioning><versions><version>1.0</version><version>1.1</version></versions></versioning>"
      "</metadata>";
  // The escapes cover the slash before the file name, the dot inside it and a slash within the
  // group. If matching ran on the raw path, these would pass as unknown paths and 1.1 would stay
  // listed.
  for (std::string path : {"/com/acme/lib%2Fmaven-metadata.xml", "/com/acme/lib/maven-metadata%2Exml",
                           "/com%2Facme/lib/maven-metadata.xml"}) {
    Fixture f;
    EXPECT_TRUE(f.handler.IsTransformResponse(get(path))) << path;
    const std::string out = f.transform(path, in);
    EXPECT_NE(out.find("<version>1.0</version>"), std::string::npos) << path;
    EXPECT_EQ(out.find("<version>1.1</version>"), std::string::npos) << path;
    // The input has no groupId, so com.acme can only have come from the decoded path, even where
    // the group's own slash was escaped.
    EXPECT_NE(out.find("<groupId>com.acme</groupId>"), std::string::npos) << path;
  }
  Fixture f;
  // The version folder must survive the decoding as well: 2.0-SNAPSHOT is denied, so even an empty
  // metadata element gets 403 under the escaped path.
  const std::string snap = "/com/acme/lib/2.0-SNAPSHOT%2Fmaven-metadata.xml";
  f.transform(snap, "<metadata/>");
  EXPECT_EQ(f.response.Status, 403);
  // A path that does not decode is not metadata of any artifact.
  EXPECT_FALSE(f.handler.IsTransformResponse(get("/com/acme/lib/%zz/maven-metadata.xml")));
  // A path that cannot be decoded is not taken as metadata, so the body comes back as it was, with
  // the denied 1.1 still in it.
  EXPECT_EQ(f.transform("/com/acme/lib/%zz/maven-metadata.xml", in), in);
}

// A SNAPSHOT document describes the builds of one version, so there is no list to thin out: it is
// passed byte for byte or refused whole. A hide rule does not block it; for 3.0-SNAPSHOT the rule
// is recorded as the subject's, and the body still goes through with 200.
TEST(MavenMetadata, SnapshotMetadataIsGuardedNotRewritten) {
  const std::string body = R"(<metadata modelVersion="1.1.0">
  <groupId>com.acme</groupId><artifactId>lib</artifactId><version>{}</version>
  <versioning><snapshot><timestamp>20240101.010101</timestamp><buildNumber>1</buildNumber></snapshot></versioning>
</metadata>)";
  struct Case {
    std::string version;
    int status;
    bool blocked;
    std::string subjectRule;
  };
  for (const auto& c : std::vector<Case>{{"1.0-SNAPSHOT", 200, false, ""},
                                         {"3.0-SNAPSHOT", 200, false, "hide-snap"},
                                         {"2.0-SNAPSHOT", 403, true, "deny-snap"}}) {
    Fixture f;
    // The template is a run-time string, so fmt::runtime is needed to turn off the compile-time
    // format check. The text may hold no other braces, since each would be read as a field.
    const std::string in = fmt::format(fmt::runtime(body), c.version);
    const std::string out = f.transform("/com/acme/lib/" + c.version + "/maven-metadata.xml", in);
    EXPECT_EQ(f.response.Status, c.status) << c.version;
    EXPECT_EQ(out, c.status == 200 ? in : "<error>all versions of this package blocked by firewall</error>");
    EXPECT_EQ(f.ctx.Evaluation.IsBlocked(), c.blocked);
    EXPECT_EQ(f.ctx.Evaluation.SubjectPurl(), "pkg:maven/com.acme/lib@" + c.version + "");
    // An allowed version has no subject rule, so the pointer is tested before its ID is read, and
    // an empty string stands for none.
    EXPECT_EQ(f.ctx.Evaluation.SubjectRule() ? f.ctx.Evaluation.SubjectRule()->ID : "", c.subjectRule);
    // The version's decision is the request's subject, not a list entry.
    EXPECT_TRUE(f.ctx.Evaluation.Decisions().empty()) << c.version;
  }
}

// Publish times from a table; records what it was asked.
class fakeResolver : public PublishTimeResolver {
 public:
  // Fetches nothing. The count adds up over calls, while upstream and asked keep just the last
  // call, so a test that checks them after several calls sees the latest one. The tests read these
  // fields without the lock, once the handler has returned.
  void Prefetch(const Upstream& up, std::string_view g, std::string_view a,
                const std::vector<std::string>& versions) override {
    std::lock_guard lock(mu);
    ++prefetches;
    upstream = up;
    asked = versions;
  }
  // Gives the handler the three answers it has to tell apart: an error for version 9.9, an empty
  // optional for a version missing from the table, and the time for one that is listed. Versions
  // are looked up by name alone, so group and artifact play no part.
  Result<std::optional<TimePoint>> PublishTime(std::string_view, std::string_view, std::string_view v) override {
    std::lock_guard lock(mu);
    ++publishTimeCalls;
    // This check sits in the fake so that every test using it also enforces the order of calls,
    // whatever else that test is about.
    EXPECT_GT(prefetches, 0) << "Prefetch comes before the first PublishTime";
    if (v == "9.9") return fail("boom");
    auto it = times.find(std::string(v));
    if (it == times.end()) return std::optional<TimePoint>{};
    return std::optional<TimePoint>{it->second};
  }
  std::mutex mu;
  std::map<std::string, TimePoint> times;
  int prefetches = 0, publishTimeCalls = 0;
  Upstream upstream;
  std::vector<std::string> asked;
};

TEST(MavenMetadata, QuarantineUsesTheResolverOncePerDocument) {
  // A policy-wide window of three days: 1.0, at 30 days, is outside it, and 1.3, at two days, is
  // still inside.
  Fixture f(3);
  auto r = std::make_shared<fakeResolver>();
  const auto now = std::chrono::system_clock::now();
  r->times = {{"1.0", now - 30 * 24h}, {"1.2", now - 1h}, {"1.3", now - 2 * 24h}};
  f.handler.SetResolver(r);
  // The request is built by hand because Fixture::transform would replace it, and the headers with
  // it.
  f.response.Request = get("/com/acme/lib/maven-metadata.xml");
  f.response.Request.headers.set("Authorization", "Bearer secret");
  f.response.Request.headers.set("Accept", "*/*");
  const std::string in =
      "<metadata><groupId>com.acme</groupId><artifactId>lib</artifactId><versioning><latest>1.3</latest>"
      "<release>1.3</release><versions><version>1.0</version><version>1.1</version><version>1.3</version>"
      "<version>9.9</version><version>1.4</version><version>1.5-SNAPSHOT</version></versions></versioning>"
      "</metadata>";
  // Five of the six versions go, so both markers, which named 1.3, fall back to 1.0. 1.1 goes by
  // its deny rule and the other four by the window.
  const std::string out = f.handler.TransformManifest(in, f.response, f.ctx);
  // 1.0 is old; 1.3 young; 9.9 (the resolver failed), 1.4 and the snapshot
  // (no time known) may be inside the window and are withheld.
  EXPECT_NE(out.find("<latest>1.0</latest>"), std::string::npos) << out;
  EXPECT_NE(out.find("<release>1.0</release>"), std::string::npos) << out;
  EXPECT_NE(out.find("<version>1.0</version>"), std::string::npos) << out;
  for (std::string v : {"1.1", "1.3", "9.9", "1.4", "1.5-SNAPSHOT"}) {
    EXPECT_EQ(out.find("<version>" + v + "</version>"), std::string::npos) << v;
  }
  EXPECT_EQ(r->prefetches, 1);
  // The whole list is handed over in one call, in document order and including the denied 1.1,
  // rather than one look-up for each version.
  EXPECT_EQ(r->asked, (std::vector<std::string>{"1.0", "1.1", "1.3", "9.9", "1.4", "1.5-SNAPSHOT"}));
  EXPECT_EQ(r->upstream.MetadataURL, "https://repo.example/com/acme/lib/maven-metadata.xml");
  EXPECT_EQ(r->upstream.Header.get("Authorization"), "Bearer secret");
  // Authorization is passed on so that a private upstream can be read for the dates; other client
  // headers, such as Accept here, stay behind.
  EXPECT_FALSE(r->upstream.Header.has("Accept"));

  auto ds = f.ctx.Evaluation.Decisions();
  // One decision for each withheld version, in document order. The denied 1.1 takes index 0, so
  // the quarantined ones run from 1 to 4.
  ASSERT_EQ(ds.size(), 5u);
  EXPECT_EQ(ds[1].Effect, "quarantined");
  EXPECT_EQ(ds[1].Purl, "pkg:maven/com.acme/lib@1.3");
  EXPECT_EQ(ds[1].QuarantineDays, 3);
  for (size_t i = 2; i < ds.size(); ++i) EXPECT_EQ(ds[i].Effect, "quarantined") << ds[i].Purl;
  EXPECT_EQ(ds[2].Purl, "pkg:maven/com.acme/lib@9.9");
  EXPECT_EQ(ds[4].Purl, "pkg:maven/com.acme/lib@1.5-SNAPSHOT");
  EXPECT_TRUE(f.capture->has("publish-time resolver error"));
  EXPECT_TRUE(f.capture->has("quarantine: version filtered"));
  bool warned = false;
  for (const auto& e : f.capture->entries()) {
    if (e.message != "withheld maven versions inside a quarantine window whose publish time could not be read") continue;
    warned = true;
    // The warning names just the versions that could not be dated. 1.3 is withheld as well, but
    // its time is known, and 1.1 was denied by a rule, so neither belongs in it.
    EXPECT_EQ(e.attr("versions"), format_list({"9.9", "1.4", "1.5-SNAPSHOT"}));
  }
  EXPECT_TRUE(warned);
}

// Without a resolver nothing inside a window can be dated: what a window
// applies to is withheld, what none applies to stays.
TEST(MavenMetadata, UndatedVersionsInsideAWindowAreWithheld) {
  // The policy has no days, so the one window here is the seven days on the com.slow/lib rule.
  Fixture f(0);
  const std::string doc =
      "<metadata><versioning><latest>2.0</latest><versions><version>1.0</version><version>2.0</version></versions>"
      "</versioning></metadata>";
  // Both versions fall under the rule's window and neither has a known time, so nothing is left
  // and the document is refused with 403. The two decisions are counted before the next call,
  // since the fixture keeps its evaluation.
  std::string out = f.transform("/com/slow/lib/maven-metadata.xml", doc);
  EXPECT_EQ(f.response.Status, 403) << out;
  EXPECT_EQ(f.ctx.Evaluation.Decisions().size(), 2u);
  // No rule matches this artifact and the policy sets no window, so the same document keeps its
  // versions although they cannot be dated either.
  out = f.transform("/com/acme/other/maven-metadata.xml", doc);
  EXPECT_NE(out.find("<version>2.0</version>"), std::string::npos) << out;
  // A document of markers alone loses an undated marker too.
  Fixture g(0);
  out = g.transform("/com/slow/lib/maven-metadata.xml",
                    "<metadata><versioning><latest>2.0</latest><release>2.0</release></versioning></metadata>");
  EXPECT_EQ(out.find("2.0"), std::string::npos) << out;
}

TEST(MavenMetadata, ResolverIsNotAskedWithoutQuarantineDays) {
  Fixture f(0);
  auto r = std::make_shared<fakeResolver>();
  f.handler.SetResolver(r);
  // With no window for com.acme/lib a publish time could not change the result, so the resolver is
  // left alone and the request costs no extra look-up.
  f.transform("/com/acme/lib/maven-metadata.xml",
              "<metadata><versioning><versions><version>1.0</version></versions></versioning></metadata>");
  EXPECT_EQ(r->prefetches, 0);
  EXPECT_EQ(r->publishTimeCalls, 0);

  // A rule's own days count even when the policy has none.
  r->times["1.0"] = std::chrono::system_clock::now() - 30 * 24h;
  auto out = f.transform("/com/slow/lib/maven-metadata.xml",
                         "<metadata><versioning><versions><version>1.0</version></versions></versioning></metadata>");
  EXPECT_EQ(r->prefetches, 1);
  EXPECT_NE(out.find("<version>1.0</version>"), std::string::npos);
}

TEST(MavenMetadata, WithheldUndatedVersionsWarnAtMostEveryFiveMinutes) {
  Fixture f(3);
  f.handler.SetResolver(std::make_shared<fakeResolver>());
  TimePoint clock = std::chrono::system_clock::now();
  // The lambda holds clock by reference, so each later addition to clock moves the handler's time
  // without another call.
  f.handler.setClockForTest([&] { return clock; });
  const std::string doc =
      "<metadata><versioning><versions><version>1.0</version><version>2.0</version><version>3.0-SNAPSHOT</version>"
      "</versions></versioning></metadata>";
  // The ten calls share one handler, and the limit on warnings lives there; the first call warns
  // and the other nine are counted as suppressed.
  for (int i = 0; i < 10; ++i) f.transform("/com/acme/lib/maven-metadata.xml", doc);
  // Reads the log afresh at each use, so later checks see the entries added since.
  auto warnings = [&] {
    std::vector<log::CaptureHandler::Entry> w;
    for (auto& e : f.capture->entries()) {
      if (e.message == "withheld maven versions inside a quarantine window whose publish time could not be read") {
        w.push_back(e);
      }
    }
    return w;
  };
  ASSERT_EQ(warnings().size(), 1u);
  // 3.0-SNAPSHOT is hidden, so only the others are withheld as undated.
  EXPECT_EQ(warnings()[0].attr("versions"), format_list({"1.0", "2.0"}));
  EXPECT_EQ(warnings()[0].attr("suppressed"), "0");
  // Four minutes after the first warning the limit still holds, and this call becomes the tenth
  // suppressed one.
  clock += 4min;
  f.transform("/com/acme/lib/maven-metadata.xml", doc);
  EXPECT_EQ(warnings().size(), 1u);
  // This makes exactly five minutes, which is enough for the next warning. It reports 9 + 1 = 10
  // suppressed calls.
  clock += 1min;
  f.transform("/com/acme/lib/maven-metadata.xml", doc);
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_EQ(warnings()[1].attr("suppressed"), "10");
}

// An upstream of exact URLs; keeps the requests it was asked.
class fakeUpstream : public HttpClient {
 public:
  // Matches the whole URL as a string, so a wrong prefix or a doubled slash ends in a 404 and the
  // test sees it. A miss is an ordinary HTTP answer and not an error result. Each request is
  // recorded before the look-up, so misses are kept too.
  Result<HttpResponse> send(const HttpRequest& request, std::stop_token) override {
    std::lock_guard lock(mu);
    asked.push_back(request);
    auto it = answers.find(request.url);
    if (it == answers.end()) return HttpResponse{404, {}, "not found"};
    return it->second;
  }
  std::mutex mu;
  std::map<std::string, HttpResponse> answers;
  std::vector<HttpRequest> asked;
};

// Holds the denied 1.1 and the hidden 1.2, so for com.acme/lib the served document always differs
// from this text: 1.0 alone is left and the latest marker has to move.
const std::string kLibMetadata = R"(<?xml version="1.0" encoding="UTF-8"?>
<metadata><groupId>com.acme</groupId><artifactId>lib</artifactId><versioning><latest>1.2</latest>
<versions><version>1.0</version><version>1.1</version><version>1.2</version></versions></versioning></metadata>
)";

TEST(MavenMetadataChecksum, DescribesTheDocumentAsServed) {
  auto upstream = std::make_shared<fakeUpstream>();
  upstream->answers["https://repo.example/com/acme/lib/maven-metadata.xml"] = {200, {}, kLibMetadata};
  const std::string plugins = "<metadata><plugins><plugin><prefix>p</prefix></plugin></plugins></metadata>\n";
  upstream->answers["https://repo.example/org/example/maven-metadata.xml"] = {200, {}, plugins};
  // Copies the document for the package whose versions are all denied. The 15 characters replaced
  // are exactly "<artifactId>lib".
  std::string gone = kLibMetadata;
  gone.replace(gone.find("<artifactId>lib"), 15, "<artifactId>gone");
  upstream->answers["https://repo.example/com/acme/gone/maven-metadata.xml"] = {200, {}, gone};
  // Installs the fake as the client for upstream requests. The function it returns is called at
  // the end of the test to undo that, or later tests would go on using the fake.
  auto restore = upstreamhttp::Set(upstream);

  Fixture doc;
  // The expected digests are taken over this output, which comes from the same transformation a
  // client asking for the document would get.
  const std::string served = doc.transform("/com/acme/lib/maven-metadata.xml", kLibMetadata);
  ASSERT_EQ(doc.response.Status, 200);
  // If the document passed unchanged, the upstream's own checksum would be right as well and the
  // cases below would prove little.
  ASSERT_NE(served, kLibMetadata);

  struct Case {
    // upstreamBody is the checksum file as the upstream sent it. The text "stale" can be no
    // digest, so it would show at once if it were passed through where a new digest is due.
    std::string path, upstreamBody;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/com/acme/lib/maven-metadata.xml.sha1", "stale", 200, hexDigest("sha1", served)},
      {"/com/acme/lib/maven-metadata.xml.md5", "stale", 200, hexDigest("md5", served)},
      {"/com/acme/lib/maven-metadata.xml.sha256", "stale", 200, hexDigest("sha256", served)},
      {"/com/acme/lib/maven-metadata.xml.sha512", "stale", 200, hexDigest("sha512", served)},
      // A document that passes unchanged keeps the upstream's checksum.
      {"/org/example/maven-metadata.xml.sha1", "upstream sum", 200, "upstream sum"},
      // A refused document refuses its checksum with the same answer.
      {"/com/acme/gone/maven-metadata.xml.sha1", "stale", 403, std::string(marshalError(kNoVersionsMessage))},
      // Without the document nothing can be said of the bytes served.
      {"/com/acme/none/maven-metadata.xml.sha1", "stale", 500, std::string(marshalError(kInternalErrorMessage))},
  };
  for (const auto& c : cases) {
    Fixture f;
    const std::string out = f.transform(c.path, c.upstreamBody);
    EXPECT_EQ(f.response.Status, c.status) << c.path;
    EXPECT_EQ(out, c.body) << c.path;
  }
  // The cases above use hexDigest for the expected value too, so a mistake in it would cancel out.
  // These two published values pin it on its own, lower-case output and empty input included.
  EXPECT_EQ(hexDigest("sha1", "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hexDigest("md5", ""), "d41d8cd98f00b204e9800998ecf8427e");
  restore();
}

TEST(MavenMetadataChecksum, FetchesTheDocumentWithTheClientsCredentialsOnly) {
  auto upstream = std::make_shared<fakeUpstream>();
  upstream->answers["https://repo.example/base/com/acme/lib/maven-metadata.xml"] = {200, {}, kLibMetadata};
  auto restore = upstreamhttp::Set(upstream);
  Fixture f;
  // The prefix goes between the remote's URL and the request path. The fake knows the document
  // under /base alone, so a URL built without the prefix would get a 404 and the answer would be
  // 500.
  f.ctx.PathPrefix = "/base";
  f.response = {};
  f.response.Request = get("/com/acme/lib/maven-metadata.xml.sha1");
  f.response.Request.headers.set("Authorization", "Bearer client");
  f.response.Request.headers.set("X-Other", "kept back");
  const std::string out = f.handler.TransformManifest("stale", f.response, f.ctx);
  EXPECT_EQ(f.response.Status, 200);
  // A SHA-1 digest has 20 bytes, which makes 40 hex characters; the word "stale" has clearly been
  // replaced.
  EXPECT_EQ(out.size(), 40u);
  // The checksum body was handed in with the call, so the document is the one thing left to fetch,
  // and it is fetched once.
  ASSERT_EQ(upstream->asked.size(), 1u);
  bool auth = false;
  for (const auto& h : upstream->asked[0].headers) {
    if (h.name == "Authorization") auth = h.value == "Bearer client";
    EXPECT_NE(h.name, "X-Other");
  }
  EXPECT_TRUE(auth);
  // The decisions of the document are the checksum's too.
  auto ds = f.ctx.Evaluation.Decisions();
  ASSERT_FALSE(ds.empty());
  EXPECT_EQ(ds[0].Purl, "pkg:maven/com.acme/lib@1.1");
  restore();
}

TEST(MavenMetadata, MarkersAndNewestRelease) {
  const std::vector<std::string> remaining = {"1.0", "1.10", "1.9", "2.0-SNAPSHOT", "1.10.0"};
  EXPECT_EQ(fixLatestMarker("", remaining), "");
  EXPECT_EQ(fixLatestMarker("1.9", remaining), "1.9");
  // 2.0-SNAPSHOT orders above 1.10; of the equal 1.10 and 1.10.0 the first wins.
  EXPECT_EQ(fixLatestMarker("3.0", remaining), "2.0-SNAPSHOT");
  EXPECT_EQ(fixLatestMarker("3.0", {"1.10", "1.10.0", "1.9"}), "1.10");
  // newestRelease fills an empty release with the highest version that is no SNAPSHOT, so
  // 2.0-SNAPSHOT is passed over for 1.10. A value already there is returned as it is, even 0.1,
  // which the list does not hold, and a list of SNAPSHOTs alone gives an empty string.
  EXPECT_EQ(newestRelease("", remaining), "1.10");
  EXPECT_EQ(newestRelease("0.1", remaining), "0.1");
  EXPECT_EQ(newestRelease("", {"1.0-SNAPSHOT"}), "");
}

TEST(MavenMetadata, MissingPiecesAnswerInternalError) {
  Fixture f;
  // An evaluation without a policy cannot judge anything. The handler must then answer 500 and not
  // pass the document unfiltered; the reason goes to the log while the client gets the general
  // message.
  f.ctx.Evaluation = {};
  auto out = f.transform("/com/acme/lib/maven-metadata.xml", "<metadata/>");
  EXPECT_EQ(f.response.Status, 500);
  EXPECT_EQ(out, "<error>internal error processing maven manifest</error>");
  EXPECT_EQ(f.capture->entries().back().attr("err"), "evaluation is nil");
}

// A download inside a window carries the resolver's publish time for the
// preflight to judge, looked up for that one version from the artifact's
// metadata document on the upstream; one that cannot be dated is refused;
// one outside any window, and what is no artifact, is not looked up.
TEST(MavenQuarantine, DownloadsCarryTheResolversPublishTime) {
  // One day old, and so inside the seven days of the com.slow/lib rule. PublishTime still succeeds
  // with it, because it reports the date and refuses nothing on account of age.
  const auto young = std::chrono::system_clock::now() - 24h;
  struct Case {
    std::string path;
    bool known;
    std::string metadata;
  };
  // Sources, descriptors and checksums are dated like the jar, by the version they belong to. In
  // the third row %6F decodes to "o", so the rule for com.slow applies, while the metadata URL
  // keeps the escape as the client sent it.
  const std::vector<Case> cases = {
      {"/com/slow/lib/1.0/lib-1.0.jar", true, "https://repo.example/com/slow/lib/maven-metadata.xml"},
      {"/com/slow/lib/1.0/lib-1.0-sources.jar", true, "https://repo.example/com/slow/lib/maven-metadata.xml"},
      {"/com/sl%6Fw/lib/1.0/lib-1.0.jar", true, "https://repo.example/com/sl%6Fw/lib/maven-metadata.xml"},
      {"/com/acme/lib/1.0/lib-1.0.jar", false, ""},
      {"/com/slow/lib/1.0/lib-1.0.pom", true, "https://repo.example/com/slow/lib/maven-metadata.xml"},
      {"/com/slow/lib/1.0/lib-1.0.jar.sha1", true, "https://repo.example/com/slow/lib/maven-metadata.xml"},
      {"/com/slow/lib/maven-metadata.xml", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Fixture f(0);
    auto r = std::make_shared<fakeResolver>();
    r->times["1.0"] = young;
    f.handler.SetResolver(r);
    auto req = get(c.path);
    req.headers.set("Authorization", "Bearer secret");
    auto answer = f.handler.PublishTime(req, f.ctx);
    ASSERT_TRUE(answer);
    // A successful answer with Known false means that no date is needed, either because no window
    // applies or because the path is no artifact. A date that is needed and missing is an error
    // instead, as the loop further down shows.
    EXPECT_EQ(answer->Known, c.known);
    if (c.known) {
      EXPECT_EQ(answer->Time, young);
      EXPECT_EQ(r->prefetches, 1);
      EXPECT_EQ(r->asked, std::vector<std::string>{"1.0"});
      EXPECT_EQ(r->upstream.MetadataURL, c.metadata);
      EXPECT_EQ(r->upstream.Header.get("Authorization"), "Bearer secret");
    } else {
      EXPECT_EQ(r->prefetches, 0);
    }
    EXPECT_TRUE(f.ctx.Evaluation.Decisions().empty());
  }
  // Inside a window: no time known, a failing resolver, or no resolver.
  for (std::string v : {"2.0", "9.9", ""}) {
    SCOPED_TRACE(v);
    Fixture f(0);
    if (!v.empty()) f.handler.SetResolver(std::make_shared<fakeResolver>());
    const std::string version = v.empty() ? "1.0" : v;
    auto answer = f.handler.PublishTime(get("/com/slow/lib/" + version + "/lib-" + version + ".jar"), f.ctx);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "maven: no publish time for com.slow:lib:" + version + " inside a quarantine window");
    EXPECT_TRUE(f.ctx.Evaluation.Decisions().empty());
  }
  // The date look-up is found by casting the handler to this interface. A null here would mean
  // that what Transformer() returns does not offer it, and downloads would go undated.
  EXPECT_NE(firewall::handler_cast<firewall::PublishTimeResolver>(Transformer().get()), nullptr);
}

// A version the evaluation API names is dated as a download of its file
// through that remote is: its .pom beside the metadata document below the
// remote's path, no credentials of the client's; a held time needs no
// look-up, a missing one says so, and only a window makes it ask.
TEST(MavenQuarantine, AVersionNamedByItsRemoteIsDatedAsItsFileIs) {
  const auto young = std::chrono::system_clock::now() - 24h;
  struct Case {
    std::string remote, remotePath, metadata;
  };
  // The second remote ends in a slash and its path is also given apart, as /maven2. The metadata
  // URL must hold maven2 once, with single slashes throughout.
  const std::vector<Case> cases = {
      {"https://repo.example", "", "https://repo.example/com/slow/lib/maven-metadata.xml"},
      {"https://repo.example/maven2/", "/maven2", "https://repo.example/maven2/com/slow/lib/maven-metadata.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    Fixture f(0);
    f.ctx.RemoteURL = c.remote;
    auto r = std::make_shared<fakeResolver>();
    r->times["1.0"] = young;
    f.handler.SetResolver(r);
    firewall::VersionDownload d{{"com.slow", "lib", "1.0"}, c.remotePath};
    auto answer = f.handler.PublishTimeOf(d, f.ctx, firewall::DateLookup::kFetch);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(answer->Known);
    EXPECT_EQ(answer->Time, young);
    EXPECT_EQ(r->prefetches, 1);
    EXPECT_EQ(r->asked, std::vector<std::string>{"1.0"});
    EXPECT_EQ(r->upstream.MetadataURL, c.metadata);
    // There is no client request behind this call, so there are no credentials to pass on, and the
    // resolver gets no headers at all.
    EXPECT_TRUE(r->upstream.Header.fields().empty());

    // kHeld answers from what is already known: the two kHeld calls add nothing to the prefetch
    // count, which goes from 1 to 2 with the kFetch for 2.0 alone.
    answer = f.handler.PublishTimeOf(d, f.ctx, firewall::DateLookup::kHeld);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Time, young);
    d.Package.Version = "2.0";
    answer = f.handler.PublishTimeOf(d, f.ctx, firewall::DateLookup::kHeld);
    ASSERT_FALSE(answer);
    // A caller can tell this error from the one below: here the time is merely not held yet and a
    // fetch may still find it, while after kFetch the version is known to have no date.
    EXPECT_TRUE(is(answer.error(), firewall::ErrPublishTimeNotHeld));
    answer = f.handler.PublishTimeOf(d, f.ctx, firewall::DateLookup::kFetch);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "maven: no publish time for com.slow:lib:2.0 inside a quarantine window");
    EXPECT_EQ(r->prefetches, 2);

    // No window covers com.acme/lib 1.0, so even kFetch returns at once with Known false and the
    // count stays at 2.
    d.Package = {"com.acme", "lib", "1.0"};
    answer = f.handler.PublishTimeOf(d, f.ctx, firewall::DateLookup::kFetch);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->Known);
    EXPECT_EQ(r->prefetches, 2);
    EXPECT_TRUE(f.ctx.Evaluation.Decisions().empty());
  }
}

// Maven clients get the refusal as an XML body with a matching content type. The rule and ruleset
// names are put into the text escaped, which is why the quotes around r1 and s1 appear as &#39;.
TEST(MavenPreflight, RefusalIsAnXMLErrorElement) {
  MavenTransformer h;
  RecordingWriter w;
  model::Rule rule;
  rule.ID = "r1";
  rule.RulesetID = "s1";
  rule.Action = "deny";
  auto logger = firewall::testing::quietLogger();
  h.WritePreflightDeny(w, get("/com/acme/lib/1.0/lib-1.0.jar"), rule, logger);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.headers().get("Content-Type"), "application/xml");
  EXPECT_EQ(w.body, "<error>package blocked by firewall (rule &#39;r1&#39;, ruleset &#39;s1&#39;)</error>");
}

}  // namespace
}  // namespace harbell::sentrel::maven

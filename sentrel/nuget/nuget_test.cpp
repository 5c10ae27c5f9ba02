/*
 * Feeds whole NuGet documents and requests to the handler and checks what comes back, mostly byte
 * for byte. Apart from the path and refusal tests, each test builds a Rewrite, which joins one
 * shared rule set, a request context, a handler and a response. Its run() prepares the response
 * for a target and passes the body to TransformManifest; the test then reads the returned body,
 * the status, the logs and the recorded effects. Tests that need publish times install a
 * FakeResolver before the call, and the download tests ask the handler for a time directly,
 * without run(). Ages are counted back from the current time, because the handler's own clock is
 * left in place.
 */
#include "sentrel/nuget/nuget.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/jsoncodec/jsoncodec.h"
#include "base/format.h"

namespace harbell::sentrel::nuget {
namespace {

using ecosystem::testing::Context;
using ecosystem::testing::daysAgo;
using ecosystem::testing::get;
using ecosystem::testing::RecordingWriter;
using ecosystem::testing::responseFor;

// Three packages cover the outcomes the tests need. Of bad.pkg, 1.1.0 is denied and 1.2.0 hidden,
// so a list of 1.0.0, 1.1.0, 1.2.0 and 2.0.0 shrinks to 1.0.0 and 2.0.0. The purl for gone carries
// no version and so blocks the whole package. slow.pkg is allowed, but only once a version is
// seven days old. Names are lower case because the handler lower-cases ids before it matches them;
// a package no rule names passes.
const std::string kRules = R"(id: rs
rules:
  - id: deny-bad
    priority: 5
    action: deny
    match:
      - purl: pkg:nuget/bad.pkg@1.1.0
  - id: hide-bad
    priority: 5
    action: hide
    match:
      - purl: pkg:nuget/bad.pkg@1.2.0
  - id: deny-gone
    priority: 5
    action: deny
    match:
      - purl: pkg:nuget/gone
  - id: slow
    priority: 5
    action: allow
    quarantine_days: 7
    match:
      - purl: pkg:nuget/slow.pkg
)";

// Reads an expected or input document from testdata, relative to the working directory. A missing
// file marks the test as failed but does not stop it: gtest's ASSERT macros need a void function,
// so the caller goes on with an empty string.
std::string fixture(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::stringstream ss;
  ss << in.rdbuf();
  // Trailing newlines are cut because the handler's rewritten documents end at the closing brace;
  // a file saved with a final newline would otherwise never compare equal.
  std::string s = ss.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// One document rewrite under the rules, with the order-keeping codec so
// that the answers compare byte for byte with the fixtures.
struct Rewrite {
  // The context outlives a single run(): effects and logs from an earlier run on the same Rewrite
  // are still there in the next. Tests therefore build a new Rewrite wherever they check such
  // records.
  Context t;
  // Starts without a resolver, so inside a quarantine window a version without a readable date is
  // withheld until a test calls SetResolver.
  NugetTransformer h;
  // Kept as a member because TransformManifest reports through it: the new status and headers are
  // read here after run() has returned the body.
  firewall::UpstreamResponse response;
  // defaultDays is the quarantine default of the context, zero here so that only the slow rule
  // opens a window. base is the firewall's public address; its scheme, host and port are what turn
  // up in rewritten links.
  explicit Rewrite(int64_t defaultDays = 0, std::string base = "https://fw.example:8443/nuget/")
      : t({kRules}, {.quarantineDays = defaultDays}, "nuget") {
    t.ctx.BaseURL = std::move(base);
    t.ctx.RemoteURL = "https://api.nuget.example/";
    // The handler takes its codec from the context and answers with a 500 when there is none, so
    // this must be set before run().
    t.ctx.JSONCodec = &jsoncodec::Jsonmap();
  }
  std::string run(const std::string& target, std::string body) {
    // A fresh response for each call, so that a status or header set by an earlier run cannot leak
    // into this one.
    response = responseFor(target, "application/json");
    // Path and query are stored apart, as the handler reads them: "/autocomplete?id=Bad.Pkg"
    // becomes the path "/autocomplete" and the query "id=Bad.Pkg". Without a '?' the request stays
    // as responseFor made it.
    if (size_t q = target.find('?'); q != std::string::npos) {
      response.Request.path = target.substr(0, q);
      response.Request.query = target.substr(q + 1);
    }
    return h.TransformManifest(std::move(body), response, t.ctx);
  }
};

// Both bodies are spelled out instead of being built from the header's message constants, so that
// a changed wording fails here. Neither ends in a newline, unlike the refusal WritePreflightDeny
// writes.
const std::string kNoVersionsBody = R"({"error":"all versions of this package blocked by firewall"})";
const std::string kInternalBody = R"({"error":"internal error processing nuget manifest"})";

// Puts the same three questions to each path: is its answer rewritten, which package does it name,
// and which version does it download. Documents and downloads are disjoint in this table: a path
// with an artifact is never one to transform.
TEST(NugetPaths, RecognisesDocumentsAndDownloads) {
  struct Case {
    std::string path;
    bool transform;
    std::string package;  // "" = none
    std::string artifact;  // "id@version", "" = none
  };
  // Some rows mark the edges of the patterns. With a .nupkg suffix, "index.json" in the version's
  // place is taken as the version. "registration-semver" lacks the digits and so names no package,
  // yet is still treated as a document. The v2 download has to be the whole path, so both an extra
  // tail and a leading "/nuget" make it nothing. "%2E" is decoded to a dot before matching, while
  // the undecodable "%zz" leaves no match at all.
  const std::vector<Case> cases = {
      {"/v3/index.json", true, "", ""},
      {"/v3-flatcontainer/Foo.Bar/index.json", true, "foo.bar", ""},
      {"/v3-FlatContainer/foo.bar/1.0.0/foo.bar.1.0.0.nupkg", false, "foo.bar", "foo.bar@1.0.0"},
      {"/v3-flatcontainer/foo.bar/index.json/x.nupkg", false, "foo.bar", "foo.bar@index.json"},
      {"/v3/registration5-gz-semver2/Foo.Bar/index.json", true, "foo.bar", ""},
      {"/v3/Registration3/foo/page/1.0/2.0.json", true, "foo", ""},
      {"/v3/registration5-semver1/foo/1.0.0.json", true, "foo", ""},
      {"/v3/registration-semver/foo/index.json", true, "", ""},
      {"/v3/registration5-gz-semver2/download/Foo.Bar/1.0.0", false, "foo.bar", "foo.bar@1.0.0"},
      {"/api/v2/package/Foo.Bar/1.0.0", false, "foo.bar", "foo.bar@1.0.0"},
      {"/api/v2/package/Foo.Bar/1.0.0/extra", false, "", ""},
      {"/nuget/api/v2/package/Foo.Bar/1.0.0", false, "", ""},
      {"/query", true, "", ""},
      {"/autocomplete", true, "", ""},
      {"/v3/search", false, "", ""},
      // Upstreams serve a version's files whatever the case of their suffix.
      {"/v3-flatcontainer/foo.bar/1.0.0/foo.bar.1.0.0.NUPKG", false, "foo.bar", "foo.bar@1.0.0"},
      {"/v3-flatcontainer/foo.bar/1.0.0/foo.bar.1.0.0.NuPkg", false, "foo.bar", "foo.bar@1.0.0"},
      {"/v3-flatcontainer/foo.bar/1.0.0/foo.bar.nuspec", false, "foo.bar", "foo.bar@1.0.0"},
      {"/v3-flatcontainer/foo.bar/1.0.0/foo.bar.NUSPEC", false, "foo.bar", "foo.bar@1.0.0"},
      {"/v3-flatcontainer/foo%2Ebar/index.json", true, "foo.bar", ""},
      {"/v3-flatcontainer/foo%zzbar/index.json", false, "", ""},
      {"/a/b.nupkg", false, "", ""},
      {"//x//1.0//x.nupkg", false, "", ""},
  };
  NugetTransformer h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const http::Request r = get(c.path);
    EXPECT_EQ(h.IsTransformResponse(r), c.transform);
    auto pkg = h.ExtractPackageInfo(r);
    // No package is compared as the empty string, so one column serves for both outcomes.
    EXPECT_EQ(pkg ? pkg->Name : "", c.package);
    if (pkg) {
      EXPECT_EQ(pkg->Namespace, "");
    }
    auto art = h.ExtractArtifactInfo(r);
    // Joined as "id@version"; an artifact with both parts empty would give "@" and so still differ
    // from no artifact.
    EXPECT_EQ(art ? art->Name + "@" + art->Version : "", c.artifact);
  }
}

TEST(NugetPreflight, WritesJSONRefusal) {
  NugetTransformer h;
  model::Rule rule;
  // The quotes in the id force two layers of escaping: the message quotes the id, and JSON then
  // escapes the message. So deny-"x" first becomes "deny-\"x\"", and each of those backslashes and
  // quotes is escaped once more in the body.
  rule.ID = "deny-\"x\"";
  rule.RulesetID = "rs";
  RecordingWriter w;
  h.WritePreflightDeny(w, get("/api/v2/package/a/1.0"), rule, log::Logger(std::make_shared<log::CaptureHandler>()));
  EXPECT_EQ(w.statusCode, 403);
  EXPECT_EQ(w.h.get("Content-Type"), "application/json");
  // The raw string needs its own delimiter x, because the expected text contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(w.body, R"x({"error":"package blocked by firewall (rule \"deny-\\\"x\\\"\", ruleset \"rs\")"})x"
                    "\n");
}

// Runs one service index under an HTTPS and a plain HTTP base, then tries bodies that do not have
// the expected shape.
TEST(NugetServiceIndex, RewritesUpstreamResourcesOnly) {
  {
    Rewrite r;
    EXPECT_EQ(r.run("/v3/index.json", fixture("service_index.json")), fixture("service_index.https.json"));
    EXPECT_EQ(r.response.Status, 200);
  }
  {
    // Through plain HTTP, resources clients fetch only over HTTPS keep
    // their upstream address.
    Rewrite r(0, "http://127.0.0.1:9000/nuget/");
    EXPECT_EQ(r.run("/v3/index.json", fixture("service_index.json")), fixture("service_index.http.json"));
  }
  // A body that is not JSON, has no resources, or has resources that are no array goes through
  // unchanged with its 200. The other documents are stricter and turn such input into a 500.
  for (const std::string& body : {std::string("<html>not json</html>"), std::string(R"({"version":"3.0.0"})"),
                                 std::string(R"({"resources":{"a":1}})")}) {
    Rewrite r;
    EXPECT_EQ(r.run("/v3/index.json", body), body);
    EXPECT_EQ(r.response.Status, 200);
  }
  Rewrite bad;
  // Once resources is an array, each entry has to be an object; a bare string makes the whole
  // document fail and is logged.
  EXPECT_EQ(bad.run("/v3/index.json", R"({"resources":["https://api.nuget.example/x"]})"), kInternalBody);
  EXPECT_EQ(bad.response.Status, 500);
  EXPECT_TRUE(bad.t.logs->has("error processing nuget manifest"));
}

// Separates the two ways a version list can fail: nothing left to offer is a 403, a list that
// cannot be read is a 500.
TEST(NugetFlatContainer, KeepsAllowedVersions) {
  struct Case {
    std::string path, body;
    int status;
    std::string out;
  };
  // Members the handler does not know, such as "x", survive the rewrite. An empty list upstream
  // gives the same 403 as a list emptied by rules. One element that is no string fails the whole
  // list, even beside a valid version.
  const std::vector<Case> cases = {
      {"/v3-flatcontainer/Bad.Pkg/index.json", R"({"versions":["1.0.0","1.1.0","1.2.0","2.0.0"],"x":1})", 200,
       R"({"versions":["1.0.0","2.0.0"],"x":1})"},
      {"/v3-flatcontainer/gone/index.json", R"({"versions":["1.0.0","2.0.0"]})", 403, kNoVersionsBody},
      {"/v3-flatcontainer/bad.pkg/index.json", R"({"versions":["1.1.0","1.2.0"]})", 403, kNoVersionsBody},
      {"/v3-flatcontainer/ok/index.json", R"({"versions":[]})", 403, kNoVersionsBody},
      {"/v3-flatcontainer/ok/index.json", R"({"versions":["1.0.0",3]})", 500, kInternalBody},
      {"/v3-flatcontainer/ok/index.json", R"({"other":[]})", 500, kInternalBody},
      {"/v3-flatcontainer/ok/index.json", "not json", 500, kInternalBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Rewrite r;
    EXPECT_EQ(r.run(c.path, c.body), c.out);
    EXPECT_EQ(r.response.Status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.response.Headers.get("Content-Type"), "application/json");
    }
    // Only the unreadable documents log an error; a refusal by policy is a normal outcome.
    EXPECT_EQ(r.t.logs->has("error processing nuget manifest"), c.status == 500);
  }
  // A separate run for the side effects. The path says Bad.Pkg, but the effect has to be recorded
  // under the lower-cased purl.
  Rewrite r;
  r.run("/v3-flatcontainer/Bad.Pkg/index.json", R"({"versions":["1.0.0","1.1.0"]})");
  EXPECT_EQ(r.t.effectOf("pkg:nuget/bad.pkg@1.1.0"), "dropped");
  bool counted = false;
  // The attribute is looked for before at() reads it, since at() throws on a missing key and some
  // counters may not carry a package type.
  for (const auto& add : r.t.requests->adds()) counted = counted || (add.attrs.count("package_type") && add.attrs.at("package_type") == "nuget");
  EXPECT_TRUE(counted);
}

TEST(NugetRegistration, IndexFiltersInlinedPagesAndRewritesReferencedOnes) {
  Rewrite r;
  // The fixture pair covers an index that holds inlined pages as well as pages given only by
  // reference.
  EXPECT_EQ(r.run("/v3/registration5-semver1/bad.pkg/index.json", fixture("registration_index.json")),
            fixture("registration_index.expected.json"));
  EXPECT_EQ(r.response.Status, 200);

  // Every inlined leaf gone and a referenced page left: served, with the
  // page emptied; without the referenced page nothing is left.
  const std::string inlined =
      R"({"@id":"https://api.nuget.example/v3/registration5-semver1/bad.pkg/index.json#page/1.1.0/1.2.0","count":2,"lower":"1.1.0","upper":"1.2.0","items":[{"catalogEntry":{"version":"1.1.0"}},{"catalogEntry":{"version":"1.2.0"}}]})";
  const std::string referenced = R"({"@id":"https://api.nuget.example/p2.json","count":4,"lower":"2.0","upper":"3.0"})";
  Rewrite both;
  // The emptied page's count drops from 2 to 0, while the outer count stays 2 because it counts
  // pages, not leaves. Only the referenced page gets a new "@id": a client still has to fetch it,
  // and through the firewall its leaves are filtered then. The inlined page keeps its upstream
  // "@id".
  EXPECT_EQ(both.run("/v3/registration5-semver1/bad.pkg/index.json",
                     R"({"count":2,"items":[)" + inlined + "," + referenced + "]}"),
            R"({"count":2,"items":[{"@id":"https://api.nuget.example/v3/registration5-semver1/bad.pkg/index.json#page/1.1.0/1.2.0","count":0,"lower":"1.1.0","upper":"1.2.0","items":[]},{"@id":"https://fw.example:8443/p2.json","count":4,"lower":"2.0","upper":"3.0"}]})");
  EXPECT_EQ(both.response.Status, 200);

  // Both a single page whose leaves are all blocked and an index without pages leave nothing to
  // serve, so both end in a 403.
  for (const std::string& body : {R"({"count":1,"items":[)" + inlined + "]}", std::string(R"({"count":0,"items":[]})")}) {
    Rewrite none;
    EXPECT_EQ(none.run("/v3/registration5-semver1/bad.pkg/index.json", body), kNoVersionsBody);
    EXPECT_EQ(none.response.Status, 403);
  }
  // In turn: a page that is no object, items that are no array, a catalogEntry given as a link so
  // that no version can be read, no items at all, and broken JSON. Each has to fail as a whole,
  // since a leaf of unknown version cannot be judged.
  for (const std::string& body : {std::string(R"({"items":[1]})"), std::string(R"({"items":[{"items":{}}]})"),
                                 std::string(R"({"items":[{"items":[{"catalogEntry":"https://x/leaf.json"}]}]})"),
                                 std::string(R"({"nothing":1})"), std::string("[")}) {
    SCOPED_TRACE(body);
    Rewrite bad;
    EXPECT_EQ(bad.run("/v3/registration5-semver1/bad.pkg/index.json", body), kInternalBody);
    EXPECT_EQ(bad.response.Status, 500);
  }
}

TEST(NugetRegistration, PageAndLeaf) {
  // Only 1.0.0 passes the rules, so count falls from 3 to 1. Its link changes scheme and host but
  // keeps its query and fragment, which the upstream may need to serve the file.
  const std::string page =
      R"({"count":3,"items":[{"catalogEntry":{"version":"1.0.0"},"packageContent":"https://api.nuget.example/a.nupkg?sig=1#f"},{"catalogEntry":{"version":"1.1.0"}},{"catalogEntry":{"version":"1.2.0"}}],"lower":"1.0.0"})";
  Rewrite r;
  EXPECT_EQ(r.run("/v3/registration5-semver1/bad.pkg/page/1.0.0/1.2.0.json", page),
            R"({"count":1,"items":[{"catalogEntry":{"version":"1.0.0"},"packageContent":"https://fw.example:8443/a.nupkg?sig=1#f"}],"lower":"1.0.0"})");

  Rewrite denied;
  EXPECT_EQ(denied.run("/v3/registration5-semver1/bad.pkg/page/1.1.0/1.2.0.json",
                       R"({"count":2,"items":[{"catalogEntry":{"version":"1.1.0"}},{"catalogEntry":{"version":"1.2.0"}}]})"),
            kNoVersionsBody);
  EXPECT_EQ(denied.response.Status, 403);

  Rewrite leaf;
  // packageContent occurs both in the catalog entry and at the top level, and both are rewritten.
  // An http link takes on the base's https, and the relative "/rel/p.nupkg" becomes absolute on
  // the firewall's host.
  EXPECT_EQ(leaf.run("/v3/registration5-semver1/bad.pkg/1.0.0.json",
                     R"({"catalogEntry":{"version":"1.0.0","packageContent":"http://api.nuget.example/p"},"packageContent":"/rel/p.nupkg"})"),
            R"({"catalogEntry":{"version":"1.0.0","packageContent":"https://fw.example:8443/p"},"packageContent":"https://fw.example:8443/rel/p.nupkg"})");
  Rewrite deniedLeaf;
  // A leaf describes one version, so there is nothing to filter out: a denied version refuses the
  // document.
  EXPECT_EQ(deniedLeaf.run("/v3/registration5-semver1/bad.pkg/1.1.0.json", R"({"catalogEntry":{"version":"1.1.0"}})"),
            kNoVersionsBody);
  EXPECT_EQ(deniedLeaf.response.Status, 403);
}

// Builds a registration page from pairs of version and publish date; an empty date leaves
// "published" out. Nothing is escaped, so the values must be plain text. The count is always
// written as 0, so a right count in the answer can only come from the handler.
std::string slowPage(const std::vector<std::pair<std::string, std::string>>& leaves) {
  std::string out = R"({"count":0,"items":[)";
  for (size_t i = 0; i < leaves.size(); ++i) {
    if (i) out += ",";
    out += R"({"catalogEntry":{"version":")" + leaves[i].first + "\"";
    if (!leaves[i].second.empty()) out += R"(,"published":")" + leaves[i].second + "\"";
    out += "}}";
  }
  return out + "]}";
}

TEST(NugetRegistration, QuarantineFromPublishDates) {
  Rewrite r;
  // Against the seven-day window, ten days is old enough, two days is not, and the 1900 date
  // simply counts as very old. Two leaves remain, hence the count of 2.
  const std::string out = r.run("/v3/registration5-semver1/slow.pkg/page.json",
                                slowPage({{"1.0.0", daysAgo(10)}, {"1.1.0", daysAgo(2)}, {"0.1.0", "1900-01-01T00:00:00Z"}}));
  EXPECT_NE(out.find("\"1.0.0\""), std::string::npos);
  EXPECT_NE(out.find("\"0.1.0\""), std::string::npos);
  EXPECT_EQ(out.find("\"1.1.0\""), std::string::npos);
  EXPECT_NE(out.find(R"("count":2)"), std::string::npos);
  EXPECT_EQ(r.t.effectOf("pkg:nuget/slow.pkg@1.1.0"), "quarantined");
  EXPECT_TRUE(r.t.logs->has("quarantine: versions filtered"));

  // Only quarantined versions: nothing is left.
  Rewrite all;
  EXPECT_EQ(all.run("/v3/registration5-semver1/slow.pkg/page.json", slowPage({{"1.1.0", daysAgo(2)}})), kNoVersionsBody);
  EXPECT_EQ(all.response.Status, 403);
}

// Stands in for the real resolver with a fixed table. The unqualified base is the nuget interface,
// not the firewall one of the same name. The mutex keeps the promise that both methods may be
// called from several threads.
struct FakeResolver : PublishTimeResolver {
  std::mutex mu;
  // One entry per call, in order, so tests can check how often and for which versions the handler
  // asked. Prefetch loads nothing; a version missing from times stays unknown afterwards.
  std::vector<std::pair<std::string, std::vector<std::string>>> prefetches;
  // Keyed by "id@version" and compared exactly, so a handler that passed "Slow.Pkg" instead of
  // "slow.pkg" would find no time.
  std::map<std::string, TimePoint> times;
  void Prefetch(std::string_view id, const std::vector<std::string>& versions) override {
    std::lock_guard lock(mu);
    prefetches.emplace_back(std::string(id), versions);
  }
  std::optional<TimePoint> PublishTime(std::string_view id, std::string_view version) override {
    std::lock_guard lock(mu);
    auto it = times.find(std::string(id) + "@" + std::string(version));
    if (it == times.end()) return std::nullopt;
    return it->second;
  }
};

TEST(NugetRegistration, UndatedLeaves) {
  // Two pages: 1.0.0 has no date, 2.0.0 has an old one, and the "soon" of 3.0.0 cannot be parsed,
  // which counts the same as having none.
  const std::string index =
      R"({"items":[{"items":[{"catalogEntry":{"version":"1.0.0"}},{"catalogEntry":{"version":"2.0.0","published":"2015-01-01T00:00:00Z"}}]},{"items":[{"catalogEntry":{"version":"3.0.0","published":"soon"}}]}]})";
  {
    // Without a resolver the undated versions inside the window are
    // withheld (they may be the ones it holds back) and named.
    Rewrite r;
    const std::string out = r.run("/v3/registration5-semver1/slow.pkg/index.json", index);
    EXPECT_EQ(r.response.Status, 200);
    EXPECT_EQ(out.find("\"1.0.0\""), std::string::npos) << out;
    EXPECT_EQ(out.find("\"3.0.0\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"2.0.0\""), std::string::npos) << out;
    EXPECT_EQ(r.t.effectOf("pkg:nuget/slow.pkg@1.0.0"), "quarantined");
    EXPECT_EQ(r.t.effectOf("pkg:nuget/slow.pkg@3.0.0"), "quarantined");
    const auto records = r.t.logs->entries();
    // One warning per page, naming that page's undated versions.
    std::vector<std::string> warned;
    for (const auto& rec : records) {
      if (rec.message != "withheld NuGet versions inside a quarantine window whose publish time could not be read")
        continue;
      warned.push_back(rec.attr("versions"));
      EXPECT_EQ(rec.level, log::Level::kWarn);
      EXPECT_EQ(rec.attr("name"), "slow.pkg");
    }
    EXPECT_EQ(warned, (std::vector<std::string>{format_list({"1.0.0"}), format_list({"3.0.0"})}));
  }
  {
    // With one, it is asked once for the package and all undated versions;
    // the times it knows keep 1.0.0 and quarantine 3.0.0.
    Rewrite r;
    auto resolver = std::make_shared<FakeResolver>();
    resolver->times["slow.pkg@1.0.0"] = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
    resolver->times["slow.pkg@3.0.0"] = std::chrono::system_clock::now() - std::chrono::hours(24);
    r.h.SetResolver(resolver);
    const std::string out = r.run("/v3/registration5-semver1/Slow.Pkg/index.json", index);
    // ASSERT stops the test here, because the next lines read the first element.
    ASSERT_EQ(resolver->prefetches.size(), 1u);
    EXPECT_EQ(resolver->prefetches[0].first, "slow.pkg");
    // The undated versions of both pages arrive in a single call, and 2.0.0 is absent because its
    // leaf already carries a date.
    EXPECT_EQ(resolver->prefetches[0].second, (std::vector<std::string>{"1.0.0", "3.0.0"}));
    EXPECT_NE(out.find("\"1.0.0\""), std::string::npos);
    EXPECT_EQ(out.find("\"3.0.0\""), std::string::npos);
    EXPECT_EQ(r.t.effectOf("pkg:nuget/slow.pkg@3.0.0"), "quarantined");
  }
  {
    // No window, no look-up.
    Rewrite r;
    auto resolver = std::make_shared<FakeResolver>();
    r.h.SetResolver(resolver);
    const std::string out =
        r.run("/v3/registration5-semver1/bad.pkg/index.json", R"({"items":[{"items":[{"catalogEntry":{"version":"1.0.0"}}]}]})");
    EXPECT_TRUE(resolver->prefetches.empty());
    EXPECT_NE(out.find("\"1.0.0\""), std::string::npos) << out;
  }
}

// Sends the same three versions through each kind of document that has no dates of its own, where
// the resolver is the only source of a publish time.
TEST(NugetQuarantine, ReachesEveryPlaceAVersionIsOfferedOrDownloaded) {
  const auto young = std::chrono::system_clock::now() - std::chrono::hours(24);
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
  // Hands back the resolver so that the test can inspect its calls; the handler shares ownership
  // of it. 3.0.0 is left out to stand for a version whose time cannot be learned.
  auto withResolver = [&](Rewrite& r) {
    auto resolver = std::make_shared<FakeResolver>();
    resolver->times["slow.pkg@1.0.0"] = old;
    resolver->times["slow.pkg@2.0.0"] = young;
    r.h.SetResolver(resolver);
    return resolver;
  };
  struct Case {
    std::string name, target, body;
  };
  const std::vector<Case> cases = {
      {"flat container", "/v3-flatcontainer/slow.pkg/index.json", R"({"versions":["1.0.0","2.0.0","3.0.0"]})"},
      {"search", "/query?q=slow",
       R"({"totalHits":1,"data":[{"id":"Slow.Pkg","version":"2.0.0","versions":[)"
       R"({"version":"1.0.0","@id":"https://api.nuget.example/v3/registration5-semver1/slow.pkg/1.0.0.json"},)"
       R"({"version":"2.0.0","@id":"https://api.nuget.example/v3/registration5-semver1/slow.pkg/2.0.0.json"},)"
       R"({"version":"3.0.0","@id":"https://api.nuget.example/v3/registration5-semver1/slow.pkg/3.0.0.json"}]}]})"},
      {"autocomplete", "/autocomplete?id=slow.pkg", R"({"totalHits":3,"data":["1.0.0","2.0.0","3.0.0"]})"},
  };
  // 1.0.0 is old, 2.0.0 young and 3.0.0 has no time the resolver can tell:
  // only 1.0.0 is offered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rewrite r;
    auto resolver = withResolver(r);
    const std::string out = r.run(c.target, c.body);
    EXPECT_EQ(r.response.Status, 200) << out;
    EXPECT_NE(out.find("\"1.0.0\""), std::string::npos) << out;
    // Searched without quotes, so that leaf links ending in "2.0.0.json" are caught too. In the
    // search answer the entry's own "version" starts as 2.0.0, so it also has to change.
    EXPECT_EQ(out.find("2.0.0"), std::string::npos) << out;
    EXPECT_EQ(out.find("3.0.0"), std::string::npos) << out;
    EXPECT_EQ(r.t.effectOf("pkg:nuget/slow.pkg@2.0.0"), "quarantined");
    EXPECT_EQ(r.t.effectOf("pkg:nuget/slow.pkg@3.0.0"), "quarantined");
    ASSERT_EQ(resolver->prefetches.size(), 1u);
    EXPECT_EQ(resolver->prefetches[0].first, "slow.pkg");
  }
  // Everything young: nothing left to offer.
  Rewrite all;
  auto resolver = withResolver(all);
  EXPECT_EQ(all.run("/v3-flatcontainer/slow.pkg/index.json", R"({"versions":["2.0.0"]})"), kNoVersionsBody);
  EXPECT_EQ(all.response.Status, 403);
  // Without a resolver nothing inside the window can be dated.
  Rewrite bare;
  EXPECT_EQ(bare.run("/v3-flatcontainer/slow.pkg/index.json", R"({"versions":["1.0.0"]})"), kNoVersionsBody);
  EXPECT_EQ(bare.response.Status, 403);
  EXPECT_EQ(bare.t.effectOf("pkg:nuget/slow.pkg@1.0.0"), "quarantined");
  // Without a window nothing is asked.
  Rewrite plain;
  auto unasked = withResolver(plain);
  plain.run("/v3-flatcontainer/bad.pkg/index.json", R"({"versions":["1.0.0"]})");
  EXPECT_TRUE(unasked->prefetches.empty());
}

// PublishTime has three outcomes: an answer with a known time, an answer with Known false where no
// time is needed, and an error that refuses the download.
TEST(NugetQuarantine, DownloadsCarryTheResolversPublishTime) {
  const auto young = std::chrono::system_clock::now() - std::chrono::hours(24);
  struct Case {
    std::string path;
    bool known;
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"/v3-flatcontainer/slow.pkg/2.0.0/slow.pkg.2.0.0.nupkg", true},
      {"/v3/registration5-semver1/download/slow.pkg/2.0.0", true},
      {"/api/v2/package/Slow.Pkg/2.0.0", true},
      // No window for bad.pkg, no download.
      {"/v3-flatcontainer/bad.pkg/1.0.0/bad.pkg.1.0.0.nupkg", false},
      {"/v3-flatcontainer/slow.pkg/index.json", false},
      // Inside a window with no time known: refused, on every download path.
      {"/v3-flatcontainer/slow.pkg/3.0.0/slow.pkg.3.0.0.nupkg", false, true},
      {"/v3/registration5-semver1/download/slow.pkg/3.0.0", false, true},
      {"/api/v2/package/Slow.Pkg/3.0.0", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Rewrite r;
    auto resolver = std::make_shared<FakeResolver>();
    resolver->times["slow.pkg@2.0.0"] = young;
    r.h.SetResolver(resolver);
    auto answer = r.h.PublishTime(get(c.path), r.t.ctx);
    // Checked before the branch below, because refused cases leave the loop early and must not
    // have recorded a decision either.
    EXPECT_TRUE(r.t.ctx.Evaluation.Decisions().empty());
    if (c.refused) {
      EXPECT_FALSE(answer);
      continue;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Known, c.known);
    if (c.known) {
      EXPECT_EQ(answer->Time, young);
    }
    // The probe records nothing on the request's evaluation.
    EXPECT_TRUE(r.t.ctx.Evaluation.Decisions().empty());
  }
  // Without a resolver a download inside a window cannot be dated and is
  // refused; one outside any window is not asked about.
  Rewrite bare;
  EXPECT_FALSE(bare.h.PublishTime(get("/v3-flatcontainer/slow.pkg/2.0.0/slow.pkg.2.0.0.nupkg"), bare.t.ctx));
  auto answer = bare.h.PublishTime(get("/v3-flatcontainer/bad.pkg/1.0.0/bad.pkg.1.0.0.nupkg"), bare.t.ctx);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->Known);
  // The temporary handler lives until the end of this expression, so the pointer is compared at
  // once and not kept.
  EXPECT_NE(firewall::handler_cast<firewall::PublishTimeResolver>(Transformer().get()), nullptr);
}

// A version the evaluation API names is dated as its .nupkg is: the id in
// any case, a held time with no look-up, a missing one said so, and only a
// window makes it ask.
TEST(NugetQuarantine, AVersionNamedByTheEvaluationIsDatedAsItsFileIs) {
  const auto young = std::chrono::system_clock::now() - std::chrono::hours(24);
  Rewrite r;
  auto resolver = std::make_shared<FakeResolver>();
  resolver->times["slow.pkg@2.0.0"] = young;
  r.h.SetResolver(resolver);
  firewall::VersionDownload d{{"", "Slow.Pkg", "2.0.0"}, ""};
  auto answer = r.h.PublishTimeOf(d, r.t.ctx, firewall::DateLookup::kHeld);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Time, young);
  EXPECT_TRUE(resolver->prefetches.empty());
  d.Package.Version = "3.0.0";
  // kHeld forbids a look-up, so a missing time gives the distinct not-held error, which tells the
  // caller that fetching may still help.
  answer = r.h.PublishTimeOf(d, r.t.ctx, firewall::DateLookup::kHeld);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(is(answer.error(), firewall::ErrPublishTimeNotHeld));
  // With kFetch the resolver is asked and still knows nothing, so the error is a different one.
  // The single prefetch counted below belongs to this call, which also shows that the kHeld calls
  // made none.
  answer = r.h.PublishTimeOf(d, r.t.ctx, firewall::DateLookup::kFetch);
  ASSERT_FALSE(answer);
  EXPECT_FALSE(is(answer.error(), firewall::ErrPublishTimeNotHeld));
  ASSERT_EQ(resolver->prefetches.size(), 1u);
  EXPECT_EQ(resolver->prefetches[0].first, "slow.pkg");
  EXPECT_EQ(resolver->prefetches[0].second, std::vector<std::string>{"3.0.0"});
  d.Package = {"", "bad.pkg", "1.0.0"};
  answer = r.h.PublishTimeOf(d, r.t.ctx, firewall::DateLookup::kFetch);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->Known);
  EXPECT_EQ(resolver->prefetches.size(), 1u);
  EXPECT_TRUE(r.t.ctx.Evaluation.Decisions().empty());
}

TEST(NugetSearch, FiltersEntriesAndVersions) {
  Rewrite r;
  EXPECT_EQ(r.run("/query?q=bad", fixture("search.json")), fixture("search.expected.json"));

  // Builds 20 entries, of which the first three are the blocked package, so 17 survive. The
  // argument is a piece of JSON with its trailing comma; an empty one leaves totalHits out.
  auto searchOf = [](const std::string& totalHits) {
    std::string data;
    for (int i = 0; i < 20; ++i) {
      if (i) data += ",";
      data += R"({"id":")" + std::string(i < 3 ? "gone" : "ok" + std::to_string(i)) + "\"}";
    }
    return "{" + totalHits + R"("data":[)" + data + "]}";
  };
  struct Case {
    std::string totalHits, want;
  };
  // A total of 1000, larger than the 20 entries sent, is kept. A total of 20 becomes 17, as does
  // one that is no number. An absent total is not added.
  for (const auto& c : std::vector<Case>{{R"("totalHits":1000,)", R"("totalHits":1000)"},
                                         {R"("totalHits":20,)", R"("totalHits":17)"},
                                         {R"("totalHits":"many",)", R"("totalHits":17)"},
                                         {"", ""}}) {
    Rewrite s;
    const std::string out = s.run("/query", searchOf(c.totalHits));
    if (c.want.empty()) {
      EXPECT_EQ(out.find("totalHits"), std::string::npos);
    } else {
      EXPECT_NE(out.find(c.want), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("gone"), std::string::npos);
  }
  Rewrite empty;
  // A search without results is a valid answer, so it stays a 200 with zero hits, where an emptied
  // version list would be a 403.
  EXPECT_EQ(empty.run("/query", R"({"totalHits":1,"data":[{"id":"gone"}]})"), R"({"totalHits":0,"data":[]})");
  EXPECT_EQ(empty.response.Status, 200);
  Rewrite bad;
  EXPECT_EQ(bad.run("/query", R"({"data":[{"id":"x","versions":{}}]})"), kInternalBody);
}

TEST(NugetAutocomplete, FiltersIdsOrVersions) {
  struct Case {
    std::string target, body, out;
    int status;
  };
  // With q the data holds package ids, with id it holds versions of that package. "Gone" is
  // dropped whatever its case, while Bad.Pkg stays because only two of its versions are blocked,
  // and keeps its spelling. An emptied list remains a 200, and an element that is no string fails
  // the answer.
  const std::vector<Case> cases = {
      {"/autocomplete?q=g", R"({"totalHits":3,"data":["Gone","Bad.Pkg","Other"]})",
       R"({"totalHits":2,"data":["Bad.Pkg","Other"]})", 200},
      {"/autocomplete?id=Bad.Pkg", R"({"totalHits":3,"data":["1.0.0","1.1.0","1.2.0"]})",
       R"({"totalHits":1,"data":["1.0.0"]})", 200},
      {"/autocomplete?id=gone", R"({"data":["1.0.0"]})", R"({"data":[]})", 200},
      {"/autocomplete?q=x", R"({"data":[1]})", kInternalBody, 500},
      {"/autocomplete?id=x", R"({"data":[null]})", kInternalBody, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    Rewrite r;
    EXPECT_EQ(r.run(c.target, c.body), c.out);
    EXPECT_EQ(r.response.Status, c.status);
  }
}

// The documents are filtered under the decoded id: an escaped character in
// the path names the same package and must not slip past its rules.
TEST(NugetManifest, EscapedPathsFilterUnderTheDecodedID) {
  struct Case {
    std::string path, body, out;
    int status;
  };
  // "%2E" and "%2e" both stand for a dot and "%67" for g, so these paths name bad.pkg and gone and
  // meet their rules.
  const std::vector<Case> cases = {
      {"/v3-flatcontainer/bad%2Epkg/index.json", R"({"versions":["1.0.0","1.1.0"]})", R"({"versions":["1.0.0"]})", 200},
      {"/v3-flatcontainer/%67one/index.json", R"({"versions":["1.0.0"]})", kNoVersionsBody, 403},
      {"/v3/registration5-semver1/bad%2epkg/page.json",
       R"({"count":2,"items":[{"catalogEntry":{"version":"1.0.0"}},{"catalogEntry":{"version":"1.1.0"}}]})",
       R"({"count":1,"items":[{"catalogEntry":{"version":"1.0.0"}}]})", 200},
      {"/v3-flatcontainer/bad%zzpkg/index.json", R"({"versions":["1.1.0"]})", R"({"versions":["1.1.0"]})", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Rewrite r;
    EXPECT_EQ(r.run(c.path, c.body), c.out);
    EXPECT_EQ(r.response.Status, c.status);
  }
}

TEST(NugetManifest, MissingInputsFailAndOtherPathsPass) {
  Rewrite r;
  // The codec is required even for a body in which nothing would change.
  r.t.ctx.JSONCodec = nullptr;
  EXPECT_EQ(r.run("/query", R"({"data":[]})"), kInternalBody);
  EXPECT_EQ(r.response.Status, 500);
  Rewrite p;
  EXPECT_EQ(p.run("/v3/other.json", "anything"), "anything");
  // The body holds no link to rewrite, yet the request fails: the base address has to be valid
  // before a document is handled.
  Rewrite badBase(0, "not a url");
  EXPECT_EQ(badBase.run("/query", R"({"data":[]})"), kInternalBody);
}

}  // namespace
}  // namespace harbell::sentrel::nuget

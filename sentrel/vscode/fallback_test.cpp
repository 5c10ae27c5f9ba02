/*
 * Runs listings through a Gallery fixture with a fake resolver and checks three results: the
 * versions served, the decisions left in the audit record and the number of gallery look-ups. One
 * table covers the track rules; the other tests follow a substitute's link through to its publish
 * time, derive the gallery base from decorated URLs, and check what remains when a look-up fails.
 * Each table row builds its own fixture, so calls and decisions do not carry over.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "sentrel/vscode/vscode_test_util.h"

namespace harbell::sentrel::vscode {
namespace {

using namespace testing;

// A resolver that answers from a fixed list (or fails) and counts calls.
struct FakeResolver : VersionResolver {
  // Left unset, this stands for a failed look-up.
  std::optional<std::vector<Version>> answer;
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<std::vector<Version>> Versions(std::string_view base, std::string_view publisher,
                                               std::string_view name) override {
    std::lock_guard l(mu);
    // The base is recorded along with the name, so a test can check where the look-up was sent and
    // not just that it happened.
    calls.push_back(fmt::format("{} {}.{}", base, publisher, name));
    return answer;
  }
};

// The version must already have a property list, since the optional is dereferenced unchecked. It
// is taken by value, so the caller's version stays a release.
Version pre(Version v) {
  v.properties->push_back({std::string(kPreReleaseProperty), "true"});
  return v;
}

// publisher/name "acme/fresh" quarantines for 7 days and denies 1.9.0.
TEST(VscodeFallback, TracksAreRearranged) {
  // Only young falls inside the 7-day quarantine; the other three are past it and differ so that
  // the order by date can be tested.
  const std::string young = ago(1), old = ago(30), older = ago(40), oldest = ago(50);
  // An empty effect is expected for a version that must leave no decision, such as a candidate
  // that was only probed.
  struct Want {
    std::string effect, substitutedWith;
  };
  // Versions for a platform are written as "1.8.0@linux-x64" in want. A lookups value of 0 shows
  // that a track with released versions never reaches the resolver, and 1 also covers two tracks
  // sharing one answer.
  struct Case {
    std::string name;
    std::vector<Version> listed;
    std::optional<std::vector<Version>> upstream;
    std::vector<std::string> want;
    std::map<std::string, Want> decisions;  // version -> decision
    int lookups;
  } cases[] = {
      {"quarantined head of a track is withheld",
       {version("2.0.0", young), version("1.9.5", old), version("1.8.0", older)},
       std::nullopt,
       {"1.9.5", "1.8.0"},
       {{"2.0.0", {"quarantined", ""}}},
       0},
      {"installable versions move in front of denied ones",
       {version("2.0.0", young), version("1.9.0", old), version("1.8.0", older)},
       std::nullopt,
       {"1.8.0", "1.9.0"},
       {{"2.0.0", {"quarantined", ""}}},
       0},
      {"only denied versions left: they stay",
       {version("2.0.0", young), version("1.9.0", old)},
       std::nullopt,
       {"1.9.0"},
       {{"2.0.0", {"quarantined", ""}}},
       0},
      {"several held: only the newest is audited",
       {version("2.0.1", young), version("2.0.0", ago(2)), version("1.8.0", older)},
       std::nullopt,
       {"1.8.0"},
       {{"2.0.1", {"quarantined", ""}}, {"2.0.0", {"", ""}}},
       0},
      {"fully quarantined track is substituted from upstream",
       {version("2.0.0", young)},
       std::vector<Version>{version("2.0.0", young), version("1.9.5", old), version("1.8.0", older)},
       {"1.9.5"},
       {{"2.0.0", {"quarantined", "pkg:vscode-extension/acme/fresh@1.9.5"}}, {"1.9.5", {"", ""}}},
       1},
      {"substitute is the newest by date, not by list order",
       {version("2.0.0", young)},
       std::vector<Version>{version("1.8.0", older), version("1.9.5", old), version("1.7.0", oldest)},
       {"1.9.5"},
       {{"2.0.0", {"quarantined", "pkg:vscode-extension/acme/fresh@1.9.5"}}},
       1},
      {"denied, hidden-by-quarantine and undated candidates are skipped",
       {version("2.0.0", young)},
       std::vector<Version>{version("1.9.9", ago(2)), version("1.9.0", old), version("1.9.8", "yesterday"),
                            version("1.8.0", older)},
       {"1.8.0"},
       {{"2.0.0", {"quarantined", "pkg:vscode-extension/acme/fresh@1.8.0"}}, {"1.9.0", {"", ""}}},
       1},
      {"a pre-release is not on a release track",
       {version("2.0.0", young)},
       std::vector<Version>{pre(version("1.9.1", old)), version("1.8.0", older)},
       {"1.8.0"},
       {{"2.0.0", {"quarantined", "pkg:vscode-extension/acme/fresh@1.8.0"}}},
       1},
      {"a pre-release flag must read exactly true",
       {version("2.0.0", young)},
       std::vector<Version>{[&] {
         // "True" with a capital does not match, so 1.9.1 stays on the release track and may
         // replace 2.0.0.
         Version v = version("1.9.1", old);
         v.properties->push_back({std::string(kPreReleaseProperty), "True"});
         return v;
       }()},
       {"1.9.1"},
       {{"2.0.0", {"quarantined", "pkg:vscode-extension/acme/fresh@1.9.1"}}},
       1},
      {"each platform track gets its own substitute",
       {version("2.0.0", young, "linux-x64"), version("2.0.0", young, "win32-x64")},
       std::vector<Version>{version("1.8.0", older, "win32-x64"), version("1.8.0", older, "linux-x64"),
                            version("1.7.0", oldest)},
       {"1.8.0@linux-x64", "1.8.0@win32-x64"},
       {{"2.0.0", {"quarantined", "pkg:vscode-extension/acme/fresh@1.8.0"}}},
       1},
      {"no substitute on the track: left as listed",
       {version("2.0.0", young)},
       std::vector<Version>{version("1.8.0", older, "linux-x64")},
       {"2.0.0"},
       {{"2.0.0", {"", ""}}},
       1},
      {"failed look-up: left as listed",
       {version("2.0.0", young), pre(version("2.1.0", young))},
       std::nullopt,
       {"2.0.0", "2.1.0"},
       {{"2.0.0", {"", ""}}},
       1},
      {"a release track and a pre-release track are planned apart",
       {pre(version("2.1.0", young)), version("2.0.0", young), pre(version("2.0.5", old)), version("1.8.0", older)},
       std::vector<Version>{pre(version("2.0.4", old))},
       {"2.0.5", "1.8.0"},
       {{"2.1.0", {"quarantined", ""}}, {"2.0.0", {"quarantined", ""}}},
       0},
  };
  for (const auto& c : cases) {
    Gallery g;
    auto resolver = std::make_shared<FakeResolver>();
    resolver->answer = c.upstream;
    g.h->SetResolver(resolver);
    // Listed as "Fresh" while the decisions below are looked up under "fresh", so every row also
    // depends on the name being lower-cased.
    auto out = DecodeResponse(g.query(queryOf({extension("Fresh", c.listed)}, 1)));
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(versionsOf(only(*out)), c.want) << c.name;
    EXPECT_EQ(static_cast<int>(resolver->calls.size()), c.lookups) << c.name;
    for (const auto& [v, want] : c.decisions) {
      const std::string purl = "pkg:vscode-extension/acme/fresh@" + v;
      // This is the check that catches a missing decision; the loop below compares only those that
      // exist.
      EXPECT_EQ(g.t.effectOf(purl), want.effect) << c.name << " " << v;
      for (const auto& d : g.t.ctx.Evaluation.Decisions()) {
        if (d.Purl == purl) {
          EXPECT_EQ(d.SubstitutedWith, want.substitutedWith) << c.name << " " << v;
          // The 7 days come from the rule for acme/fresh, which shows that the rule's period was
          // the one recorded.
          EXPECT_EQ(d.QuarantineDays, 7) << c.name << " " << v;
        }
      }
    }
  }
}

// Follows one substitute from end to end: the manifest lists only the quarantined 2.0.0, the
// resolver offers 1.8.0, and the link in the rewritten manifest must work for 1.8.0.
TEST(VscodeFallback, SubstitutesGetTheFirewallLinksAndAskTheGalleryBase) {
  Gallery g;
  auto resolver = std::make_shared<FakeResolver>();
  resolver->answer = extension("fresh", {version("1.8.0", ago(40))}).versions;
  g.h->SetResolver(resolver);
  auto r = g.response("/_apis/public/gallery/vscode/acme/fresh/latest");
  // The remote URL is the gallery base followed by the request path; the look-up must receive what
  // is left after that path is taken off.
  g.t.ctx.RemoteURL = "https://gallery.example/base/_apis/public/gallery/vscode/acme/fresh/latest";
  std::string body = g.h->TransformManifest(Encode(extension("Fresh", {version("2.0.0", ago(1))})), r, g.t.ctx);
  auto e = DecodeExtension(body);
  ASSERT_TRUE(e) << body;
  // An assertion rather than an expectation, because the first version is indexed below.
  ASSERT_EQ(versionsOf(*e), std::vector<std::string>{"1.8.0"});
  EXPECT_EQ(resolver->calls, std::vector<std::string>{"https://gallery.example/base acme.fresh"});
  const std::string link = (*e->versions[0].files)[0].source;
  // Only the prefix is compared; the publish time it carries is checked by reading it back.
  EXPECT_TRUE(starts_with(link, "https://fw.example:8443/extensions/acme/fresh/1.8.0;fwPublished=")) << link;
  // The substitute's download then passes the publish-time check.
  auto u = http::parse_url(link);
  ASSERT_TRUE(u);
  auto t = g.h->PublishTime(get(u->path), g.t.ctx);
  ASSERT_TRUE(t) << t.error().message();
  // The time must be the substitute's own, 40 days back, and not the held version's single day.
  EXPECT_EQ(t->Time, kNow - std::chrono::hours(24 * 40));
}

// The look-up goes to the gallery's base however the client decorated the
// listing request: its query and matrix parameters are not part of it.
TEST(VscodeFallback, TheGalleryBaseIgnoresWhatTheClientAdded) {
  // remote is the URL as the client decorated it and path is the plain request path; every row
  // must yield the same base. The rows cover a remote with no API path, a query that itself
  // contains slashes and "..", and matrix parameters written plainly, in a middle segment or as
  // %3B.
  struct Case {
    std::string remote, path;
  } cases[] = {
      {"https://gallery.example/base/_apis/public/gallery/vscode/acme/fresh/latest",
       "/_apis/public/gallery/vscode/acme/fresh/latest"},
      {"https://gallery.example/base/", "/_apis/public/gallery/vscode/acme/fresh/latest"},
      {"https://gallery.example/base/_apis/public/gallery/vscode/acme/fresh/latest?a=b",
       "/_apis/public/gallery/vscode/acme/fresh/latest"},
      {"https://gallery.example/base/_apis/public/gallery/vscode/acme/fresh/latest?x=/../../other#frag",
       "/_apis/public/gallery/vscode/acme/fresh/latest"},
      {"https://gallery.example/base/_apis/public/gallery/vscode/acme/fresh/latest;x=1",
       "/_apis/public/gallery/vscode/acme/fresh/latest"},
      {"https://gallery.example/base/_apis/public/gallery/vscode/acme;a=b/fresh/latest%3Bx%3D1?q=1",
       "/_apis/public/gallery/vscode/acme/fresh/latest"},
      {"https://gallery.example/base/_apis/public/gallery/extensionquery;x", "/_apis/public/gallery/extensionquery"},
  };
  for (const auto& c : cases) {
    Gallery g;
    g.t.ctx.RemoteURL = c.remote;
    EXPECT_EQ(upstreamBase(g.response(c.path), g.t.ctx), "https://gallery.example/base") << c.remote;
  }
}

TEST(VscodeFallback, FailedLookupIsLoggedAndTheDownloadRefusedLater) {
  Gallery g;
  // No answer is set, so the look-up is made and fails.
  auto resolver = std::make_shared<FakeResolver>();
  g.h->SetResolver(resolver);
  auto out = DecodeResponse(g.query(queryOf({extension("fresh", {version("2.0.0", ago(1))})}, 1)));
  ASSERT_TRUE(out);
  EXPECT_TRUE(logged(g.t, "vscode: version lookup failed, leaving version quarantined"));
  // The quarantined version is still listed, so it has a link to follow; the rest of the test
  // shows that listing it does not make it installable.
  auto u = http::parse_url((*only(*out).versions[0].files)[0].source);
  ASSERT_TRUE(u);
  auto t = g.h->PublishTime(get(u->path), g.t.ctx);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Known);
  // The rule is fetched through an evaluation, as a later download would need it, using the
  // publish time recovered from the link.
  firewall::Evaluation eval = g.t.ctx.Evaluation;
  auto rule = eval.Evaluate(*firewall::NewTarget(kPackageType, "acme", "fresh", "2.0.0", "reg", {}));
  // The default period is passed as 0, so the quarantine can only come from the rule itself.
  EXPECT_TRUE(model::IsQuarantined(rule.get(), t->Time, 0, kNow)) << "the engine refuses it as quarantined";

  // Without a resolver nothing is asked and nothing logged.
  Gallery bare;
  // The track is fully quarantined here too, so the callback does run; the log line is missing
  // because there is no resolver to fail.
  bare.query(queryOf({extension("fresh", {version("2.0.0", ago(1))})}, 1));
  EXPECT_FALSE(logged(bare.t, "vscode: version lookup failed, leaving version quarantined"));
}

}  // namespace
}  // namespace harbell::sentrel::vscode

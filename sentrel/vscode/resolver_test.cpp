/*
 * Runs the resolver against a gallery on loopback, so requests, headers and time-outs are real,
 * while cache age and the breaker's cool-down follow a clock that moves only when a test sets it.
 * Fixture ties the gallery, that clock, a capturing log and the resolver together. The number of
 * requests the gallery has seen tells a fetch from an answer out of the cache or a refusal by the
 * breaker. The last test puts the real handler on top and follows a quarantined version to its
 * substitute.
 */
#include "sentrel/vscode/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/vscode/vscode_test_util.h"

namespace harbell::sentrel::vscode {
namespace {

using namespace std::chrono_literals;

// An extension gallery on loopback: answers every extension query with one
// version named after the extension its filter asks for, unless a test sets
// another answer.
struct FakeGallery : ecosystem::testing::TableServer {
  static constexpr std::string_view kQuery = "/gallery/_apis/public/gallery/extensionquery";

  FakeGallery() { answer(); }
  std::string base() const { return url("/gallery"); }
  // An empty body answers with the version named after the extension asked.
  void answer(int status = 200, std::string body = "", std::chrono::milliseconds delay = {}) {
    Answer a{.status = status, .body = std::move(body), .delay = delay};
    if (a.body.empty()) a.bodyFor = answerFor;
    TableServer::answer(std::string(kQuery), std::move(a));
  }
  // Cuts out the text between the marker and the next quote and returns it as the version, so a
  // query for "Acme.Tool" is answered with version "Acme.Tool" and a test can see what was asked.
  // A query without the marker gives "?".
  static std::string answerFor(std::string_view query) {
    const std::string_view marker = R"("value":")";
    auto at = query.find(marker);
    std::string id = at == std::string::npos
                         ? "?"
                         : std::string(query.substr(at + marker.size(), query.find('"', at + marker.size()) - at - marker.size()));
    return R"({"results":[{"extensions":[{"extensionName":"x","versions":[{"version":")" + id +
           R"(","lastUpdated":"2026-01-02T03:04:05Z"}]}]}]})";
  }
};

// Time stands still at start plus offset seconds. The offset is atomic because the resolver may
// read the clock from several threads.
struct Clock {
  std::atomic<int64_t> offset{0};
  TimePoint start = std::chrono::system_clock::now();
  TimePoint now() const { return start + std::chrono::seconds(offset.load()); }
};

// The resolver is declared last and so released first, while the clock its callback reads still
// exists. That callback captures this, so a Fixture must stay where it was built.
struct Fixture {
  FakeGallery gallery;
  Clock clock;
  std::shared_ptr<log::CaptureHandler> logs = std::make_shared<log::CaptureHandler>(log::Level::kDebug);
  std::shared_ptr<VersionResolver> resolver;

  explicit Fixture(ResolverLimits limits = {}) {
    ResolverOptions o;
    o.now = [this] { return clock.now(); };
    o.limits = limits;
    log::Logger lg(logs);
    resolver = NewVersionResolver(&lg, o);
  }
  std::optional<std::vector<Version>> ask(const std::string& name = "tool") {
    return resolver->Versions(gallery.base(), "acme", name);
  }
};

TEST(VscodeResolver, AsksTheGalleryQueryForEveryVersion) {
  Fixture f;
  // The trailing slash must not show up doubled in the path checked below, and the mixed case must
  // reach the gallery unchanged, although the cache key is in lower case.
  auto got = f.resolver->Versions(f.gallery.base() + "/", "Acme", "Tool");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].version, "Acme.Tool");
  ASSERT_EQ(f.gallery.count(), 1u);
  const auto a = f.gallery.requests()[0];
  EXPECT_EQ(a.method, "POST");
  EXPECT_EQ(a.path, "/gallery/_apis/public/gallery/extensionquery");
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(a.headers.get("Accept"), "application/json;api-version=3.0-preview.1");
  EXPECT_FALSE(a.headers.has("Authorization"));
  EXPECT_EQ(a.body,
            R"({"filters":[{"criteria":[{"filterType":7,"value":"Acme.Tool"}],"pageNumber":1,"pageSize":1}],"flags":439})");

  // With any one part empty, Versions returns before the cache and the network, so the count stays
  // at one.
  for (auto [base, publisher, name] : {std::tuple{std::string(), "acme", "tool"}, std::tuple{f.gallery.base(), "", "tool"},
                                       std::tuple{f.gallery.base(), "acme", ""}}) {
    EXPECT_FALSE(f.resolver->Versions(base, publisher, name));
  }
  EXPECT_EQ(f.gallery.count(), 1u);
}

TEST(VscodeResolver, AnswersAreKeptFiveMinutes) {
  Fixture f;
  ASSERT_TRUE(f.ask());
  // 240 seconds is under the 300 second limit, so the second ask is a cache hit.
  f.clock.offset = 4 * 60;
  ASSERT_TRUE(f.ask());
  EXPECT_EQ(f.gallery.count(), 1u);
  f.clock.offset = 4 * 60 + 60;  // exactly five minutes: stale
  ASSERT_TRUE(f.ask());
  EXPECT_EQ(f.gallery.count(), 2u);
  // Case does not make another key.
  ASSERT_TRUE(f.resolver->Versions(f.gallery.base(), "ACME", "TOOL"));
  // The refetched entry has age zero at this clock reading, so only a different key could have
  // caused a third request.
  EXPECT_EQ(f.gallery.count(), 2u);
}

TEST(VscodeResolver, ConcurrentAsksShareOneFetch) {
  Fixture f;
  // The delay keeps the first fetch open while the other threads arrive and join it. A thread that
  // starts late finds the answer in the cache, so the count is one either way.
  f.gallery.answer(200, "", 300ms);
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (f.ask()) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 4);
  EXPECT_EQ(f.gallery.count(), 1u);
}

TEST(VscodeResolver, FailuresAreNotKept) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    // Matched as a part of the logged error; an empty one matches any text, which leaves the
    // decoder's wording for the non-JSON case open.
    std::string err;
  } cases[] = {
      {"bad status", 503, "", "upstream returned 503"},
      {"not found", 404, "", "upstream returned 404"},
      {"not JSON", 200, "<html>", ""},
      {"no result", 200, R"({"results":[]})", "no extension in upstream response"},
      {"no extension", 200, R"({"results":[{"extensions":[]}]})", "no extension in upstream response"},
  };
  for (const auto& c : cases) {
    // A fresh resolver for each case keeps the failures at two, below the default breaker
    // threshold of five, so the second ask still reaches the gallery.
    Fixture f;
    f.gallery.answer(c.status, c.body);
    EXPECT_FALSE(f.ask()) << c.name;
    EXPECT_FALSE(f.ask()) << c.name;
    EXPECT_EQ(f.gallery.count(), 2u) << c.name << ": a failure is asked again";
    bool found = false;
    for (const auto& e : f.logs->entries()) {
      if (e.message == "vscode: upstream version lookup failed") {
        found = true;
        EXPECT_NE(e.attr("err").find(c.err), std::string::npos) << c.name << ": " << e.attr("err");
        EXPECT_EQ(e.attr("publisher"), "acme");
      }
    }
    // Without this the loop above would pass even if nothing had been logged.
    EXPECT_TRUE(found) << c.name;
  }
}

TEST(VscodeResolver, AnswersAndWaitsAreBounded) {
  {
    ResolverLimits l;
    l.maxBody = 1024;
    Fixture f(l);
    // The version alone is 4096 characters, four times the 1024 byte limit.
    f.gallery.answer(200, R"({"results":[{"extensions":[{"versions":[{"version":")" + std::string(4096, 'x') + R"("}]}]}]})");
    EXPECT_FALSE(f.ask()) << "an answer above the limit is refused";
  }
  {
    ResolverLimits l;
    l.timeout = 200ms;
    Fixture f(l);
    f.gallery.answer(200, "", 1500ms);
    // Real time, not the fixture's clock: the request should end near 200 ms, and a resolver that
    // waited for the whole 1500 ms answer would miss the 1200 ms bound.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(f.ask());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  }
}

TEST(VscodeResolver, RepeatedFailuresOpenTheBreaker) {
  ResolverLimits l;
  l.breakerThreshold = 2;
  l.cooldown = 30s;
  Fixture f(l);
  f.gallery.answer(500);
  EXPECT_FALSE(f.ask("a"));
  EXPECT_FALSE(f.ask("b"));
  // Two failures reach the threshold, so this ask is refused without a request. The names differ
  // to show that the breaker is shared by all extensions, not kept per key.
  EXPECT_FALSE(f.ask("c"));
  EXPECT_EQ(f.gallery.count(), 2u) << "open: the gallery is left alone";
  f.gallery.answer(200);
  f.clock.offset = 31;
  EXPECT_TRUE(f.ask("d")) << "after the cool-down one fetch decides";
  // The clock has not moved since "d", which restarted the cool-down when it was let through; "e"
  // passes only because the success of "d" reset the failure count.
  EXPECT_TRUE(f.ask("e"));
  EXPECT_EQ(f.gallery.count(), 4u);
}

TEST(VscodeResolver, TheCacheHoldsAtMostItsLimit) {
  ResolverLimits l;
  l.maxEntries = 3;
  Fixture f(l);
  for (std::string n : {"a", "b", "c", "d"}) ASSERT_TRUE(f.ask(n));
  EXPECT_EQ(f.gallery.count(), 4u);
  // One of the first three went; the newest stays.
  size_t before = f.gallery.count();
  // Storing "d" pushed out "a", which had the smallest sequence number, and left "b", "c" and "d".
  ASSERT_TRUE(f.ask("d"));
  EXPECT_EQ(f.gallery.count(), before);
  // Fetching "a" evicts "b", fetching "b" evicts "c", and fetching "c" evicts "d", so these asks
  // cost three fetches; the check below asks for at least one.
  for (std::string n : {"a", "b", "c"}) ASSERT_TRUE(f.ask(n));
  EXPECT_GE(f.gallery.count(), before + 1);
}

// An answer of n versions, each carrying a long asset address, so that what
// it holds in memory is well over n kilobytes.
std::string bigAnswer(int n) {
  std::string versions;
  for (int i = 0; i < n; ++i) {
    if (i) versions += ",";
    // The 700 characters are far too long for a string's inline buffer, so heapBytes counts them
    // for each version.
    versions += R"({"version":"1.0.)" + std::to_string(i) + R"(","lastUpdated":"2026-01-02T03:04:05Z","assetUri":"https://cdn.example/)" +
                std::string(700, 'a') + R"("})";
  }
  return R"({"results":[{"extensions":[{"extensionName":"x","versions":[)" + versions + "]}]}]}";
}

TEST(VscodeResolver, TheCacheIsBoundedByBytes) {
  // In the first case "a" is evicted when "d" arrives, so "d", "c" and "b" are then hits and the
  // count stays at four; asking for "a" instead makes a fifth fetch. At 64 KiB nothing is kept, so
  // three asks mean three fetches.
  struct Case {
    std::string name;
    size_t maxBytes;
    std::vector<std::string> asks;
    size_t fetches;  // the gallery's count after all asks
  } cases[] = {
      // ~100 KiB each, three fit: the oldest goes, the newest stay.
      {"the oldest answer goes first", 350 << 10, {"a", "b", "c", "d", "d", "c", "b"}, 4},
      {"and is fetched again", 350 << 10, {"a", "b", "c", "d", "a"}, 5},
      {"an answer larger than the whole cache is not kept", 64 << 10, {"a", "a", "a"}, 3},
      {"the default keeps a few", ResolverLimits{}.maxBytes, {"a", "b", "a", "b"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolverLimits l;
    l.maxBytes = c.maxBytes;
    Fixture f(l);
    f.gallery.answer(200, bigAnswer(100));
    for (const auto& n : c.asks) {
      auto got = f.ask(n);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), 100u);  // answered whether kept or not
    }
    EXPECT_EQ(f.gallery.count(), c.fetches);
  }
}

// The handler with the real resolver: a fully quarantined latest answer is
// served the newest installable version the gallery lists, asked once, with
// nothing of the client's.
TEST(VscodeResolver, FeedsTheFallbackFromTheGallery) {
  Fixture f;
  // Only the gallery lists 1.9.5; the document given to the handler below has just 2.0.0, so the
  // substitute can come from nowhere but the look-up.
  f.gallery.answer(200, testing::queryOf({testing::extension("fresh", {testing::version("2.0.0", testing::ago(1)),
                                                         testing::version("1.9.5", testing::ago(30))})},
                           1));
  testing::Gallery g;
  g.h->SetResolver(f.resolver);
  // The gallery's base has to be found from this address, as the request path checked below shows.
  g.t.ctx.RemoteURL = f.gallery.base() + "/_apis/public/gallery/vscode/acme/fresh/latest";
  for (int i = 0; i < 2; ++i) {
    auto r = g.response("/_apis/public/gallery/vscode/acme/fresh/latest");
    std::string body = g.h->TransformManifest(
        Encode(testing::extension("Fresh", {testing::version("2.0.0", testing::ago(1))})), r, g.t.ctx);
    auto e = DecodeExtension(body);
    ASSERT_TRUE(e) << body;
    EXPECT_EQ(testing::versionsOf(*e), std::vector<std::string>{"1.9.5"});
  }
  ASSERT_EQ(f.gallery.count(), 1u) << "the second answer is served from the cache";
  EXPECT_EQ(f.gallery.requests()[0].path, "/gallery/_apis/public/gallery/extensionquery");
  EXPECT_NE(f.gallery.requests()[0].body.find(R"("value":"acme.fresh")"), std::string::npos);
  for (const auto& d : g.t.ctx.Evaluation.Decisions()) {
    if (d.Purl == "pkg:vscode-extension/acme/fresh@2.0.0") {
      EXPECT_EQ(d.Effect, "quarantined");
      EXPECT_EQ(d.SubstitutedWith, "pkg:vscode-extension/acme/fresh@1.9.5");
    }
  }
  // The loop above also passes when no decision names 2.0.0, so the effect is asked for directly
  // here.
  EXPECT_EQ(g.t.effectOf("pkg:vscode-extension/acme/fresh@2.0.0"), "quarantined");
}

}  // namespace
}  // namespace harbell::sentrel::vscode

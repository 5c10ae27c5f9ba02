/*
 * Runs the resolver against an HTTP server on loopback and checks what it fetches, how long it
 * keeps it and what it drops. The fixture supplies a clock that tests move by hand, a counter for
 * outcomes and a log capture; the server's request count shows whether a Prefetch went out or was
 * answered from memory. One test joins the resolver to the Terraform handler, and the last feeds
 * the document parser directly.
 */
#include "sentrel/terraform/resolver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/ecosystem/family.h"
#include "base/http/server.h"

namespace harbell::sentrel::terraform {
namespace {

using namespace std::chrono_literals;

// Stands in for the metrics counter and sums by the "outcome" attribute. The mutex is there
// because add may run on any thread that calls Prefetch.
struct CountingCounter : telemetry::Counter<int64_t> {
  std::mutex mu;
  std::map<std::string, int64_t> counts;  // by outcome
  bool enabled() const override { return true; }
  void add(int64_t v, telemetry::AttrView attrs) override {
    std::string outcome;
    size_t n = 0;
    for (const auto& kv : attrs) {
      ++n;
      if (kv.key == "outcome") outcome = std::string(kv.value.str());
    }
    std::lock_guard l(mu);
    // An add with anything but exactly one attribute lands under a key of its own, so a test that
    // reads "ok" or "error" would find the count short.
    counts[n == 1 ? outcome : "unexpected attributes"] += v;
  }
  int64_t get(const std::string& k) {
    std::lock_guard l(mu);
    // An outcome that was never counted reads as 0.
    return counts[k];
  }
};

// A registry API on loopback.
struct Registry : ecosystem::testing::TableServer {
  Registry() : TableServer("application/vnd.api+json") {}
};

// Builds a provider document from pairs of version and publish time. Both are pasted in unescaped,
// so they must not contain quotes or backslashes.
std::string providerDocument(const std::vector<std::pair<std::string, std::string>>& versions) {
  std::string included;
  for (const auto& [v, t] : versions) {
    if (!included.empty()) included += ",";
    included += R"({"type":"provider-versions","id":"1","attributes":{"version":")" + v +
                R"(","published-at":")" + t + R"("}})";
  }
  return R"({"data":{"type":"providers","attributes":{"namespace":"hashicorp"}},"included":[)" + included + "]}";
}

// The text must be a valid time; the result is dereferenced unchecked.
TimePoint at(const char* s) { return *ecosystem::ParseTime(s); }

// The resolvers that make() builds read the fixture's clock through a captured this, so they must
// not outlive the fixture.
struct Resolver : ::testing::Test {
  void SetUp() override {
    // A proxy set in the environment could otherwise take the requests meant for the loopback
    // server.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      unsetenv(v);
    counter = std::make_shared<CountingCounter>();
    // The counter is put in while the metrics are still mutable; the member holds them as const.
    auto m = std::make_shared<firewall::Metrics>();
    m->TerraformPublishTimeRequestsTotal = counter;
    metrics = m;
    logs = std::make_shared<log::CaptureHandler>(log::Level::kDebug);
    logger = std::make_unique<log::Logger>(logs);
  }
  std::shared_ptr<PublishTimeResolver> make(std::string base, ResolverLimits limits = {}) {
    ResolverOptions o;
    o.now = [this] {
      // Prefetch may read the clock on several threads while a test advances it.
      std::lock_guard l(clockMu);
      return now;
    };
    o.limits = limits;
    return NewPublishTimeResolver(std::move(base), logger.get(), metrics, o);
  }
  void advance(std::chrono::system_clock::duration d) {
    std::lock_guard l(clockMu);
    now += d;
  }
  // Looks through everything logged since the last SetUp, which installs a new capture.
  bool warned() const {
    return logs->has("terraform: publish-time fetch failed, quarantine fails open for this provider");
  }
  std::shared_ptr<CountingCounter> counter;
  std::shared_ptr<const firewall::Metrics> metrics;
  std::shared_ptr<log::CaptureHandler> logs;
  std::unique_ptr<log::Logger> logger;
  std::mutex clockMu;
  TimePoint now = std::chrono::system_clock::now();
};

// The last case also pins the form of Host(): lower case and without the port.
TEST_F(Resolver, BuildsOnlyForAnHTTPURLWithAHost) {
  EXPECT_EQ(make(""), nullptr);
  EXPECT_EQ(make("not a url"), nullptr);
  EXPECT_EQ(make("ftp://registry.example"), nullptr);
  EXPECT_EQ(make("https://"), nullptr);
  auto r = make("https://Registry.Example:8443/");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Host(), "registry.example");
}

// Of the eight elements two versions survive. "9.9.9" has the wrong type, "2.0.0" an unreadable
// time, and one version is empty; the bare 7 and the element without attributes are skipped too.
TEST_F(Resolver, ReadsPublishTimesOfProviderVersions) {
  Registry reg;
  std::string doc = R"({"included":[)"
                    R"({"type":"provider-versions","attributes":{"version":"1.0.0","published-at":"2024-01-02T03:04:05Z"}},)"
                    R"({"type":"providers","attributes":{"version":"9.9.9","published-at":"2024-01-01T00:00:00Z"}},)"
                    R"({"type":"provider-versions","attributes":{"version":"2.0.0","published-at":"yesterday"}},)"
                    R"({"type":"provider-versions","attributes":{"version":"","published-at":"2024-01-01T00:00:00Z"}},)"
                    R"({"type":"provider-versions","attributes":{"version":"3.0.0","published-at":"2024-03-01T00:00:00Z"}},)"
                    R"({"type":"provider-versions","attributes":{"version":"3.0.0","published-at":"2024-03-02T00:00:00+01:00"}},)"
                    R"(7,{"type":"provider-versions"}]})";
  reg.answer("/v2/providers/hashicorp/aws", {200, doc});
  // Both trailing slashes must go, or the request target checked below would start with more than
  // one.
  auto r = make(reg.url() + "//");
  r->Prefetch("hashicorp", "aws");
  EXPECT_EQ(r->PublishTime("hashicorp", "aws", "1.0.0"), at("2024-01-02T03:04:05Z"));
  // "3.0.0" is listed twice and the second element wins: midnight at +01:00 is 23:00 UTC on the
  // day before.
  EXPECT_EQ(r->PublishTime("hashicorp", "aws", "3.0.0"), at("2024-03-01T23:00:00Z"));
  EXPECT_FALSE(r->PublishTime("hashicorp", "aws", "2.0.0"));
  EXPECT_FALSE(r->PublishTime("hashicorp", "aws", "9.9.9"));
  EXPECT_FALSE(r->PublishTime("hashicorp", "other", "1.0.0"));
  auto asked = reg.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/v2/providers/hashicorp/aws?include=provider-versions");
  for (const auto& f : asked[0].headers.fields()) {
    EXPECT_FALSE(http::iequals(f.name, "Authorization") || http::iequals(f.name, "Cookie")) << f.name;
  }
  EXPECT_EQ(counter->get("ok"), 1);
  EXPECT_FALSE(warned());
}

// The entry is 90 seconds old at the second Prefetch, inside the 120 seconds a success lasts, and
// 121 at the third.
TEST_F(Resolver, RefetchesOnlyWhenStale) {
  Registry reg;
  reg.answer("/v2/providers/hashicorp/aws", {200, providerDocument({{"1.0.0", "2024-01-02T03:04:05Z"}})});
  auto r = make(reg.url());
  r->Prefetch("hashicorp", "aws");
  advance(90s);
  r->Prefetch("hashicorp", "aws");
  EXPECT_EQ(reg.count(), 1u);
  advance(31s);  // 2 minutes and 1 second after the fetch
  r->Prefetch("hashicorp", "aws");
  EXPECT_EQ(reg.count(), 2u);
}

// The failure comes at 121 seconds and restarts the entry's age. 20 seconds later the registry is
// left alone; at 31 seconds, past the 30 a failure lasts, it is asked again.
TEST_F(Resolver, RemembersFailuresBrieflyAndKeepsEarlierTimes) {
  Registry reg;
  reg.answer("/v2/providers/hashicorp/aws", {200, providerDocument({{"1.0.0", "2024-01-02T03:04:05Z"}})});
  auto r = make(reg.url());
  r->Prefetch("hashicorp", "aws");
  reg.answer("/v2/providers/hashicorp/aws", {500, "down"});
  advance(121s);
  r->Prefetch("hashicorp", "aws");
  EXPECT_EQ(reg.count(), 2u);
  EXPECT_TRUE(warned());
  EXPECT_EQ(counter->get("error"), 1);
  bool named = false;
  for (const auto& e : logs->entries())
    named |= e.attr("err") == "publish-time API returned 500 for hashicorp/aws" && e.attr("provider") == "hashicorp/aws";
  EXPECT_TRUE(named);
  // The last success still answers.
  EXPECT_EQ(r->PublishTime("hashicorp", "aws", "1.0.0"), at("2024-01-02T03:04:05Z"));
  advance(20s);
  r->Prefetch("hashicorp", "aws");
  EXPECT_EQ(reg.count(), 2u);
  advance(11s);
  r->Prefetch("hashicorp", "aws");
  EXPECT_EQ(reg.count(), 3u);
  // The second failure in a row doesn't remove the times either.
  EXPECT_EQ(r->PublishTime("hashicorp", "aws", "1.0.0"), at("2024-01-02T03:04:05Z"));
}

TEST_F(Resolver, FailuresOfEveryKindFailOpen) {
  struct Case {
    std::string name;
    Registry::Answer answer;
    ResolverLimits limits;
  };
  ResolverLimits small;
  // The document with two versions is well over 64 bytes, so the body limit rejects it.
  small.maxBody = 64;
  ResolverLimits quick;
  // The matching case delays its answer by 800 ms, four times this limit.
  quick.timeout = 200ms;
  const std::vector<Case> cases = {
      {"status", {503, "busy"}, {}},
      {"not JSON", {200, "<html>"}, {}},
      {"not an object", {200, "[1,2]"}, {}},
      {"too large", {200, providerDocument({{"1.0.0", "2024-01-02T03:04:05Z"}, {"1.1.0", "2024-01-02T03:04:05Z"}})},
       small},
      {"too slow", {200, providerDocument({{"1.0.0", "2024-01-02T03:04:05Z"}}), 800ms}, quick},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called again by hand so that each case starts with an empty log and a counter at zero; the
    // count of 1 below relies on it.
    SetUp();
    Registry reg;
    reg.answer("/v2/providers/hashicorp/aws", c.answer);
    auto r = make(reg.url(), c.limits);
    const auto start = std::chrono::steady_clock::now();
    r->Prefetch("hashicorp", "aws");
    // Less than the slow answer's 800 ms, so passing means the timeout cut the request short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
    EXPECT_FALSE(r->PublishTime("hashicorp", "aws", "1.0.0"));
    EXPECT_TRUE(warned());
    EXPECT_EQ(counter->get("error"), 1);
  }
}

// The server has no answer for this path, and fetch takes a 404 as an empty table.
TEST_F(Resolver, UnknownProviderIsASuccessWithoutVersions) {
  Registry reg;
  auto r = make(reg.url());
  r->Prefetch("nobody", "nothing");
  EXPECT_FALSE(r->PublishTime("nobody", "nothing", "1.0.0"));
  EXPECT_FALSE(warned());
  EXPECT_EQ(counter->get("ok"), 1);
  // 100 seconds is past the failure period but inside the success period, so a count that stays at
  // 1 shows which of the two applies.
  advance(100s);
  r->Prefetch("nobody", "nothing");
  EXPECT_EQ(reg.count(), 1u);
}

TEST_F(Resolver, ConcurrentPrefetchesShareOneFetch) {
  Registry reg;
  // The delay keeps the first fetch in flight long enough for the other threads to arrive and join
  // it.
  reg.answer("/v2/providers/hashicorp/aws", {200, providerDocument({{"1.0.0", "2024-01-02T03:04:05Z"}}), 300ms});
  auto r = make(reg.url());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] {
    r->Prefetch("hashicorp", "aws");
    // Every caller returns only once the entry is there.
    EXPECT_TRUE(r->PublishTime("hashicorp", "aws", "1.0.0"));
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(reg.count(), 1u);
}

// The fetches of a, b and c are one second apart. Renewing a at second 123 makes it the youngest,
// which leaves b as the oldest when d needs a place among the three.
TEST_F(Resolver, EvictsTheProviderFetchedLongestAgo) {
  Registry reg;
  for (const char* name : {"a", "b", "c", "d"})
    reg.answer(std::string("/v2/providers/ns/") + name, {200, providerDocument({{"1.0.0", "2024-01-02T03:04:05Z"}})});
  ResolverLimits limits;
  limits.maxEntries = 3;
  auto r = make(reg.url(), limits);
  for (const char* name : {"a", "b", "c"}) {
    r->Prefetch("ns", name);
    advance(1s);
  }
  // Refreshing a stored provider evicts nothing.
  advance(120s);
  r->Prefetch("ns", "a");
  for (const char* name : {"a", "b", "c"}) EXPECT_TRUE(r->PublishTime("ns", name, "1.0.0")) << name;
  // A new one evicts the oldest fetch, b.
  r->Prefetch("ns", "d");
  EXPECT_TRUE(r->PublishTime("ns", "a", "1.0.0"));
  EXPECT_FALSE(r->PublishTime("ns", "b", "1.0.0"));
  EXPECT_TRUE(r->PublishTime("ns", "c", "1.0.0"));
  EXPECT_TRUE(r->PublishTime("ns", "d", "1.0.0"));
}

// The 350 KiB case has room for two entries of roughly 144,000 bytes each but not for three, so
// storing c drops a. At 64 KiB not even one fits, and store keeps nothing.
TEST_F(Resolver, BoundsWhatItKeepsByBytes) {
  // 2,000 versions: about 140 KB in memory.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 2000; ++i) many.push_back({"1.0." + std::to_string(i), "2024-01-02T03:04:05Z"});
  Registry reg;
  for (const char* name : {"a", "b", "c"}) reg.answer(std::string("/v2/providers/ns/") + name, {200, providerDocument(many)});
  struct Case {
    std::string name;
    size_t maxBytes;
    std::vector<bool> kept;  // a, b, c after fetching them in order
  } cases[] = {
      {"two fit: the oldest fetch goes", 350 << 10, {false, true, true}},
      {"none fits", 64 << 10, {false, false, false}},
      {"all fit", ResolverLimits{}.maxBytes, {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolverLimits limits;
    limits.maxBytes = c.maxBytes;
    auto r = make(reg.url(), limits);
    for (const char* name : {"a", "b", "c"}) {
      r->Prefetch("ns", name);
      // Gives each entry its own fetch time, so which one is oldest is not left to a tie.
      advance(1s);
    }
    for (size_t i = 0; i < 3; ++i) {
      // Index 0, 1 and 2 become "a", "b" and "c", in the order of the kept flags.
      std::string name(1, static_cast<char>('a' + i));
      EXPECT_EQ(r->PublishTime("ns", name, "1.0.1999").has_value(), c.kept[i]) << name;
    }
  }
}

// The slash inside a name must become %2F, or the name would turn into two path segments.
TEST_F(Resolver, EscapesPathSegments) {
  Registry reg;
  auto r = make(reg.url());
  r->Prefetch("a b", "c/d");
  auto asked = reg.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/v2/providers/a%20b/c%2Fd?include=provider-versions");
}

// The handler with this resolver: young versions leave listings and mirror
// indexes of the resolver's host, and a registry that fails lets them stay.
TEST_F(Resolver, QuarantinesThroughTheHandler) {
  Registry reg;
  // A publish time n days before now, in text form.
  const auto day = [](int n) {
    return firewall::formatDecisionTime(std::chrono::system_clock::now() - std::chrono::hours(24 * n));
  };
  reg.answer("/v2/providers/hashicorp/aws",
             {200, providerDocument({{"1.0.0", day(30)}, {"1.1.0", day(1)}, {"1.2.0", day(2)}})});
  auto handler = Transformer();
  // Built without options, so the resolver runs on the system clock, the same one the publish
  // times above are counted from.
  handler->SetResolver(NewPublishTimeResolver(reg.url(), logger.get(), metrics));
  ASSERT_NE(handler->resolver(), nullptr);
  EXPECT_EQ(handler->resolver()->Host(), "127.0.0.1");
  firewall::testing::PolicyOptions o;
  // With seven days, 1.0.0 at 30 days is old enough, while 1.1.0 at one day and 1.2.0 at two are
  // held back. 2.0.0 has no known publish time and stays listed.
  o.quarantineDays = 7;
  ecosystem::testing::Context c({"id: rs\nrules: []\n"}, o, "terraform");
  auto response = ecosystem::testing::responseFor("/v1/providers/hashicorp/aws/versions");
  std::string out = handler->TransformManifest(
      R"({"versions":[{"version":"1.0.0"},{"version":"1.1.0"},{"version":"1.2.0"},{"version":"2.0.0"}]})", response,
      c.ctx);
  EXPECT_NE(out.find(R"("versions":[{"version":"1.0.0"},{"version":"2.0.0"}])"), std::string::npos) << out;
  EXPECT_NE(out.find("Sentrel: versions 1.1.0 until "), std::string::npos) << out;
  EXPECT_NE(out.find(" of hashicorp/aws in quarantine"), std::string::npos) << out;

  // The mirror index of the resolver's host, from the same cache entry.
  auto mirror = ecosystem::testing::responseFor("/127.0.0.1/hashicorp/aws/index.json");
  out = handler->TransformManifest(R"({"versions":{"1.0.0":{},"1.1.0":{}}})", mirror, c.ctx);
  EXPECT_EQ(out, R"({"versions":{"1.0.0":{}}})");
  // Listing and mirror index together cost one request, as the second rewrite finds the entry
  // still fresh.
  EXPECT_EQ(reg.count(), 1u);

  // A provider the registry cannot answer for fails open.
  reg.answer("/v2/providers/hashicorp/gcp", {500, ""});
  auto failing = ecosystem::testing::responseFor("/v1/providers/hashicorp/gcp/versions");
  const std::string listing = R"({"versions":[{"version":"1.0.0"}]})";
  // The listing must come back unchanged, byte for byte.
  EXPECT_EQ(handler->TransformManifest(listing, failing, c.ctx), listing);
  EXPECT_TRUE(warned());
}

// A list and a truncated object are errors. An object whose "included" isn't a list is a valid
// document without versions.
TEST(ProviderVersions, RefusesWhatIsNotAnObject) {
  EXPECT_FALSE(parseProviderVersions("[]"));
  EXPECT_FALSE(parseProviderVersions("{"));
  auto empty = parseProviderVersions(R"({"included":"x"})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace harbell::sentrel::terraform

#include "sentrel/nuget/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "sentrel/compresscodec/compresscodec.h"
#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/ecosystem/family.h"
#include "base/http/server.h"

namespace harbell::sentrel::nuget {
namespace {

using namespace std::chrono_literals;

// A registration service on loopback.
using Registration = ecosystem::testing::TableServer;

// An answer sent gzip-compressed, as registration services may send them.
Registration::Answer gzipped(int status, const std::string& body) {
  return {status, *compresscodec::CompressAll(compresscodec::Gzip(), body), {}, {{"Content-Encoding", "gzip"}}};
}

struct Clock {
  std::atomic<int64_t> offsetSeconds{0};
  TimePoint start = std::chrono::system_clock::now();
  TimePoint now() const { return start + std::chrono::seconds(offsetSeconds.load()); }
  void advance(std::chrono::seconds d) { offsetSeconds += d.count(); }
};

std::string leaf(const std::string& version, const std::string& published) {
  return R"({"catalogEntry":{"version":")" + version + R"(","published":")" + published + R"("}})";
}

std::string pageWith(const std::vector<std::string>& leaves) {
  std::string out = R"({"items":[)";
  for (size_t i = 0; i < leaves.size(); ++i) out += (i ? "," : "") + leaves[i];
  return out + "]}";
}

std::string referenced(const std::string& url, const std::string& lower, const std::string& upper) {
  return R"({"@id":")" + url + R"(","lower":")" + lower + R"(","upper":")" + upper + R"("})";
}

struct Fixture {
  Registration reg;
  Clock clock;
  std::shared_ptr<log::CaptureHandler> logs = std::make_shared<log::CaptureHandler>(log::Level::kDebug);
  std::shared_ptr<PublishTimeResolver> resolver;
  explicit Fixture(ResolverLimits limits = {}, std::string base = "") {
    log::Logger logger(logs);
    ResolverOptions o;
    o.now = [this] { return clock.now(); };
    o.limits = limits;
    resolver = NewPublishTimeResolver(base.empty() ? reg.url("/reg/") : base, &logger, o);
    EXPECT_TRUE(resolver);
  }
  size_t warnings(std::string_view message) {
    size_t n = 0;
    for (const auto& e : logs->entries()) n += e.message == message && e.level == log::Level::kWarn;
    return n;
  }
};

TEST(NugetResolverSetup, NeedsAURLWithAHost) {
  struct Case {
    std::string base;
    bool built;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", false,
       "nuget.registration_url is empty, so NuGet versions without a published date are withheld while a quarantine "
       "window applies"},
      {"registration", false,
       "nuget.registration_url is not a URL, so NuGet versions without a published date are withheld while a "
       "quarantine window applies"},
      {"https://user:secret@reg.example/v3/registration5-gz-semver2/", true, ""},
  };
  for (const auto& c : cases) {
    auto logs = std::make_shared<log::CaptureHandler>(log::Level::kDebug);
    log::Logger logger(logs);
    EXPECT_EQ(NewPublishTimeResolver(c.base, &logger) != nullptr, c.built) << c.base;
    if (!c.message.empty()) {
      EXPECT_TRUE(logs->has(c.message)) << c.base;
    }
  }
  EXPECT_TRUE(NewPublishTimeResolver("http://reg.example", nullptr));
}

TEST(NugetResolverVersions, Normalises) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.0", "1.0.0"},           {"01.002.0003.0", "1.2.3"}, {"1.2.3.4", "1.2.3.4"},
      {"1.0.0-Beta+abc", "1.0.0-beta"}, {" 2 ", "2.0.0"},     {"1.0.x", "1.0.x"},
      {"1..2", "1..2"},           {"1.2.3.4.5", "1.2.3.4.5"}, {"1.0.0-RC1", "1.0.0-rc1"},
      {"99999999999999999999.0", "99999999999999999999.0"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeVersion(in), want) << in;
}

TEST(NugetResolver, InlinedIndexIsCachedAndRefreshed) {
  Fixture f;
  f.reg.answer("/reg/foo.bar/index.json",
               gzipped(200, R"({"items":[)" +
                                pageWith({leaf("1.0", "2020-01-02T03:04:05Z"), leaf("1.1.0", "1900-01-01T00:00:00Z"),
                                          leaf("1.2.0", "yesterday"), leaf("1.0.0.0-RC1", "2021-05-05T00:00:00+02:00")}) +
                                "]}"));
  f.resolver->Prefetch("Foo.Bar", {"1.0.0", "1.1.0", "1.2.0"});
  EXPECT_EQ(f.reg.paths(), std::vector<std::string>{"/reg/foo.bar/index.json"});
  auto t = f.resolver->PublishTime("FOO.BAR", "1.0.0.0");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, ecosystem::ParseTime("2020-01-02T03:04:05Z"));
  EXPECT_TRUE(f.resolver->PublishTime("foo.bar", "1.0.0-rc1"));
  EXPECT_FALSE(f.resolver->PublishTime("foo.bar", "1.1.0"));
  EXPECT_FALSE(f.resolver->PublishTime("foo.bar", "1.2.0"));
  EXPECT_FALSE(f.resolver->PublishTime("other", "1.0.0"));

  // Fresh for two minutes, whatever is still undated.
  f.clock.advance(119s);
  f.resolver->Prefetch("foo.bar", {"1.1.0"});
  EXPECT_EQ(f.reg.paths().size(), 1u);
  f.clock.advance(1s);
  f.resolver->Prefetch("foo.bar", {"1.1.0"});
  EXPECT_EQ(f.reg.paths().size(), 2u);

  // Nothing of a client goes with the look-ups.
  for (const auto& asked : f.reg.requests()) {
    EXPECT_FALSE(asked.headers.has("Authorization"));
    EXPECT_FALSE(asked.headers.has("Cookie"));
    EXPECT_EQ(asked.headers.get("Accept"), "application/json");
  }
}

TEST(NugetResolver, EscapesTheIDAsOneSegment) {
  Fixture f;
  f.resolver->Prefetch("A/B C", {"1.0.0"});
  f.resolver->Prefetch("..", {"1.0.0"});
  f.resolver->Prefetch(".", {"1.0.0"});
  EXPECT_EQ(f.reg.paths(), std::vector<std::string>{"/reg/a%2Fb%20c/index.json"});
}

TEST(NugetResolver, RemembersFailuresForThirtySeconds) {
  Fixture f;
  const std::string message =
      "no publish times from nuget.registration_url for a NuGet package, so its undated versions are withheld while a quarantine window applies";
  f.resolver->Prefetch("missing", {"1.0.0"});
  f.resolver->Prefetch("missing", {"1.0.0"});
  f.clock.advance(29s);
  f.resolver->Prefetch("missing", {"1.0.0"});
  EXPECT_EQ(f.reg.paths().size(), 1u);
  EXPECT_EQ(f.warnings(message), 1u);
  EXPECT_FALSE(f.resolver->PublishTime("missing", "1.0.0"));
  f.clock.advance(1s);
  f.resolver->Prefetch("missing", {"1.0.0"});
  EXPECT_EQ(f.reg.paths().size(), 2u);

  // A page that cannot be decoded is a failed page, tried again later.
  f.reg.answer("/reg/p/index.json", {200, R"({"items":[)" + referenced(f.reg.url("/p1.json"), "1.0.0", "2.0.0") + "]}"});
  f.reg.answer("/p1.json", {200, R"({"items":[{"catalogEntry":"https://x/leaf.json"}]})"});
  f.resolver->Prefetch("p", {"1.5.0"});
  f.resolver->Prefetch("p", {"1.5.0"});
  EXPECT_EQ(f.warnings("no publish times from a nuget.registration_url page, so its undated versions are withheld while a quarantine window applies"),
            1u);
  f.reg.answer("/p1.json", {200, pageWith({leaf("1.5.0", "2022-02-02T00:00:00Z")})});
  f.clock.advance(30s);
  f.resolver->Prefetch("p", {"1.5.0"});
  EXPECT_TRUE(f.resolver->PublishTime("p", "1.5")) << ::testing::PrintToString(f.reg.paths());
}

TEST(NugetResolver, ReadsOnlyPagesCoveringUndatedVersions) {
  {
    Fixture f;
    f.reg.answer("/reg/two/index.json",
                 {200, R"({"items":[)" + referenced(f.reg.url("/p0.json"), "0.1.0", "0.9.0") + "," +
                           referenced(f.reg.url("/p1.json"), "1.0.0", "1.5.0") + "]}"});
    f.reg.answer("/p1.json", {200, pageWith({leaf("1.2.0", "2022-02-02T00:00:00Z")})});
    f.resolver->Prefetch("two", {"1.2.0"});
    EXPECT_EQ(f.reg.paths(), (std::vector<std::string>{"/reg/two/index.json", "/p1.json"}));

    // A page on another origin (the same server under another name) is
    // never asked.
    std::string elsewhere = f.reg.url("/p3.json");
    elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
    f.reg.answer("/reg/far/index.json", {200, R"({"items":[)" + referenced(elsewhere, "1.0.0", "2.0.0") + "]}"});
    f.resolver->Prefetch("far", {"1.2.0"});
    EXPECT_EQ(f.reg.paths().back(), "/reg/far/index.json");
    EXPECT_EQ(f.reg.paths().size(), 3u);
    EXPECT_TRUE(f.resolver->PublishTime("two", "1.2.0"));
    // Read pages are not read again.
    f.resolver->Prefetch("two", {"1.2.0", "1.3.0"});
    EXPECT_EQ(f.reg.paths().size(), 3u);
  }
  {
    Fixture f;
    std::string items;
    std::vector<std::string> versions;
    for (int i = 0; i < 12; ++i) {
      const std::string v = std::to_string(i) + ".0.0";
      items += (i ? "," : "") + referenced(f.reg.url("/page" + std::to_string(i) + ".json"), v, v);
      versions.push_back(v);
    }
    f.reg.answer("/reg/many/index.json", {200, R"({"items":[)" + items + "]}"});
    f.resolver->Prefetch("many", versions);
    std::vector<std::string> want{"/reg/many/index.json"};
    for (int i = 11; i >= 4; --i) want.push_back("/page" + std::to_string(i) + ".json");
    EXPECT_EQ(f.reg.paths(), want);
  }
}

TEST(NugetResolver, EvictsTheOldestID) {
  ResolverLimits limits;
  limits.maxIDs = 2;
  Fixture f(limits);
  for (const std::string id : {"a", "b", "c"}) {
    f.reg.answer("/reg/" + id + "/index.json", {200, pageWith({}) /* no pages */});
  }
  f.reg.answer("/reg/a/index.json", {200, R"({"items":[)" + pageWith({leaf("1.0.0", "2020-01-01T00:00:00Z")}) + "]}"});
  f.reg.answer("/reg/b/index.json", {200, R"({"items":[)" + pageWith({leaf("1.0.0", "2020-01-01T00:00:00Z")}) + "]}"});
  f.resolver->Prefetch("a", {"1.0.0"});
  f.clock.advance(1s);
  f.resolver->Prefetch("b", {"1.0.0"});
  f.clock.advance(1s);
  f.resolver->Prefetch("c", {"1.0.0"});
  EXPECT_FALSE(f.resolver->PublishTime("a", "1.0.0"));
  EXPECT_TRUE(f.resolver->PublishTime("b", "1.0.0"));
}

TEST(NugetResolver, BoundsWhatItKeepsByBytes) {
  // n dated versions "major.0.i": about 72 bytes each in memory.
  auto dated = [](int major, int n) {
    std::vector<std::string> leaves;
    for (int i = 0; i < n; ++i) {
      leaves.push_back(leaf(std::to_string(major) + ".0." + std::to_string(i), "2020-01-01T00:00:00Z"));
    }
    return pageWith(leaves);
  };
  struct Case {
    std::string name;
    size_t maxBytes;
    bool pages;              // b's versions come from a referenced page, read after its index
    std::vector<bool> kept;  // a, b, c after prefetching them in order
  };
  const std::vector<Case> cases = {
      {"two fit: the oldest fetch goes", 350 << 10, false, {false, true, true}},
      {"none fits", 64 << 10, false, {false, false, false}},
      {"all fit", ResolverLimits{}.maxBytes, false, {true, true, true}},
      // b's index is small; the 2,000 times its page brings are counted
      // when they merge in, pushing out the older a.
      {"a merged page pushes out the oldest", 250 << 10, true, {false, true, true}},
      {"an entry grown past the bound by its page goes", 120 << 10, true, {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolverLimits limits;
    limits.maxBytes = c.maxBytes;
    Fixture f(limits);
    f.reg.answer("/reg/a/index.json", {200, R"({"items":[)" + dated(1, 2000) + "]}"});
    if (c.pages) {
      f.reg.answer("/reg/b/index.json", {200, R"({"items":[)" + referenced(f.reg.url("/b/page.json"), "2.0.0", "2.0.1999") + "]}"});
      f.reg.answer("/b/page.json", {200, dated(2, 2000)});
      f.reg.answer("/reg/c/index.json", {200, R"({"items":[)" + dated(3, 10) + "]}"});
    } else {
      f.reg.answer("/reg/b/index.json", {200, R"({"items":[)" + dated(2, 2000) + "]}"});
      f.reg.answer("/reg/c/index.json", {200, R"({"items":[)" + dated(3, 2000) + "]}"});
    }
    for (int i = 0; i < 3; ++i) {
      f.resolver->Prefetch(std::string(1, static_cast<char>('a' + i)), {std::to_string(i + 1) + ".0.5"});
      f.clock.advance(1s);
    }
    for (int i = 0; i < 3; ++i) {
      const std::string id(1, static_cast<char>('a' + i));
      EXPECT_EQ(f.resolver->PublishTime(id, std::to_string(i + 1) + ".0.5").has_value(), c.kept[i]) << id;
    }
  }
}

TEST(NugetResolver, JoinsConcurrentLookUps) {
  Fixture f;
  f.reg.answer("/reg/slow/index.json",
               {200, R"({"items":[)" + pageWith({leaf("1.0.0", "2020-01-01T00:00:00Z")}) + "]}", 300ms});
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { f.resolver->Prefetch("slow", {"1.0.0"}); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.reg.paths().size(), 1u);
  EXPECT_TRUE(f.resolver->PublishTime("slow", "1.0.0"));
}

TEST(NugetResolver, BoundedInTimeAndSize) {
  ResolverLimits limits;
  limits.timeout = 300ms;
  limits.maxBody = 1024;
  Fixture f(limits);
  f.reg.answer("/reg/hang/index.json", {200, "{}", 1000ms});
  f.reg.answer("/reg/big/index.json", {200, R"({"items":[],"pad":")" + std::string(4096, 'x') + "\"}"});
  f.reg.answer("/reg/bomb/index.json", gzipped(200, R"({"items":[],"pad":")" + std::string(1 << 18, 'x') + "\"}"));
  const auto start = std::chrono::steady_clock::now();
  f.resolver->Prefetch("hang", {"1.0.0"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  f.resolver->Prefetch("big", {"1.0.0"});
  f.resolver->Prefetch("bomb", {"1.0.0"});
  EXPECT_EQ(f.warnings("no publish times from nuget.registration_url for a NuGet package, so its undated versions are "
                       "withheld while a quarantine window applies"),
            3u);
}

TEST(NugetResolver, BreakerPausesAFailingService) {
  ResolverLimits limits;
  limits.breakerThreshold = 2;
  Fixture f(limits);
  // Packages it does not know are answers, not failures of the service.
  for (const std::string id : {"n1", "n2", "n3"}) f.resolver->Prefetch(id, {"1.0.0"});
  EXPECT_EQ(f.reg.paths().size(), 3u);
  f.reg.answer("/reg/x1/index.json", {500, "{}"});
  f.reg.answer("/reg/x2/index.json", {503, "{}"});
  f.resolver->Prefetch("x1", {"1.0.0"});
  f.resolver->Prefetch("x2", {"1.0.0"});
  f.resolver->Prefetch("x3", {"1.0.0"});  // open: nothing sent
  EXPECT_EQ(f.reg.paths().size(), 5u);
  f.reg.answer("/reg/x4/index.json", {200, R"({"items":[)" + pageWith({leaf("1.0.0", "2020-01-01T00:00:00Z")}) + "]}"});
  f.clock.advance(30s);
  f.resolver->Prefetch("x4", {"1.0.0"});  // the probe succeeds and closes it
  f.resolver->Prefetch("x5", {"1.0.0"});
  EXPECT_EQ(f.reg.paths(), (std::vector<std::string>{"/reg/n1/index.json", "/reg/n2/index.json", "/reg/n3/index.json",
                                                      "/reg/x1/index.json", "/reg/x2/index.json", "/reg/x4/index.json",
                                                      "/reg/x5/index.json"}));
  EXPECT_TRUE(f.resolver->PublishTime("x4", "1.0.0"));
}

}  // namespace
}  // namespace harbell::sentrel::nuget

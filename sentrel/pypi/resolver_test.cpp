/*
 * Runs the resolver against local HTTP servers and a clock moved by hand, and judges it by the
 * times it returns, the requests the servers saw, the outcome counter and the log. Most tests call
 * Prefetch and then PublishTime, with the clock advanced in between to cross the freshness and
 * failure limits. The last two go through PyPITransformer, covering the way from a page or a named
 * version to the registry's JSON address.
 */
#include "sentrel/pypi/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/pypi/names.h"
#include "sentrel/pypi/pypi_test_util.h"
#include "sentrel/trust/tuf.h"
#include "base/http/server.h"

namespace harbell::sentrel::pypi {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// Adds up the outcomes under "source/outcome", such as "registry/ok". The mutex is there because
// the resolver may report from several threads at once.
struct CountingCounter : telemetry::Counter<int64_t> {
  std::mutex mu;
  std::map<std::string, int64_t> counts;  // "source/outcome"
  bool enabled() const override { return true; }
  void add(int64_t v, telemetry::AttrView attrs) override {
    std::string source, outcome;
    for (const auto& kv : attrs) {
      if (kv.key == "source") source = std::string(kv.value.str());
      if (kv.key == "outcome") outcome = std::string(kv.value.str());
    }
    std::lock_guard l(mu);
    counts[source + "/" + outcome] += v;
  }
  int64_t get(const std::string& k) {
    std::lock_guard l(mu);
    // A key that was never counted is created as 0, so a test can expect 0 without a special case.
    return counts[k];
  }
};

// The registry's JSON API and the public one.
using API = ecosystem::testing::TableServer;

// Each release covers one case: 1.0.0 has two files with the earlier one listed second, 2.0 has
// only the zoneless field with a fraction, 3.0 has a text that is no time, and 4.0 has no files.
// Only 1.0.0 and 2.0 end up dated.
const std::string kReleases =
    R"({"info":{"name":"demo"},"releases":{"1.0.0":[{"upload_time_iso_8601":"2024-01-02T03:04:05.123456Z","upload_time":"2024-01-02T03:04:05"},{"upload_time_iso_8601":"2023-12-31T00:00:00Z"}],)"
    R"("2.0":[{"upload_time":"2024-02-03T04:05:06.5"}],"3.0":[{"upload_time":"yesterday"}],"4.0":[]}})";

// Gives each test its own counter, log and clock. The resolvers made here call back into the
// fixture for the time, so they must not outlive it.
struct Resolver : ::testing::Test {
  void SetUp() override {
    // A proxy set in the environment could catch the requests meant for the local servers and
    // spoil the counts.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
    counter = std::make_shared<CountingCounter>();
    auto m = std::make_shared<firewall::Metrics>();
    m->PyPIPublishTimeRequestsTotal = counter;
    metrics = m;
    logs = std::make_shared<log::CaptureHandler>(log::Level::kDebug);
    logger = std::make_unique<log::Logger>(logs);
  }
  PublishTimeResolverPtr make(std::string fallback, ResolverLimits limits = {}) {
    ResolverOptions o;
    // Locked because resolver threads read the time while the test may move it.
    o.now = [this] {
      std::lock_guard l(clockMu);
      return now;
    };
    o.limits = limits;
    // The transport stays null, so the requests go through the real HTTP client to the local
    // servers.
    return NewPublishTimeResolver(std::move(fallback), logger.get(), metrics, o);
  }
  void advance(Clock::duration d) {
    std::lock_guard l(clockMu);
    now += d;
  }
  // Compares whole messages over everything logged since the test began, so rewording a message in
  // the resolver means changing it here too.
  bool logged(std::string_view msg) {
    for (const auto& e : logs->entries()) {
      if (e.message == msg) return true;
    }
    return false;
  }
  std::shared_ptr<CountingCounter> counter;
  std::shared_ptr<const firewall::Metrics> metrics;
  std::shared_ptr<log::CaptureHandler> logs;
  std::unique_ptr<log::Logger> logger;
  std::mutex clockMu;
  Clock::time_point now = Clock::now();
};

// Dereferences without a check, so it is meant for well-formed constants only.
Clock::time_point at(const char* s) { return *trust::ParseRFC3339(s); }

TEST_F(Resolver, ReadsTheRegistryFirstWithItsCredentials) {
  API registry, fallback;
  registry.answer("/pypi/demo/json", {200, kReleases});
  auto r = make(fallback.url("/pypi"));
  Registry reg{registry.url("/pypi/demo/json"), {}};
  reg.Header.set("Authorization", "Bearer s3cret");
  r->Prefetch("demo", reg);
  EXPECT_EQ(r->PublishTime("demo", "1.0", reg), at("2023-12-31T00:00:00Z"));  // PEP 440 equal to 1.0.0, earliest file
  EXPECT_EQ(r->PublishTime("demo", "1.0.0", reg), at("2023-12-31T00:00:00Z"));
  EXPECT_EQ(r->PublishTime("demo", "2.0", reg), at("2024-02-03T04:05:06.5Z"));
  // Three ways to have no time: an unreadable text, an empty file list and a version the answer
  // does not name.
  EXPECT_FALSE(r->PublishTime("demo", "3.0", reg));
  EXPECT_FALSE(r->PublishTime("demo", "4.0", reg));
  EXPECT_FALSE(r->PublishTime("demo", "9.9", reg));
  auto asked = registry.requests();
  // Six look-ups above caused no request of their own; the single one is from Prefetch.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].headers.get("Authorization"), "Bearer s3cret");
  EXPECT_EQ(asked[0].headers.get("Accept"), "application/json");
  EXPECT_EQ(fallback.count(), 0u);
  EXPECT_EQ(counter->get("registry/ok"), 1);
  // Fresh: no second fetch.
  r->Prefetch("demo", reg);
  EXPECT_EQ(registry.count(), 1u);
  // Other credentials are another entry, fetched on its own.
  Registry other = reg;
  other.Header.set("Authorization", "Bearer other");
  // Empty although the URL is the same, because the credentials are part of the key and the
  // fallback has no entry either.
  EXPECT_FALSE(r->PublishTime("demo", "2.0", other));
  r->Prefetch("demo", other);
  EXPECT_EQ(registry.count(), 2u);
}

TEST_F(Resolver, FallsBackWithoutCredentialsAndRemembersFailures) {
  API registry, fallback;
  fallback.answer("/pypi/my-pkg/json", {200, kReleases});
  // The trailing slash is deliberate: the path checked below would hold a double slash if it were
  // not dropped.
  auto r = make(fallback.url("/pypi/"));
  // No answer is set for this path, so the registry's reply counts as an error and the fallback is
  // asked.
  Registry reg{registry.url("/pypi/my-pkg/json"), {}};
  reg.Header.set("Authorization", "Basic dTpw");
  r->Prefetch("My_Pkg", reg);
  EXPECT_EQ(r->PublishTime("My_Pkg", "2.0", reg), at("2024-02-03T04:05:06.5Z"));
  EXPECT_EQ(registry.count(), 1u);
  auto asked = fallback.requests();
  ASSERT_EQ(asked.size(), 1u);
  // "My_Pkg" was normalized to "my-pkg" for the fallback's URL.
  EXPECT_EQ(asked[0].path, "/pypi/my-pkg/json");
  EXPECT_FALSE(asked[0].headers.has("Authorization"));
  EXPECT_EQ(counter->get("registry/error"), 1);
  EXPECT_EQ(counter->get("fallback/ok"), 1);
  EXPECT_TRUE(logged("pypi publish-time lookup failed"));
  // The encoded credentials must not show up in any log line, including the debug line that prints
  // the failed URL.
  for (const auto& e : logs->entries()) EXPECT_EQ(e.line.find("dTpw"), std::string::npos) << e.line;

  // Within 30 seconds the registry is skipped and the fresh fallback entry serves.
  advance(10s);
  r->Prefetch("My_Pkg", reg);
  EXPECT_EQ(registry.count(), 1u);
  EXPECT_EQ(fallback.count(), 1u);
  // After the failure memory and the freshness both ran out, both are asked again.
  advance(3min);
  r->Prefetch("My_Pkg", reg);
  EXPECT_EQ(registry.count(), 2u);
  EXPECT_EQ(fallback.count(), 2u);
}

TEST_F(Resolver, KeepsAStaleRegistryEntryWhenTheRegistryFails) {
  API registry, fallback;
  registry.answer("/pypi/demo/json", {200, kReleases});
  auto r = make(fallback.url("/pypi"));
  Registry reg{registry.url("/pypi/demo/json"), {}};
  r->Prefetch("demo", reg);
  // 180 seconds outlast the 120 of freshness, so the entry is stale but still held.
  advance(3min);
  registry.answer("/pypi/demo/json", {500, "down"});
  r->Prefetch("demo", reg);
  EXPECT_EQ(registry.count(), 2u);
  // The held registry entry keeps the fallback from being asked, even though the refresh failed.
  EXPECT_EQ(fallback.count(), 0u);
  EXPECT_EQ(r->PublishTime("demo", "2.0", reg), at("2024-02-03T04:05:06.5Z"));
  EXPECT_TRUE(logged(
      "kept a PyPI package's last publish times from its registry, which could not be refreshed, so newer releases "
      "are withheld while a quarantine window applies"));
}

TEST_F(Resolver, CountsAnswersWithoutUsableTimesAsErrors) {
  struct Case {
    std::string why;
    API::Answer answer;
  } cases[] = {
      {"empty releases", {200, R"({"releases":{}})"}},
      {"no releases", {200, R"({"info":{}})"}},
      {"no parsable times", {200, R"({"releases":{"1.0":[{"upload_time":"2024-01-02 03:04:05"},{"upload_time_iso_8601":"x"}]}})"}},
      {"not json", {200, "<html>"}},
      {"status", {404, ""}},
      {"redirect without location", {302, ""}},
      {"too large", {200, R"({"releases":{"1.0":[{"upload_time":"2024-01-02T03:04:05"}]},"pad":")" + std::string(4096, 'x') + "\"}"}},
      {"too slow", {200, kReleases, 1500ms}},
  };
  // A new server and resolver for each case, so no failure remembered from one case can suppress
  // the request of the next.
  for (const auto& c : cases) {
    API registry;
    registry.answer("/pypi/demo/json", c.answer);
    ResolverLimits limits;
    // The padded answer has 4096 characters of filler alone and so exceeds the limit, although its
    // release would be readable.
    limits.maxBody = 4000;
    limits.timeout = 300ms;
    auto r = make("", limits);
    Registry reg{registry.url("/pypi/demo/json"), {}};
    auto started = std::chrono::steady_clock::now();
    r->Prefetch("demo", reg);
    // The slow answer takes 1500 ms, so ending within 1200 ms shows that the 300 ms timeout cut it
    // off.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms) << c.why;
    EXPECT_FALSE(r->PublishTime("demo", "1.0", reg)) << c.why;
    EXPECT_TRUE(logged("no publish times for a PyPI package, so its versions are withheld while a quarantine window applies")) << c.why;
  }
  // One error for each of the eight cases; the counter belongs to the fixture and runs on across
  // them.
  EXPECT_EQ(counter->get("registry/error"), 8);
  EXPECT_EQ(counter->get("registry/ok"), 0);
}

TEST_F(Resolver, AsksOnlyWhatItHasAnAddressFor) {
  API registry;
  auto r = make("");
  // With neither a registry URL nor a fallback the list of places is empty, and Prefetch returns
  // before it asks or logs anything.
  r->Prefetch("demo", Registry{});
  EXPECT_FALSE(r->PublishTime("demo", "1.0", Registry{}));
  EXPECT_TRUE(logged("pypi.api_url is empty, so PyPI publish times come only from each registry's own JSON API"));
  // A fallback equal to the registry's address is asked once, as the registry.
  auto same = make(registry.url("/pypi"));
  same->Prefetch("demo", Registry{registry.url("/pypi/demo/json"), {}});
  EXPECT_EQ(registry.count(), 1u);
  EXPECT_EQ(counter->get("registry/error"), 1);
  EXPECT_EQ(counter->get("fallback/error"), 0);
}

TEST_F(Resolver, CredentialsStayOnTheRegistrysOrigin) {
  API registry, elsewhere;
  elsewhere.answer("/pypi/demo/json", {200, kReleases});
  // The redirect leads to a second server, which is another origin because its port differs.
  registry.answer("/pypi/demo/json", {302, "", 0ms, {{"Location", elsewhere.url("/pypi/demo/json")}}});
  auto r = make("");
  Registry reg{registry.url("/pypi/demo/json"), {}};
  reg.Header.set("Authorization", "Bearer s3cret");
  reg.Header.set("X-JFrog-Art-Api", "key");
  r->Prefetch("demo", reg);
  // The redirect is still followed, and the times are stored under the registry's key, not under
  // the address that finally answered.
  EXPECT_TRUE(r->PublishTime("demo", "2.0", reg));
  auto asked = elsewhere.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].headers.has("Authorization"));
  // A registry's own key header must be held back just like Authorization.
  EXPECT_FALSE(asked[0].headers.has("X-JFrog-Art-Api"));
  EXPECT_EQ(registry.requests()[0].headers.get("Authorization"), "Bearer s3cret");
}

TEST_F(Resolver, ConcurrentPagesShareOneFetch) {
  API registry;
  // The delay keeps the first fetch running long enough for the other threads to join it.
  registry.answer("/pypi/demo/json", {200, kReleases, 300ms});
  auto r = make("");
  Registry reg{registry.url("/pypi/demo/json"), {}};
  std::vector<std::thread> ts;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      r->Prefetch("demo", reg);
      // Each thread reads right after its own Prefetch, so all eight succeed only if the waiting
      // calls return after the entry is stored.
      if (r->PublishTime("demo", "2.0", reg)) ++found;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(registry.count(), 1u);
  EXPECT_EQ(found.load(), 8);
}

TEST_F(Resolver, EvictsTheOldestEntryWhenFull) {
  API registry;
  for (std::string n : {"a", "b", "c", "d"}) registry.answer("/pypi/" + n + "/json", {200, kReleases});
  ResolverLimits limits;
  limits.maxEntries = 3;
  auto r = make("", limits);
  auto reg = [&](const std::string& n) { return Registry{registry.url("/pypi/" + n + "/json"), {}}; };
  // The order matters: b is fetched first but a sorts first, so evicting by key instead of by age
  // would remove the wrong one.
  for (std::string n : {"b", "a", "c"}) {
    r->Prefetch(n, reg(n));
    // Gives each entry a different fetch time; all stay well within the freshness limit.
    advance(1s);
  }
  r->Prefetch("d", reg("d"));
  EXPECT_FALSE(r->PublishTime("b", "2.0", reg("b")));
  for (std::string n : {"a", "c", "d"}) EXPECT_TRUE(r->PublishTime(n, "2.0", reg(n))) << n;
}

TEST_F(Resolver, BoundsWhatItKeepsByBytes) {
  // 2,000 releases: about 140 KB in memory.
  std::string releases;
  for (int i = 0; i < 2000; ++i) {
    if (i) releases += ",";
    releases += R"("1.0.)" + std::to_string(i) + R"(":[{"upload_time":"2024-01-02T03:04:05"}])";
  }
  const std::string many = R"({"info":{"name":"demo"},"releases":{)" + releases + "}}";
  API registry;
  for (std::string n : {"a", "b", "c"}) registry.answer("/pypi/" + n + "/json", {200, many});
  auto reg = [&](const std::string& n) { return Registry{registry.url("/pypi/" + n + "/json"), {}}; };
  struct Case {
    std::string name;
    // Two projects take about 280 KB and a third would make 420, over the 350 of the first case,
    // so a goes. In the second case one project alone exceeds 64 KB, and none is ever stored.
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
    auto r = make("", limits);
    for (std::string n : {"a", "b", "c"}) {
      r->Prefetch(n, reg(n));
      advance(1s);
    }
    for (size_t i = 0; i < 3; ++i) {
      std::string n(1, static_cast<char>('a' + i));
      EXPECT_EQ(r->PublishTime(n, "1.0.1999", reg(n)).has_value(), c.kept[i]) << n;
    }
  }
}

// HTML pages for one project rewritten at once through the real resolver:
// one request to the registry's own JSON API (with the client's
// credentials), none to the public one, and every page quarantines the
// young version.
TEST_F(Resolver, ConcurrentHTMLPagesMakeOneRegistryRequest) {
  API registry, fallback;
  const std::string uploaded = testing::recentUploadTime();
  registry.answer("/mirror/pypi/demo/json",
                  {200, R"({"releases":{"1.3":[{"upload_time_iso_8601":")" + uploaded + R"("}],"1.0":[]}})", 200ms});
  PyPITransformer t;
  t.SetResolver(make(fallback.url("/pypi")));
  const std::string page =
      "<html><body>\n<a href=\"/p/demo-1.0.tar.gz\">demo-1.0.tar.gz</a>\n"
      "<a href=\"/p/demo-1.3.tar.gz\">demo-1.3.tar.gz</a>\n<a href=\"/p/demo-1.3.zip\">demo-1.3.zip</a>\n</body></html>";
  // The reason text is built by the same function the pages use, for this upload time and a window
  // of 7 days.
  const std::string mark = "data-yanked=\"" + quarantineReason(*trust::ParseRFC3339(uploaded), 7) + "\"";
  std::vector<std::string> outs(6);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < outs.size(); ++i) {
    ts.emplace_back([&, i] {
      auto ctx = testing::context(testing::policy());
      ctx.RemoteURL = registry.url("/");
      ctx.PathPrefix = "/mirror";
      auto resp = testing::htmlResponse();
      resp.Request.headers.set("Authorization", "Bearer s3cret");
      // Each thread writes only its own element, and the vector is sized beforehand, so no lock is
      // needed.
      outs[i] = t.TransformManifest(page, resp, ctx);
    });
  }
  for (auto& th : ts) th.join();
  auto asked = registry.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/mirror/pypi/demo/json");
  EXPECT_EQ(asked[0].headers.get("Authorization"), "Bearer s3cret");
  EXPECT_EQ(fallback.count(), 0u);
  for (const auto& out : outs) {
    // Both files of 1.3 carry the mark, while the link to 1.0 stays as it was.
    EXPECT_EQ(out,
              "<html><body>\n<a href=\"/p/demo-1.0.tar.gz\">demo-1.0.tar.gz</a>\n"
              "<a href=\"/p/demo-1.3.tar.gz\" " + mark + ">demo-1.3.tar.gz</a>\n<a href=\"/p/demo-1.3.zip\" " + mark +
                  ">demo-1.3.zip</a>\n</body></html>");
  }
}


// A version the evaluation API names is dated from the JSON API its
// project's page through that remote is dated from (a repository manager's
// prefix kept), from what is held when that is enough, and only where a
// window applies.
TEST_F(Resolver, AVersionNamedByItsRemoteIsDatedAsItsPageIs) {
  struct Case {
    std::string remotePath, api;
  };
  const std::vector<Case> cases = {
      {"", "/pypi/demo/json"},
      {"/artifactory/api/pypi/pypi-remote", "/artifactory/api/pypi/pypi-remote/pypi/demo/json"},
  };
  firewall::testing::PolicyOptions windowed;
  // 2.0 dates from 2024, yet it is still looked up below: what counts is that the rule sets a
  // window, not whether the version's time in it has run out.
  windowed.quarantineDays = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remotePath);
    API registry;
    registry.answer(c.api, {200, kReleases});
    PyPITransformer t;
    t.SetResolver(make(""));
    auto ctx = testing::context(firewall::testing::policyOf({testing::kRules}, windowed));
    ctx.RemoteURL = registry.url(c.remotePath + "/");
    // The name is given as "Demo" while the server answers only for "demo", so the look-up depends
    // on the name being normalized.
    firewall::VersionDownload d{{"", "Demo", "2.0"}, c.remotePath};

    // Asking only for what is held, before anything was fetched, must give the distinct error and
    // send no request.
    auto held = t.PublishTimeOf(d, ctx, firewall::DateLookup::kHeld);
    ASSERT_FALSE(held);
    EXPECT_TRUE(is(held.error(), firewall::ErrPublishTimeNotHeld));
    EXPECT_EQ(registry.count(), 0u);

    auto fetched = t.PublishTimeOf(d, ctx, firewall::DateLookup::kFetch);
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_TRUE(fetched->Known);
    EXPECT_EQ(fetched->Time, at("2024-02-03T04:05:06.5Z"));
    auto asked = registry.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, c.api);
    // A named version comes without a client request, so no credentials are sent.
    EXPECT_EQ(asked[0].headers.get("Authorization"), "");

    // The same question now succeeds from the entry the fetch left behind.
    held = t.PublishTimeOf(d, ctx, firewall::DateLookup::kHeld);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->Time, at("2024-02-03T04:05:06.5Z"));
    // A version the API does not date is refused, not left to a look-up.
    d.Package.Version = "3.0";
    auto undated = t.PublishTimeOf(d, ctx, firewall::DateLookup::kFetch);
    ASSERT_FALSE(undated);
    // This must be the final refusal, since the answer was fetched and holds no time for 3.0. The
    // count stays at 1 because the entry is still fresh.
    EXPECT_FALSE(is(undated.error(), firewall::ErrPublishTimeNotHeld));
    EXPECT_EQ(registry.count(), 1u);

    // Without a window nothing is asked.
    auto open = testing::context(firewall::testing::policyOf({testing::kRules}));
    open.RemoteURL = ctx.RemoteURL;
    // Another project, so that an entry already held for "demo" cannot be the reason why no
    // request is made.
    firewall::VersionDownload other{{"", "other", "1.0"}, c.remotePath};
    auto none = t.PublishTimeOf(other, open, firewall::DateLookup::kFetch);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->Known);
    EXPECT_EQ(registry.count(), 1u);
  }
}

}  // namespace
}  // namespace harbell::sentrel::pypi

/*
 * Runs the resolver against loopback HTTP servers that stand in for the search API and the
 * upstream registry. A fixture wires in counters, a captured log and a hand-moved clock; a test
 * then calls Prefetch, which does the requests, and reads the result back through PublishTime.
 * What was asked is judged from the requests the servers recorded, and how it ended from the
 * outcome counters. Tests of time limits use the real clock instead, and the cache and the parsers
 * are also called directly. The servers answer on threads of their own, so whatever their
 * functions share with a test is atomic or locked.
 */
#include "sentrel/maven/solr/solr.h"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sentrel/firewall/proxy/firewall_test_util.h"
#include "base/http/server.h"

namespace harbell::sentrel::maven::solr {
namespace {

using namespace std::chrono_literals;

// Counts adds by their "outcome" attribute.
class outcomeCounter : public telemetry::Counter<int64_t> {
 public:
  bool enabled() const override { return true; }
  // Adds v once for an "outcome" attribute and ignores other attributes, so an add without that
  // key leaves the counts as they were.
  void add(int64_t v, telemetry::AttrView attrs) override {
    std::lock_guard lock(mu_);
    for (const auto& kv : attrs) {
      if (kv.key == "outcome") counts_[std::string(kv.value.str())] += v;
    }
  }
  // Reading an outcome not seen yet inserts it with 0, which is why this is not const; total() is
  // unaffected by such entries.
  int64_t get(const std::string& outcome) {
    std::lock_guard lock(mu_);
    return counts_[outcome];
  }
  int64_t total() {
    std::lock_guard lock(mu_);
    int64_t n = 0;
    for (auto& [k, v] : counts_) n += v;
    return n;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> counts_;
};

struct seenRequest {
  std::string method, path, query, authorization;
};

// A loopback peer that answers from a function and records what it saw.
class peer {
 public:
  using Answer = std::function<void(const http::Request&, http::ResponseWriter&)>;
  // The members the handler uses are declared before server_, so they exist before the server can
  // call it and outlive the server on destruction.
  explicit peer(Answer answer)
      : answer_(std::move(answer)), server_([this](http::Request& r, http::ResponseWriter& w) {
          {
            // The request is recorded before it is answered, so a test can wait for count() to
            // rise while the answer is held back. The lock ends with this block; held across
            // answer_, it would block seen() and make concurrent answers take turns.
            std::lock_guard lock(mu_);
            seen_.push_back({r.method, r.path, r.query, r.headers.get("Authorization")});
          }
          answer_(r, w);
        }) {
    // Port 0 lets the system pick a free port, so url() gives a usable address only after this
    // call. The check is an EXPECT because the ASSERT macros return, which a constructor does not
    // allow.
    auto st = server_.listen("127.0.0.1:0");
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
  }
  ~peer() { server_.stop(); }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path); }
  std::vector<seenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t count() { return seen().size(); }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<seenRequest> seen_;
  http::Server server_;
};

// The version in a search query ("v:<version>").
std::string queriedVersion(const http::Request& r) {
  // The query value comes back form-decoded, so "v%3A1.0" is searched as "v:1.0". The last "v:" is
  // taken because the version ends the query: "g:com.acme AND a:lib AND v:1.0" gives "1.0".
  const std::string q = r.query_value("q");
  const size_t at = q.rfind("v:");
  return at == std::string::npos ? "" : q.substr(at + 2);
}

// Writes a search answer with one document; the timestamp is in milliseconds since the epoch. The
// texts go into the JSON unescaped, so callers must pass none with quotes or backslashes. Doubled
// braces in the format string stand for single ones.
void searchAnswer(http::ResponseWriter& w, const std::string& g, const std::string& a, const std::string& v,
                  int64_t timestamp) {
  w.headers().set("Content-Type", "application/json");
  w.write_header(200);
  (void)w.write(fmt::format(R"({{"response":{{"numFound":1,"docs":[{{"g":"{}","a":"{}","v":"{}","timestamp":{}}}]}}}})",
                            g, a, v, timestamp));
}

struct Fixture {
  Fixture() {
    metrics = std::make_shared<firewall::Metrics>();
    metrics->MavenSolrRequestsTotal = solrCount;
    metrics->MavenHeadRequestsTotal = headCount;
  }
  std::shared_ptr<Resolver> make(const std::string& searchURL, Options o = {}) {
    // A clock set by the test wins; otherwise the resolver reads the fixture's clock through this
    // pointer, so the fixture must outlive the resolver. Tests declare it first for that reason.
    if (!o.now) o.now = [this] { return clock.load(); };
    return NewResolver(searchURL, &logger, metrics, std::move(o));
  }
  // Must stay above logger, which is initialized from it.
  std::shared_ptr<log::CaptureHandler> capture = std::make_shared<log::CaptureHandler>();
  log::Logger logger{capture};
  std::shared_ptr<outcomeCounter> solrCount = std::make_shared<outcomeCounter>();
  std::shared_ptr<outcomeCounter> headCount = std::make_shared<outcomeCounter>();
  std::shared_ptr<firewall::Metrics> metrics;
  // Starts at the real time and then stands still until a test moves it, so the 2-minute marks and
  // the 5-minute cooldown can be crossed without sleeping. Atomic because the resolver may read it
  // from another thread.
  std::atomic<std::chrono::steady_clock::time_point> clock{std::chrono::steady_clock::now()};
};

TEST(MavenResolver, SearchFirstThenHeadForWhatItMissedAndCredentialsOnlyUpstream) {
  Fixture f;
  peer search([](const http::Request& r, http::ResponseWriter& w) {
    const std::string v = queriedVersion(r);
    if (v == "1.0") return searchAnswer(w, "com.acme", "lib", "1.0", 1700000000000);
    // Wrong case and a zero timestamp are no match.
    if (v == "2.0") return searchAnswer(w, "com.acme", "LIB", "2.0", 1700000000000);
    // A matching document without a usable time counts as not found, so 2.1 goes on to the HEAD
    // phase.
    if (v == "2.1") return searchAnswer(w, "com.acme", "lib", "2.1", 0);
    // Reached for 3.0 and 4.0: a document of another version must not lend its time to the one
    // asked for.
    searchAnswer(w, "com.acme", "lib", "other", 1);
  });
  peer repo([](const http::Request& r, http::ResponseWriter& w) {
    // A HEAD request that lost its credentials would end here and be counted as "status",
    // upsetting the outcome counts below.
    if (r.headers.get("Authorization") != "Bearer t") return w.write_header(401);
    if (r.path == "/repo/com/acme/lib/2.0/lib-2.0.pom") {
      w.headers().set("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT");
      return w.write_header(200);
    }
    if (r.path == "/repo/com/acme/lib/2.1/lib-2.1.pom") return w.write_header(200);  // no Last-Modified
    if (r.path == "/repo/com/acme/lib/3.0/lib-3.0.pom") return w.write_header(503);
    w.write_header(404);
  });
  auto res = f.make(search.url("/solrsearch/select"));
  Upstream up{repo.url("/repo/com/acme/lib/maven-metadata.xml"), {}};
  up.Header.set("Authorization", "Bearer t");
  res->Prefetch(up, "com.acme", "lib", {"1.0", "2.0", "2.1", "3.0", "4.0", "5.0-SNAPSHOT"});

  auto t10 = res->PublishTime("com.acme", "lib", "1.0");
  ASSERT_TRUE(t10 && t10->has_value());
  // 1700000000000 ms after the epoch is 14 Nov 2023 22:13:20 GMT, the same instant the repository
  // gives for 2.0, so both sources must agree on one time scale.
  EXPECT_EQ(**t10, TimePoint{} + 1700000000000ms);
  auto t20 = res->PublishTime("com.acme", "lib", "2.0");
  ASSERT_TRUE(t20 && t20->has_value());
  EXPECT_EQ(**t20, TimePoint{} + 1700000000s);
  for (std::string v : {"2.1", "3.0", "4.0", "5.0-SNAPSHOT"}) {
    auto t = res->PublishTime("com.acme", "lib", v);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->has_value()) << v;
  }

  // SNAPSHOT versions are never asked; the search request carries no
  // credentials and its query is form-encoded in key order.
  EXPECT_EQ(search.count(), 5u);
  for (const auto& s : search.seen()) {
    EXPECT_EQ(s.authorization, "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // %3A is the encoded colon and + the encoded space.
    EXPECT_EQ(s.query.rfind("core=gav&q=g%3Acom.acme+AND+a%3Alib+AND+v%3A", 0), 0u) << s.query;
    EXPECT_NE(s.query.find("&rows=10&wt=json"), std::string::npos) << s.query;
  }
  // 2.0, 2.1, 3.0 and 4.0; the search already answered 1.0, so no HEAD request is spent on it.
  EXPECT_EQ(repo.count(), 4u);
  for (const auto& s : repo.seen()) {
    EXPECT_EQ(s.method, "HEAD");
    EXPECT_EQ(s.authorization, "Bearer t");
  }
  // The outcomes add up to the requests: 1 + 4 for the 5 searches, and 1 + 1 + 1 + 1 for the 4
  // HEAD requests.
  EXPECT_EQ(f.solrCount->get("success"), 1);
  EXPECT_EQ(f.solrCount->get("not_found"), 4);
  EXPECT_EQ(f.headCount->get("ok"), 1);
  EXPECT_EQ(f.headCount->get("no_last_modified"), 1);
  EXPECT_EQ(f.headCount->get("status"), 1);
  EXPECT_EQ(f.headCount->get("not_found"), 1);

  // Known versions and recent misses are not asked again, until the misses
  // expire after 2 minutes; a found time is never replaced.
  res->Prefetch(up, "com.acme", "lib", {"1.0", "2.0", "2.1", "3.0", "4.0"});
  EXPECT_EQ(search.count(), 5u);
  EXPECT_EQ(repo.count(), 4u);
  // One second past the 120 the marks last. Only 2.1, 3.0 and 4.0 lack a time, so the searches go
  // from 5 to 8 and the HEAD requests from 4 to 7.
  f.clock = f.clock.load() + 121s;
  res->Prefetch(up, "com.acme", "lib", {"1.0", "2.0", "2.1", "3.0", "4.0"});
  EXPECT_EQ(search.count(), 8u);
  EXPECT_EQ(repo.count(), 7u);
  EXPECT_EQ(**res->PublishTime("com.acme", "lib", "1.0"), TimePoint{} + 1700000000000ms);

  // Another upstream has its own marks but shares the publish times.
  Upstream other{repo.url("/mirror/com/acme/lib/maven-metadata.xml"), {}};
  res->Prefetch(other, "com.acme", "lib", {"1.0", "2.0", "2.1"});
  // 1.0 and 2.0 are known whatever the upstream; only 2.1 is asked again, since its mark belongs
  // to the first repository. That makes 8 + 1 searches.
  EXPECT_EQ(search.count(), 9u);
  EXPECT_EQ(res->cachedArtifacts(), 1u);
}

TEST(MavenResolver, HeadRequestsNameOneFileBelowTheMetadata) {
  Fixture f;
  peer repo([](const http::Request&, http::ResponseWriter& w) {
    w.headers().set("Last-Modified", "Sunday, 06-Nov-94 08:49:37 GMT");
    w.write_header(200);
  });
  // No search URL, so each request seen comes from the HEAD phase.
  auto res = f.make("");
  // The directory is taken from this URL still encoded; the artifact and version are encoded anew
  // for the file name, hence "lib%20x" in both places below.
  Upstream up{repo.url("/r/org/x/lib%20x/maven-metadata.xml"), {}};
  up.Header.set("Authorization", "Basic dTpw");
  // A version from the upstream's document must not lead the credentialed
  // request anywhere else.
  res->Prefetch(up, "org.x", "lib x",
                {"1.0", "../../../admin", "1.0/../../x", "2.0?x=1", "3.0#f", "4..0", "5.0 beta", "6.0%2F"});
  std::set<std::string> paths;
  for (const auto& s : repo.seen()) paths.insert(s.path);
  // Three of the eight versions are asked. Those with a slash, "?", "#" or ".." are skipped, while
  // a blank becomes %20 and the percent sign of "6.0%2F" becomes %25, so the server cannot read it
  // as a slash.
  EXPECT_EQ(paths, (std::set<std::string>{"/r/org/x/lib%20x/1.0/lib%20x-1.0.pom",
                                          "/r/org/x/lib%20x/5.0%20beta/lib%20x-5.0%20beta.pom",
                                          "/r/org/x/lib%20x/6.0%252F/lib%20x-6.0%252F.pom"}));
  EXPECT_EQ(f.solrCount->total(), 0);
  EXPECT_EQ(f.headCount->get("ok"), 3);
  EXPECT_TRUE(f.capture->has("maven pom lookup skipped a version that is no path segment"));
  auto t = res->PublishTime("org.x", "lib x", "1.0");
  ASSERT_TRUE(t && t->has_value());
  // The two-digit year 94 of the RFC 850 date must be read as 1994.
  EXPECT_EQ(**t, std::chrono::system_clock::from_time_t(784111777));
  // The skipped versions are remembered as misses like the others.
  repo.seen();
  const size_t before = repo.count();
  res->Prefetch(up, "org.x", "lib x", {"../../../admin", "2.0?x=1"});
  EXPECT_EQ(repo.count(), before);
}

TEST(MavenResolver, OnlyTheNewestTenReleasesAreLookedUp) {
  Fixture f;
  peer search([](const http::Request& r, http::ResponseWriter& w) { searchAnswer(w, "g", "a", queriedVersion(r), 5); });
  auto res = f.make(search.url("/select"));
  std::vector<std::string> versions;
  for (int i = 1; i <= 25; ++i) versions.push_back("1." + std::to_string(i));
  // Listed last, these would take five of the ten places if snapshots were dropped only after the
  // cut.
  for (int i = 1; i <= 5; ++i) versions.push_back("9." + std::to_string(i) + "-SNAPSHOT");
  // The search finds a time for all ten versions asked, so nothing is left for a HEAD request to
  // this address.
  res->Prefetch({"http://127.0.0.1:1/g/a/maven-metadata.xml", {}}, "g", "a", versions);
  std::set<std::string> asked;
  for (const auto& s : search.seen()) {
    http::Request r;
    // A request holding only the recorded query is enough for queriedVersion to decode it.
    r.query = s.query;
    asked.insert(queriedVersion(r));
  }
  std::set<std::string> want;
  for (int i = 16; i <= 25; ++i) want.insert("1." + std::to_string(i));
  // 25 releases less the newest 10 leaves 1.1 to 1.15 unasked. A comparison as text would put 1.9
  // above 1.25 and pick others.
  EXPECT_EQ(asked, want);
  EXPECT_FALSE(res->PublishTime("g", "a", "1.15")->has_value());
  EXPECT_TRUE(res->PublishTime("g", "a", "1.25")->has_value());
}

TEST(MavenResolver, UnqueryableTextsAndMissingMetadataURLs) {
  Fixture f;
  peer search([](const http::Request& r, http::ResponseWriter& w) { searchAnswer(w, "g", "a", queriedVersion(r), 5); });
  auto res = f.make(search.url("/select"));
  res->Prefetch({"", {}}, "g", "a", {"1 0", "1:0", "-1", "1/0"});
  // The version is fine here, but the group starts with a dash, which alone keeps the search from
  // being asked.
  res->Prefetch({"", {}}, "-g", "a", {"1.0"});
  EXPECT_EQ(search.count(), 0u);
  EXPECT_EQ(f.solrCount->total(), 0);
  // One "no_url" per look-up; the versions are marked as misses.
  EXPECT_EQ(f.headCount->get("no_url"), 2);
  // Both versions were marked under the empty upstream URL above, so no target is left and the
  // HEAD phase is not counted again.
  res->Prefetch({"", {}}, "g", "a", {"1 0", "1:0"});
  EXPECT_EQ(f.headCount->get("no_url"), 2);
  // Marks are kept per upstream URL, so "1 0" is due again here; this URL does not end in a
  // metadata file name from which a .pom address could be made, which counts as "no_url" too.
  res->Prefetch({"http://x/maven-metadata", {}}, "g", "a", {"1 0"});
  EXPECT_EQ(f.headCount->get("no_url"), 3);
}

TEST(MavenResolver, BreakerOpensAfterFiveFailuresAndTriesAgainAfterTheCooldown) {
  Fixture f;
  std::atomic<int> status{500};
  peer search([&](const http::Request& r, http::ResponseWriter& w) {
    if (status == 200) return searchAnswer(w, "g", "a", queriedVersion(r), 5);
    w.write_header(status);
  });
  auto res = f.make(search.url("/select"));
  const Upstream none{"", {}};
  // Each call names a new artifact, so marks left by earlier misses cannot be the reason a request
  // stays away; only the breaker can. The empty upstream URL keeps HEAD requests out.
  auto lookup = [&](const std::string& a, std::vector<std::string> versions) { res->Prefetch(none, "g", a, versions); };
  lookup("a1", {"1", "2", "3"});
  status = 429;
  // Server errors and throttling count alike: 3 + 2 reach the threshold of 5. The fifth failure is
  // the last request of this look-up, so the breaker turns none of its versions away.
  lookup("a2", {"1", "2"});
  EXPECT_EQ(f.solrCount->get("error"), 3);
  EXPECT_EQ(f.solrCount->get("throttled"), 2);
  EXPECT_TRUE(res->breakerOpen());
  lookup("a3", {"1", "2", "3"});
  EXPECT_EQ(f.solrCount->get("breaker_open"), 3);
  EXPECT_EQ(search.count(), 5u);

  // Exactly the cooldown: the breaker must let requests through at 5 minutes, not only after them.
  f.clock = f.clock.load() + 5min;
  lookup("a4", {"1"});  // the trial request fails: open again at once
  EXPECT_EQ(search.count(), 6u);
  lookup("a5", {"1"});
  EXPECT_EQ(search.count(), 6u);
  f.clock = f.clock.load() + 5min;
  status = 200;
  lookup("a6", {"1"});
  EXPECT_FALSE(res->breakerOpen());
  lookup("a7", {"1", "2"});
  // 6 so far, one for a6 that closes the breaker, and two for a7.
  EXPECT_EQ(search.count(), 9u);
  // The peer answers for artifact "a", not a6 or a7, so these three are misses. A well-formed
  // answer without a match still counts as a success for the breaker.
  EXPECT_EQ(f.solrCount->get("not_found"), 3);
}

TEST(MavenResolver, SearchSlotsAndThePhaseBoundTheWait) {
  Fixture f;
  std::atomic<bool> release{false};
  peer search([&](const http::Request& r, http::ResponseWriter& w) {
    while (!release) std::this_thread::sleep_for(5ms);
    searchAnswer(w, "g", "a", queriedVersion(r), 5);
  });
  Options o;
  o.searchSlots = 1;
  o.solrPhaseTimeout = 2s;
  // The second look-up starts with its search phase nearly over, while the
  // first one's request holds the only slot.
  std::atomic<std::chrono::steady_clock::duration> offset{std::chrono::steady_clock::duration::zero()};
  // Real time plus an offset, because the wait for a slot runs in real time and a standing clock
  // would not show when it ends.
  o.now = [&] { return std::chrono::steady_clock::now() + offset.load(); };
  auto res = f.make(search.url("/select"), o);
  std::thread holder([&] { res->Prefetch({"", {}}, "g", "a", {"1"}); });
  while (search.count() == 0) std::this_thread::sleep_for(5ms);
  // Changed only once the first request has arrived, so the first look-up keeps its full phase.
  // The second sets its limit at shifted now + 2 s, which is 100 ms from the real now, so it gives
  // up well within the second allowed below.
  offset = -1900ms;
  const auto start = std::chrono::steady_clock::now();
  res->Prefetch({"", {}}, "g", "b", {"1"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Must come before the join: the holder's request is answered only after this.
  release = true;
  holder.join();
  // No slot in time is counted, but is no failure of the search service.
  EXPECT_TRUE(f.capture->has("solr request not made in time"));
  EXPECT_EQ(f.solrCount->get("error"), 1);
  EXPECT_EQ(f.solrCount->get("success"), 1);
  // The second look-up never got a slot, so its request did not reach the server; the one counted
  // is the holder's.
  EXPECT_EQ(search.count(), 1u);
  EXPECT_FALSE(res->breakerOpen());
}

TEST(MavenResolver, ConcurrentLookupsOfOneArtifactAreJoined) {
  Fixture f;
  std::atomic<bool> release{false};
  peer search([&](const http::Request& r, http::ResponseWriter& w) {
    while (!release) std::this_thread::sleep_for(5ms);
    searchAnswer(w, "g", "a", queriedVersion(r), 5);
  });
  auto res = f.make(search.url("/select"));
  const Upstream up{"http://127.0.0.1:1/g/a/maven-metadata.xml", {}};
  // The peer holds back its answers, so the wait below for two requests passes only if one look-up
  // asks for its versions in parallel. It also ensures that the look-up is registered before the
  // second thread starts.
  std::thread first([&] { res->Prefetch(up, "g", "a", {"1", "2"}); });
  while (search.count() < 2) std::this_thread::sleep_for(5ms);
  std::atomic<bool> secondDone{false};
  std::thread second([&] {
    // Version 2 is among those the running look-up covers, and artifact and upstream are the same;
    // all three are needed for it to wait rather than ask by itself.
    res->Prefetch(up, "g", "a", {"2"});
    // It waited for the first look-up and sees its result.
    EXPECT_TRUE(res->PublishTime("g", "a", "2")->has_value());
    secondDone = true;
  });
  // Gives the second look-up time to return if it did not wait; without the pause the check below
  // would pass even then.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(secondDone);
  release = true;
  first.join();
  second.join();
  // Still the two requests of the first look-up: the joined one added none.
  EXPECT_EQ(search.count(), 2u);
}

TEST(MavenResolver, RedirectChainsStayWithinTheLookupBound) {
  // Each answer is slow and sends the client one step further: the look-up
  // bound holds for the whole chain, not for each step of it.
  Fixture f;
  std::atomic<int> hops{0};
  peer slow([&](const http::Request& r, http::ResponseWriter& w) {
    ++hops;
    std::this_thread::sleep_for(300ms);
    // The path grows by one letter a step, so the chain has no end and no address comes twice;
    // only the time limit can stop it.
    w.headers().set("Location", r.path + "x");
    w.write_header(302);
  });
  Options o;
  o.lookupTimeout = 1s;
  o.solrPhaseTimeout = 500ms;
  // The limits must pass in real time here, so the fixture's standing clock is replaced.
  o.now = [] { return std::chrono::steady_clock::now(); };
  auto res = f.make(slow.url("/select"), o);
  const auto start = std::chrono::steady_clock::now();
  // The same peer serves as search API and upstream, so both phases run into the chain.
  res->Prefetch({slow.url("/r/g/a/maven-metadata.xml"), {}}, "g", "a", {"1.0"});
  // The look-up may take 1 s; the rest is slack for slow machines. At 300 ms a step, the search
  // phase of 500 ms starts about 2 requests and the remaining 500 ms about 2 more, far below 10.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1800ms);
  EXPECT_LT(hops.load(), 10);
  EXPECT_FALSE(res->PublishTime("g", "a", "1.0")->has_value());
}

TEST(MavenResolver, CredentialsDoNotFollowARedirectToAnotherOrigin) {
  Fixture f;
  peer elsewhere([](const http::Request&, http::ResponseWriter& w) {
    w.headers().set("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT");
    w.write_header(200);
  });
  peer repo([&](const http::Request& r, http::ResponseWriter& w) {
    // The first request is sent on within this server, the second to the other one. The other port
    // makes that a different origin, although the host is the same.
    if (r.path.find("/same/") == std::string::npos) {
      w.headers().set("Location", "/same" + r.path);
    } else {
      w.headers().set("Location", elsewhere.url(r.path));
    }
    w.write_header(302);
  });
  auto res = f.make("");
  Upstream up{repo.url("/r/g/a/maven-metadata.xml"), {}};
  up.Header.set("Authorization", "Bearer secret");
  res->Prefetch(up, "g", "a", {"1.0"});
  ASSERT_EQ(repo.count(), 2u);
  // Both requests to the repository carry the credentials: a redirect within the origin keeps
  // them.
  for (const auto& s : repo.seen()) EXPECT_EQ(s.authorization, "Bearer secret") << s.path;
  ASSERT_EQ(elsewhere.count(), 1u);
  EXPECT_EQ(elsewhere.seen()[0].authorization, "");
  // Only the credentials stop at the border; the date given by the other server is still used.
  EXPECT_TRUE(res->PublishTime("g", "a", "1.0")->has_value());
}

TEST(MavenResolverCache, EvictsTheLeastRecentlyUsedAndKeepsTheFirstTime) {
  cache c(2);
  const auto now = std::chrono::steady_clock::now();
  c.Merge("a", {{"1", TimePoint{} + 1s}});
  c.Merge("b", {{"1", TimePoint{} + 2s}});
  // The order is now a, b. Had Known below moved b to the front, the next Merge would evict a
  // instead.
  EXPECT_TRUE(c.Lookup("a", "1"));  // a is now the most recent
  EXPECT_TRUE(c.Known("b", "r", "1", now));  // Known does not refresh b
  c.Merge("c", {{"1", TimePoint{} + 3s}});
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_FALSE(c.Lookup("b", "1"));
  EXPECT_TRUE(c.Lookup("a", "1"));
  // A later time for a known version is ignored, so a publish time cannot shift once it is cached.
  c.Merge("a", {{"1", TimePoint{} + 9s}});
  EXPECT_EQ(*c.Lookup("a", "1"), TimePoint{} + 1s);

  c.MarkUnknown("a", "r1", {"1", "2"}, now + 1min);
  EXPECT_TRUE(c.Known("a", "r1", "2", now));
  EXPECT_FALSE(c.Known("a", "r2", "2", now));
  // The mark ran out after 1 minute, so at 2 minutes the version is worth asking about again.
  EXPECT_FALSE(c.Known("a", "r1", "2", now + 2min));
  c.Merge("a", {{"2", TimePoint{} + 4s}});
  // A publish time makes the version known for any upstream and at any time, although r2 never had
  // a mark and the one of r1 has expired.
  EXPECT_TRUE(c.Known("a", "r2", "2", now + 2min));
}

TEST(MavenResolverParsing, HTTPDatesAndSearchAnswers) {
  const auto t = std::chrono::system_clock::from_time_t(784111777);
  for (std::string s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto got = parseHTTPDate(s);
    ASSERT_TRUE(got) << s;
    EXPECT_EQ(*got, t) << s;
  }
  // Besides plain nonsense: a day February lacks, hour 25, a zone other than GMT and a one-digit
  // day. A 64-bit count of nanoseconds from 1970 reaches from about 1677 to 2262, so 2502 and 1601
  // would overflow.
  for (std::string s : {"", "yesterday", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
                        "Sun, 06 Nov 1994 08:49:37 CET", "Sun, 6 Nov 1994 08:49:37 GMT",
                        // Past either end of the clock: no date it can hold.
                        "Sun, 06 Nov 2502 08:49:37 GMT", "Sun Nov  6 08:49:37 1601"}) {
    EXPECT_FALSE(parseHTTPDate(s)) << s;
  }
  // ok means the body was read as a search response, found that it gave a time. A valid answer
  // without a match is ok but not found, which callers must be able to tell from an error.
  struct Case {
    std::string body;
    bool ok, found;
  };
  // A document with timestamp 0 is passed over and the next one tried, whereas a field of the
  // wrong type fails the whole answer. 9700000000000 ms is 9.7e9 s, beyond the roughly 9.22e9 s
  // that 64 bits of nanoseconds hold; 9.0e9 s still fits.
  for (const auto& c : std::vector<Case>{
           {R"({"response":{"docs":[{"g":"g","a":"a","v":"1","timestamp":7}]}})", true, true},
           {R"({"response":{"docs":[{"g":"g","a":"a","v":"1","timestamp":0},{"g":"g","a":"a","v":"1","timestamp":7}]}})",
            true, true},
           {R"({"response":{"numFound":0,"docs":[]}})", true, false},
           {R"({"responseHeader":{}})", true, false},
           {R"({"response":{"docs":[{"g":"g","a":"a","v":"1","timestamp":"7"}]}})", false, false},
           {R"({"response":{"docs":[{"g":1}]}})", false, false},
           // Past either end of the clock.
           {R"({"response":{"docs":[{"g":"g","a":"a","v":"1","timestamp":9700000000000}]}})", false, false},
           {R"({"response":{"docs":[{"g":"g","a":"a","v":"1","timestamp":-9700000000000}]}})", false, false},
           {R"({"response":{"docs":[{"g":"g","a":"a","v":"1","timestamp":9000000000000}]}})", true, true},
           {R"([1])", false, false},
           {"<html>", false, false},
       }) {
    auto r = decodeSearchResponse(c.body, "g", "a", "1");
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    // The optional inside may be looked at only when there is no error.
    if (r) {
      EXPECT_EQ(r->has_value(), c.found) << c.body;
    }
  }
  EXPECT_FALSE(solrQueryable(""));
  EXPECT_FALSE(solrQueryable("a*"));
  EXPECT_TRUE(solrQueryable("1.0-beta_2"));
}

TEST(MavenResolver, QuarantinesThroughTheHandler) {
  Fixture f;
  // One day old against a quarantine of 7 days, so 2.0 is held back, while 1.0 from 2023 is long
  // past it.
  const auto recent = std::chrono::system_clock::now() - 24h;
  const std::string recentDate = fmt::format("{:%a, %d %b %Y %H:%M:%S GMT}", fmt::gmtime(std::chrono::system_clock::to_time_t(recent)));
  peer repo([&](const http::Request& r, http::ResponseWriter& w) {
    if (r.headers.get("Authorization") != "Bearer t") return w.write_header(401);
    w.headers().set("Last-Modified", r.path.find("/2.0/") != std::string::npos ? recentDate
                                                                               : "Tue, 14 Nov 2023 22:13:20 GMT");
    w.write_header(200);
  });
  MavenTransformer h;
  h.SetResolver(f.make(""));
  firewall::testing::PolicyOptions po;
  po.quarantineDays = 7;
  firewall::FirewallRequestContext ctx;
  ctx.Evaluation = firewall::Evaluation::New(firewall::testing::policyOf({"id: rs\nrules: []\n"}, po), "listing", "m");
  // The handler builds the metadata address from this URL, the prefix and the request path; the
  // expected paths below show the slashes joined into one.
  ctx.RemoteURL = repo.url("/");
  ctx.PathPrefix = "/maven2";
  firewall::UpstreamResponse response;
  response.Request.method = "GET";
  response.Request.path = "/com/acme/lib/maven-metadata.xml";
  // Taken over from the client's request into the HEAD requests; without it the repository answers
  // 401 and no publish time is found.
  response.Request.headers.set("Authorization", "Bearer t");
  const std::string out = h.TransformManifest(
      "<metadata><versioning><latest>2.0</latest><versions><version>1.0</version><version>2.0</version></versions>"
      "</versioning></metadata>",
      response, ctx);
  // Removing 2.0 is not enough: latest pointed at it and must move to the newest version still
  // listed.
  EXPECT_NE(out.find("<latest>1.0</latest>"), std::string::npos) << out;
  EXPECT_EQ(out.find("<version>2.0</version>"), std::string::npos) << out;
  std::set<std::string> paths;
  for (const auto& s : repo.seen()) paths.insert(s.path);
  EXPECT_EQ(paths, (std::set<std::string>{"/maven2/com/acme/lib/1.0/lib-1.0.pom", "/maven2/com/acme/lib/2.0/lib-2.0.pom"}));
  auto ds = ctx.Evaluation.Decisions();
  // Only the version held back leaves a decision; 1.0 passes without one.
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].Effect, "quarantined");
}

}  // namespace
}  // namespace harbell::sentrel::maven::solr

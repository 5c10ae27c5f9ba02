/*
 * Checks how ruleset entries become fetchers, how a boot-wrapped source moves between boot and own
 * rulesets, and how the syncer schedules, limits, loads and cleans up. Most tests drive
 * FakeFetcher objects whose offered files, errors and counters are set or read directly, so no
 * network is needed. ClockedSyncer supplies a clock that moves only when a test moves it, and a
 * captured log whose lines are compared word for word. Temporary directories hold the boot files
 * and caches. The time-out test is the exception that waits in real time.
 */
#include "sentrel/firewall/rulesets/syncer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "sentrel/firewall/rulesets/boot_fetcher.h"
#include "sentrel/firewall/core/ruleset_store.h"
#include "sentrel/firewall/rulesets/syncer_test_util.h"
#include "sentrel/storage/storage.h"

namespace harbell::sentrel::firewall {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::CapturedLog;
using testing::FakeFetcher;
using testing::rulesetYAML;
using testing::tempDir;
using testing::writeFile;

// Folds an open error into the returned text, so content and failure can both be checked with one
// string comparison.
std::string readAll(RulesetFetcher& f, const std::string& name) {
  auto in = f.Open({}, name);
  if (!in) return "error: " + in.error().message();
  std::stringstream ss;
  ss << (*in)->rdbuf();
  return ss.str();
}

// Interval and time-out are left unset, so tests that read them see the defaults. The URL is not
// contacted, because building a fetcher does not sync it.
FirewallRulesetConfig httpEntry(const std::string& name, const std::string& bootPath = "") {
  FirewallRulesetConfig e;
  e.HTTP.emplace();
  e.HTTP->Name = name;
  e.HTTP->URL = "http://127.0.0.1:9/rules.tar.gz";
  e.HTTP->SubPath = "rules";
  e.HTTP->BootPath = bootPath;
  return e;
}

// Uses the list form SubPaths where httpEntry uses the single SubPath, so both ways of naming the
// rules are compiled. The repository does not exist, which shows that compiling does not need it.
FirewallRulesetConfig gitEntry(const std::string& name) {
  FirewallRulesetConfig e;
  e.Git.emplace();
  e.Git->Name = name;
  e.Git->URL = "file:///nonexistent/repo.git";
  e.Git->SubPaths = {"rules", "more"};
  return e;
}

FirewallRulesetConfig pathEntry(const std::string& p) {
  FirewallRulesetConfig e;
  e.Path = p;
  return e;
}

TEST(CompileRulesetFetchers, BuildsRemoteEntriesInOrderAndRefusesBadOnes) {
  std::string cache = tempDir();
  std::string boot = tempDir();
  // Written in the order b, a with two different extensions, so the sorted result checked below
  // cannot come from creation order. The text file must not be listed.
  writeFile(boot + "/rules/b.yaml", rulesetYAML("b", {"x"}));
  writeFile(boot + "/rules/a.yml", rulesetYAML("a", {"y"}));
  writeFile(boot + "/rules/notes.txt", "not a ruleset");
  // This directory exists and has the sub path, but holds no ruleset in it, which is a different
  // error from a directory that is missing.
  std::string emptyBoot = tempDir();
  fs::create_directories(emptyBoot + "/rules");
  writeFile(emptyBoot + "/rules/readme.txt", "x");

  // The local entry in the middle, padded with spaces, must be dropped without leaving a gap:
  // three entries give two fetchers.
  auto ok = compileRulesetFetchers({gitEntry("corp"), pathEntry(" /etc/rules "), httpEntry("feed", boot)}, cache,
                                   CapturedLog().logger);
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0]->Name(), "corp");
  EXPECT_EQ((*ok)[0]->CacheDir(), cache + "/git/corp");
  // Without a boot path the fetcher is handed back unwrapped, so the cast gives null; the http
  // entry after it has one and must be wrapped.
  EXPECT_EQ(dynamic_cast<bootFetcher*>((*ok)[0].get()), nullptr);
  auto* b = dynamic_cast<bootFetcher*>((*ok)[1].get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->CacheDir(), cache + "/http/feed");
  EXPECT_EQ(b->bootRulesets(), (std::vector<std::string>{"rules/a.yml", "rules/b.yaml"}));
  EXPECT_EQ((*ok)[1]->Interval(), std::chrono::hours(1));
  EXPECT_EQ((*ok)[1]->FetchTimeout(), std::chrono::seconds(30));

  struct Case {
    std::string name;
    std::vector<FirewallRulesetConfig> entries;
    std::string want;
  };
  // Taken from a valid entry with just the URL cleared, so the error can have no other cause.
  FirewallRulesetConfig noURL = httpEntry("feed");
  noURL.HTTP->URL.clear();
  // Positions in the wanted texts count local entries too: in the first case the clash is between
  // 0 and 2, with the path entry at 1.
  const std::vector<Case> cases = {
      {"duplicate name across a path entry",
       {httpEntry("rules"), pathEntry("/x"), httpEntry("rules")},
       "ruleset[2]: duplicate remote ruleset name \"rules\" (already used by ruleset[0])"},
      {"git and http sharing a name", {gitEntry("same"), httpEntry("same")},
       "ruleset[1]: duplicate remote ruleset name \"same\" (already used by ruleset[0])"},
      {"invalid entry", {pathEntry("/x"), noURL},
       "ruleset[1]: http ruleset \"feed\": firewall.rulesets[].http: url is required"},
      {"boot sub path without rulesets", {httpEntry("feed", emptyBoot)},
       "ruleset[0]: ruleset \"feed\": boot_path \"" + emptyBoot + "\": no ruleset found at \"rules\""},
      {"missing boot directory", {httpEntry("feed", emptyBoot + "/gone")},
       "ruleset[0]: ruleset \"feed\": boot_path \"" + emptyBoot + "/gone\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = compileRulesetFetchers(c.entries, cache, CapturedLog().logger);
    ASSERT_FALSE(r);
    // Compared by prefix because the text for a missing directory ends in a system message that
    // can differ between platforms.
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.want));
  }
  // Called directly, since compileRulesetFetchers validates each entry before it gets this far.
  auto none = newRulesetFetcher(FirewallRulesetConfig{}, cache, CapturedLog().logger);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "unsupported ruleset source");
  // A list with no remote entries is a success with no fetchers, not an error.
  auto empty = compileRulesetFetchers({pathEntry("/a")}, cache, CapturedLog().logger);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The four states of a boot-wrapped source and the moves between them.
TEST(BootFetcher, OffersBootRulesetsUntilItsOwnHaveLoadedOnce) {
  // The steps below build on one another: each starts from the state the one before has left, so
  // their order cannot be changed.
  std::string boot = tempDir();
  writeFile(boot + "/rules/a.yaml", "boot a");
  auto inner = std::make_shared<FakeFetcher>("feed");
  auto b = newBootFetcher(inner, boot, {"rules"});
  ASSERT_TRUE(b) << b.error().message();
  bootFetcher& f = **b;

  // On boot rulesets: the wrapped source offers nothing.
  EXPECT_TRUE(f.booting());
  EXPECT_EQ(f.Rulesets(), (std::vector<std::string>{"rules/a.yaml"}));
  EXPECT_EQ(readAll(f, "rules/a.yaml"), "boot a");
  // The name is refused because it is not among the listed boot rulesets, so a path that climbs
  // out of the directory is not opened.
  EXPECT_EQ(readAll(f, "rules/../../etc/passwd"), "error: ruleset \"feed\": \"rules/../../etc/passwd\" is not in boot_path");
  // Loading the boot files must not count as loading the source's own, or the fall-back would be
  // given up too early.
  f.MarkLoaded();
  EXPECT_FALSE(f.ownLoaded());

  // Own rulesets pending.
  inner->next = {{"own.yaml", "own"}};
  auto s = f.Sync({}, nullptr);
  ASSERT_TRUE(s);
  EXPECT_TRUE(*s);
  EXPECT_FALSE(f.booting());
  EXPECT_EQ(f.Rulesets(), (std::vector<std::string>{"own.yaml"}));
  EXPECT_EQ(readAll(f, "own.yaml"), "own");

  // Forced back to boot: offers the boot files, a load marks nothing.
  f.force();
  EXPECT_TRUE(f.booting());
  EXPECT_EQ(f.Rulesets(), (std::vector<std::string>{"rules/a.yaml"}));
  // The counter is saved because the check is that it stays the same, whatever the earlier steps
  // made of it.
  int marks = inner->marks;
  f.MarkLoaded();
  EXPECT_EQ(inner->marks, marks);
  EXPECT_FALSE(f.ownLoaded());

  // A failed sync leaves it forced; a good one ends it and reports a change
  // although the wrapped source saw none.
  inner->syncError = "unreachable";
  EXPECT_FALSE(f.Sync({}, nullptr));
  EXPECT_TRUE(f.forced());
  inner->syncError.clear();
  // Marks the wrapped source's files as already loaded, so it reports no change by itself. The
  // true below can then come only from leaving the forced state, and the next sync, with nothing
  // left to report, gives false.
  inner->loaded = inner->files;
  s = f.Sync({}, nullptr);
  ASSERT_TRUE(s);
  EXPECT_TRUE(*s);
  EXPECT_FALSE(f.forced());
  s = f.Sync({}, nullptr);
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);

  // Own rulesets loaded: final.
  f.MarkLoaded();
  EXPECT_TRUE(f.ownLoaded());
  // The saved count goes up by exactly one: this is the first mark passed on to the wrapped source
  // since it was forced.
  EXPECT_EQ(inner->marks, marks + 1);
}

TEST(BootFetcher, RestoreLogsWhatTheSourceStartsOn) {
  std::string boot = tempDir();
  writeFile(boot + "/rules/a.yaml", "a");
  writeFile(boot + "/rules/b.yaml", "b");
  // cache is what the fake finds when it restores, an empty restoreError means the restore works,
  // and want is the full log in order.
  struct Case {
    std::string name;
    std::map<std::string, std::string> cache;
    std::string restoreError;
    std::vector<std::string> want;
  };
  // An unreadable cache logs two lines, the warning and then the same boot message as with no
  // cache, because a failed restore does not stop the start.
  const std::vector<Case> cases = {
      {"no cache", {}, "", {"level=INFO msg=\"starting on boot rulesets until the first sync\" fetcher=feed boot_path=" + boot + " rulesets=2"}},
      {"cache from an earlier run", {{"x.yaml", "x"}}, "",
       {"level=INFO msg=\"starting on cached rulesets until the first sync\" fetcher=feed rulesets=1"}},
      {"unreadable cache", {}, "corrupt",
       {"level=WARN msg=\"could not restore the ruleset cache\" fetcher=feed err=corrupt",
        "level=INFO msg=\"starting on boot rulesets until the first sync\" fetcher=feed boot_path=" + boot + " rulesets=2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<FakeFetcher>("feed");
    inner->restored = c.cache;
    inner->restoreError = c.restoreError;
    auto b = newBootFetcher(inner, boot, {"rules"});
    ASSERT_TRUE(b);
    CapturedLog log;
    (*b)->restore({}, log.logger);
    std::vector<std::string> got;
    // Every line is collected, not just matching ones, so an extra message would fail the case as
    // well.
    for (const auto& e : log.handler->entries()) got.push_back(e.line);
    EXPECT_EQ(got, c.want);
  }
}

// A syncer on a clock the test moves.
struct ClockedSyncer {
  // The clock lambda reads now through this, so a test moves time by changing the member, and the
  // object must stay in place. Setting the clock after construction is early enough, as the
  // syncer's constructor does not read it.
  explicit ClockedSyncer(std::vector<RulesetFetcherPtr> fs) : syncer(std::move(fs), log.logger) {
    syncer.setClock([this] { return now; });
  }
  // log is declared before syncer because the syncer is built with its logger, and it is destroyed
  // after it.
  CapturedLog log;
  // Ten hours past the zero time puts the initial due times well in the past, and lets the tests
  // speak of 10:00 and 11:00.
  rulesetSyncer::Clock::time_point now = rulesetSyncer::Clock::time_point() + std::chrono::hours(10);
  rulesetSyncer syncer;
};

TEST(RulesetSyncer, FailedSyncKeepsWhatIsOfferedOrFails) {
  std::string boot = tempDir();
  writeFile(boot + "/rules/a.yaml", "a");
  // Three sources fail with the same error and differ only in what they can still offer: a cache,
  // boot rulesets or nothing. The first two must give a quiet false, the last the error itself.
  auto cached = std::make_shared<FakeFetcher>("cached");
  cached->files = {{"c.yaml", "c"}};
  cached->syncError = "connection refused";
  auto bare = std::make_shared<FakeFetcher>("bare");
  bare->syncError = "connection refused";
  auto bootInner = std::make_shared<FakeFetcher>("booted");
  bootInner->syncError = "connection refused";
  auto booted = *newBootFetcher(bootInner, boot, {"rules"});
  // bare is last on purpose: syncAll reaches the other two before the error ends the loop.
  ClockedSyncer s({cached, booted, bare});

  auto r = s.syncer.fetch({}, 0);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  r = s.syncer.fetch({}, 1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(s.log.lines("fetcher sync failed, using cached ruleset"),
            (std::vector<std::string>{"level=WARN msg=\"fetcher sync failed, using cached ruleset\" fetcher=cached err=\"connection refused\""}));
  EXPECT_EQ(s.log.lines("fetcher sync failed, using boot rulesets"),
            (std::vector<std::string>{"level=WARN msg=\"fetcher sync failed, using boot rulesets\" fetcher=booted err=\"connection refused\""}));
  r = s.syncer.fetch({}, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connection refused");

  // A full sync stops at the first error; the start sync skips boot-wrapped
  // sources and fails on a source that can neither sync nor offer a cache.
  EXPECT_FALSE(s.syncer.syncAll({}));
  // syncAll has already synced the boot-wrapped source, so its count is saved here. The start sync
  // must leave it as it is and do one restore in its place.
  int bootSyncs = bootInner->syncs;
  auto st = s.syncer.syncAtStart({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connection refused");
  EXPECT_EQ(bootInner->syncs, bootSyncs);
  EXPECT_EQ(bootInner->restores, 1);
}

TEST(RulesetSyncer, DueTimesMoveOneIntervalPastEachAttempt) {
  // Three sources at 10:00: one fails but has a cache, one succeeds every ten minutes, and one
  // with a zero interval must be left out of both syncDue and nextSync.
  auto failing = std::make_shared<FakeFetcher>("failing");
  failing->files = {{"f.yaml", "f"}};
  failing->syncError = "timeout";
  auto good = std::make_shared<FakeFetcher>("good");
  good->interval = std::chrono::minutes(10);
  good->next = {{"g.yaml", "g"}};
  auto unpolled = std::make_shared<FakeFetcher>("unpolled");
  unpolled->interval = Duration::zero();
  ClockedSyncer s({failing, good, unpolled});
  EXPECT_EQ(s.log.lines("invalid polling interval, fetcher will not be polled"),
            (std::vector<std::string>{"level=WARN msg=\"invalid polling interval, fetcher will not be polled\" fetcher=unpolled interval=0s"}));

  // Never synced: due at once.
  EXPECT_EQ(s.syncer.nextSync(), std::make_pair(Duration::zero(), true));
  // One failing source does not stop the others, and its failure is only a warning.
  EXPECT_TRUE(s.syncer.syncDue({}));
  EXPECT_EQ(failing->syncs, 1);
  EXPECT_EQ(good->syncs, 1);
  EXPECT_EQ(unpolled->syncs, 0);
  EXPECT_EQ(s.log.count("sync failed during polling"), 0u);  // it still offers its cache
  EXPECT_EQ(s.syncer.nextSync(), std::make_pair(Duration(std::chrono::minutes(10)), true));

  // At 10:30 the good source, due since 10:10, is synced once and not three times, as missed
  // intervals are not made up. Its next due time is 10:40, which gives the ten minutes below.
  s.now += std::chrono::minutes(30);
  s.syncer.syncDue({});
  EXPECT_EQ(failing->syncs, 1);  // failed at 10:00, next due at 11:00
  EXPECT_EQ(good->syncs, 2);
  EXPECT_EQ(s.syncer.nextSync(), std::make_pair(Duration(std::chrono::minutes(10)), true));
  // Now 11:00, exactly the failing source's due time; a due time equal to the present counts as
  // due.
  s.now += std::chrono::minutes(30);
  s.syncer.syncDue({});
  EXPECT_EQ(failing->syncs, 2);

  // A source with nothing to offer fails the poll's fetch: a warning, and
  // the others are still synced.
  auto bare = std::make_shared<FakeFetcher>("bare");
  bare->syncError = "refused";
  auto other = std::make_shared<FakeFetcher>("other");
  ClockedSyncer p({bare, other});
  p.syncer.syncDue({});
  EXPECT_EQ(p.log.lines("sync failed during polling"),
            (std::vector<std::string>{"level=WARN msg=\"sync failed during polling\" fetcher=bare err=refused"}));
  EXPECT_EQ(other->syncs, 1);

  // The zero wait also occurs when a source is due at once, as at the top of this test; the false
  // is what tells the two apart.
  ClockedSyncer none({unpolled});
  EXPECT_EQ(none.syncer.nextSync(), std::make_pair(Duration::zero(), false));
}

TEST(RulesetSyncer, SyncIsCutOffAtItsFetchTimeoutAndSeesTheBudget) {
  // The slow fake returns only once its stop token fires, so syncAll can finish only if the 200 ms
  // limit reaches it.
  auto slow = std::make_shared<FakeFetcher>("slow");
  slow->blockUntilStopped = true;
  slow->timeout = std::chrono::milliseconds(200);
  auto noTimeout = std::make_shared<FakeFetcher>("untimed");
  noTimeout->timeout = Duration::zero();
  ClockedSyncer s({slow, noTimeout});
  EXPECT_EQ(s.log.count("invalid fetch timeout, fetcher will not be polled"), 1u);
  // Measured on the real clock, because the time limit runs on a thread and not on the syncer's
  // replaceable clock. The upper bound is loose to allow for a busy machine.
  auto start = std::chrono::steady_clock::now();
  auto r = s.syncer.syncAll({});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sync stopped");
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(5));

  slow->blockUntilStopped = false;
  std::string dir = tempDir();
  // The tree holds 4096 bytes and the monitor is made with 1024, so growth must be refused. The
  // sync still succeeds: the fake just records what canGrow told it.
  writeFile(dir + "/git/x/blob", std::string(4096, 'x'));
  auto monitor = storage::Monitor::New(dir, 1024, s.log.logger);
  s.syncer.setMonitor(monitor);
  monitor->EvaluateUsage(4096);
  ASSERT_TRUE(s.syncer.syncAll({}));
  EXPECT_FALSE(slow->lastCanGrow);
  // Zero over both calls: the first ended before reaching this source, and the second skipped it
  // for its zero time-out.
  EXPECT_EQ(noTimeout->syncs, 0);
  // The first full sync ended at the slow source's error, before this one.
  EXPECT_EQ(s.log.lines("invalid fetch timeout, skipping fetcher"),
            (std::vector<std::string>{"level=WARN msg=\"invalid fetch timeout, skipping fetcher\" fetcher=untimed timeout=0s"}));
}

TEST(RulesetSyncer, LoadNamesInputsAndTellsWhichSourceFailed) {
  auto a = std::make_shared<FakeFetcher>("a");
  a->files = {{"one.yaml", rulesetYAML("one", {"x"})}};
  auto b = std::make_shared<FakeFetcher>("b");
  // The bracket is left open, so parsing fails in the second source after the first has loaded,
  // and the lookup must not simply return the first fetcher.
  b->files = {{"two.yaml", "id: [broken"}};
  ClockedSyncer s({a, b});
  RulesetStore store(s.log.logger);
  Status st;
  {
    // The braces end the read lock before fallBackToBoot is called, an order callers must keep
    // because that method may take the same mutex for writing.
    auto lock = s.syncer.readLock();
    st = s.syncer.load({}, store);
  }
  ASSERT_FALSE(st);
  // Checked by prefix, since the parser's own message follows the input name.
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("loading ruleset \"b:two.yaml\": "));
  EXPECT_EQ(s.syncer.failedFetcher(st.error()), b);
  EXPECT_EQ(s.syncer.failedFetcher(Error("other")), nullptr);
  // Not boot-wrapped: no fall-back.
  EXPECT_EQ(s.syncer.fallBackToBoot(st.error()), nullptr);

  b->files = {{"two.yaml", rulesetYAML("two", {"y"})}};
  // A new store is needed because the first one had already taken a's ruleset when b failed.
  RulesetStore good(s.log.logger);
  {
    auto lock = s.syncer.readLock();
    ASSERT_TRUE(s.syncer.load({}, good));
    // Called under the same lock as load, so no sync can change what is on offer between loading
    // it and marking it.
    s.syncer.markLoaded();
  }
  std::vector<std::string> ids;
  for (const auto& r : good.Refs()) ids.push_back(r.ID);
  // The references come out in fetcher order, which is the order load adds them in.
  EXPECT_EQ(ids, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(a->marks, 1);
  EXPECT_EQ(b->marks, 1);
}

TEST(RulesetSyncer, CleanupRemovesOnlyMarkedCachesNoSourceOwns) {
  std::string cache = tempDir();
  // The active fetcher's directory is marked like the stale ones, so being in use is all that
  // keeps it.
  auto active = std::make_shared<FakeFetcher>("keep", cache + "/git/keep");
  writeFile(cache + "/git/keep/sentrel-git-cache", "");
  writeFile(cache + "/git/renamed/sentrel-git-cache", "");
  // A file in a nested folder shows that the whole tree is removed, not just an empty directory.
  writeFile(cache + "/git/renamed/objects/pack", "data");
  writeFile(cache + "/git/foreign/important.txt", "someone else's");
  writeFile(cache + "/git/stray-file", "x");
  writeFile(cache + "/http/old/.sentrel-http-cache", "");
  writeFile(cache + "/http/.staging-1/.sentrel-http-cache", "");
  writeFile(cache + "/http/gitmarked/sentrel-git-cache", "");  // the other kind's marker does not count
  // Marked, but outside the git and http folders, so the cleanup does not look at it and logs
  // nothing about it.
  writeFile(cache + "/elsewhere/sentrel-git-cache", "");
  // The link's target is a stale git cache that is removed first, as the git folder is handled
  // before http. The link is then left dangling, which is why it is checked below with is_symlink:
  // exists would follow it and report false.
  fs::create_directory_symlink(cache + "/git/renamed", cache + "/http/link");
  ClockedSyncer s({active});
  s.syncer.cleanupStaleCaches(cache);

  EXPECT_TRUE(fs::exists(cache + "/git/keep"));
  EXPECT_FALSE(fs::exists(cache + "/git/renamed"));
  EXPECT_FALSE(fs::exists(cache + "/http/old"));
  EXPECT_FALSE(fs::exists(cache + "/http/.staging-1"));
  EXPECT_TRUE(fs::exists(cache + "/git/foreign/important.txt"));
  EXPECT_TRUE(fs::exists(cache + "/git/stray-file"));
  EXPECT_TRUE(fs::exists(cache + "/http/gitmarked"));
  EXPECT_TRUE(fs::exists(cache + "/elsewhere"));
  EXPECT_TRUE(fs::is_symlink(cache + "/http/link"));
  // Git comes before http, and within http the names are sorted: ".staging-1" precedes "old"
  // because a dot sorts before letters.
  EXPECT_EQ(s.log.lines("removed stale ruleset cache"),
            (std::vector<std::string>{"level=INFO msg=\"removed stale ruleset cache\" path=" + cache + "/git/renamed",
                                      "level=INFO msg=\"removed stale ruleset cache\" path=" + cache + "/http/.staging-1",
                                      "level=INFO msg=\"removed stale ruleset cache\" path=" + cache + "/http/old"}));
  // The four are git/foreign, git/stray-file, http/gitmarked and http/link: entries in a kind
  // folder that are neither active nor a marked directory of that kind.
  EXPECT_EQ(s.log.count("failed to remove stale ruleset cache"), 4u);

  // Missing kind folders are passed over silently.
  std::string bare = tempDir();
  ClockedSyncer quiet({active});
  quiet.syncer.cleanupStaleCaches(bare);
  // An empty log also shows that this fetcher's interval and time-out gave no warning when the
  // syncer was built.
  EXPECT_TRUE(quiet.log.messages().empty());
}

}  // namespace
}  // namespace harbell::sentrel::firewall

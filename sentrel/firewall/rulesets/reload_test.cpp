/*
 * Runs real ruleset loads, reloads, polls and starts over rule files in temporary directories and
 * checks what got published, counted, logged and announced. Harness wires the reloader to hooks
 * that build a policy from the new store and put it in an atomic pointer; the tests then ask that
 * policy which ruleset decides for a package. A typical test loads once with reloadRulesets or
 * start, changes the files or the source's next content, then reloads or polls. Time is a plain
 * field, so a source becomes due again only when the test moves it. The last test uses git and
 * HTTP sources in place of the fake fetchers.
 */
#include "sentrel/firewall/rulesets/reload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "sentrel/firewall/rulesets/boot_fetcher.h"
#include "sentrel/firewall/proxy/firewall_test_util.h"
#include "sentrel/firewall/core/ruleset_store.h"
#include "sentrel/firewall/rulesets/syncer_test_util.h"
#include "sentrel/storage/storage.h"
#include "base/files.h"
#include "base/http/server.h"

namespace harbell::sentrel::firewall {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::FakeFetcher;
using testing::rulesetYAML;
using testing::StatusCounter;
using testing::target;
using testing::tempDir;
using testing::writeFile;

// The references come from the store being published, so a ruleset that a reload adds or drops
// enters or leaves the policy with no other wiring. The action is fixed here and does not follow
// cfg.DefaultAction: a test that sets that field changes the log lines, not the served policy.
model::Policy defaultDef(const RulesetStore& store) {
  model::Policy def;
  def.ID = "default";
  def.Mode = "normal";
  def.DefaultAction = "allow";
  def.SeverityDenyThreshold = 9;
  def.SeverityAllowThreshold = 4;
  def.Rulesets = store.Refs();
  return def;
}

// A reloader whose proxy is a policy published through an atomic pointer,
// the way the proxy swaps its serving set.
struct Harness {
  // The hooks and the clock capture this, so a Harness must stay where it was built; its mutex
  // member already rules out copying and moving. Passing the same localDir to a second Harness
  // gives it the first one's work directory, which is how a restart is played.
  explicit Harness(std::vector<RulesetFetcherPtr> fetchers = {}, std::string localDir = tempDir())
      : dir(std::move(localDir)) {
    cfg.DefaultAction = "allow";
    cfg.WorkDir = dir + "/work";
    auto m = std::make_shared<Metrics>();
    m->RulesetReloadsTotal = counter;
    std::unique_ptr<rulesetSyncer> syncer;
    if (!fetchers.empty()) {
      syncer = std::make_unique<rulesetSyncer>(std::move(fetchers), log.logger);
      // The lambda reads now at each call, so adding to the field moves time. The field has no
      // lock: change it before starting a thread that polls, not while one runs.
      syncer->setClock([this] { return now; });
    }
    rulesetReloadHooks hooks;
    hooks.setRulesets = [this](const RulesetStorePtr& store) -> Status {
      // Stands before the error check, so it counts attempts: a refused store is counted too.
      ++publishes;
      if (!publishError.empty()) return fail(Error(publishError));
      // A build error returns from here, before served is touched, so readers keep the former
      // policy.
      HB_ASSIGN_OR_RETURN(PolicyPtr p, store->Build(defaultDef(*store)));
      served.store(p);
      return ok();
    };
    hooks.sendWebhook = [this](std::stop_token) { ++webhooks; };
    // Gives a copy of cfg as it is at the call, so a test may still edit the field after
    // construction.
    hooks.config = [this] { return cfg; };
    reloader = std::make_unique<rulesetReloader>(log.logger, m, mu, std::move(hooks), std::move(syncer),
                                                 std::vector<std::string>{dir + "/rules"});
    // With the directory in place, a case without files loads an empty store and does not depend
    // on how a missing path is treated.
    fs::create_directories(dir + "/rules");
  }
  void write(const std::string& name, const std::string& text) { writeFile(dir + "/rules/" + name, text); }
  void remove(const std::string& name) { fs::remove(dir + "/rules/" + name); }
  // The ruleset that decides for an npm package under the served policy.
  std::string decider(const std::string& pkg) const {
    auto p = served.load();
    // Keeps "nothing published yet" apart from an empty result of Evaluate, which gives an empty
    // string. For a package that no rule names, the tests expect "default".
    if (!p) return "<none>";
    auto r = p->Engine.Evaluate(target("pkg:npm/" + pkg + "@1.0.0"));
    return r ? r->RulesetID : "";
  }

  std::string dir;
  FirewallConfig cfg;
  CapturedLog log;
  std::mutex mu;
  // Created by its member initializer, so it already exists when the constructor body puts it into
  // the metrics. The tests read the same object the reloader counts on.
  std::shared_ptr<StatusCounter> counter = std::make_shared<StatusCounter>();
  std::atomic<PolicyPtr> served;
  std::atomic<int> publishes{0}, webhooks{0};
  std::string publishError;
  // A fixed start, so whether a source is due depends on what a test adds and not on the time of
  // the run.
  rulesetSyncer::Clock::time_point now = rulesetSyncer::Clock::time_point() + std::chrono::hours(10);
  // Declared last so that it is destroyed first: it holds a reference to mu, and its hooks and
  // clock reach the other fields.
  std::unique_ptr<rulesetReloader> reloader;
};

// The one rule sets a severity in place of an action. The values used, 7 and 8, both lie between
// the thresholds 4 and 9 of defaultDef, so the test shows a change being counted although no
// threshold is crossed.
std::string severityRuleset(int severity) {
  return "id: sev\nrules:\n  - id: r\n    severity: " + std::to_string(severity) +
         "\n    match:\n      - purl: pkg:npm/sev\n";
}

TEST(ReloadRules, ReportsWhatChangedAndSkipsUnchangedInputs) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> before, after;
    bool published;
    std::vector<std::string> lines;  // "rulesets reloaded" and the warnings after it
  };
  std::map<std::string, std::string> thirty;
  for (int i = 0; i < 30; ++i) {
    char id[8];
    // i = 0 gives n29 and i = 29 gives n00, but the map sorts its keys, so the files are still
    // written from n00 upwards.
    std::snprintf(id, sizeof id, "n%02d", 29 - i);
    thirty[std::string(id) + ".yaml"] = rulesetYAML(id, {std::string("p") + id});
  }
  // The log line names only the first 25 of the 30 sorted IDs, n00 to n24, while rulesets_changed
  // still says 30: the list is cut, the count is not. A list of several IDs contains spaces, hence
  // the quotes around it in the expected line.
  std::string first25;
  for (int i = 0; i < 25; ++i) first25 += (i ? " " : "") + fmt::format("n{:02d}", i);
  // In the mixed case rules_changed=7 is the 2 rules gone with a, the 4 that came with b and the 1
  // changed in c; c's new date adds nothing. rules=7 is another sum: the 4 rules of b and the 3 of
  // c now loaded.
  const std::vector<Case> cases = {
      {"date lines only",
       {{"a.yaml", rulesetYAML("a", {"x"}, "2024-01-01")}},
       {{"a.yaml", rulesetYAML("a", {"x"}, "2025-06-30")}},
       false,
       {}},
      {"added, removed and changed",
       {{"a.yaml", rulesetYAML("a", {"x", "y"})}, {"c.yaml", rulesetYAML("c", {"u", "v", "w"})}},
       {{"b.yaml", rulesetYAML("b", {"p", "q", "r", "s"})}, {"c.yaml", rulesetYAML("c", {"u", "changed", "w"}, "2025-01-01")}},
       true,
       {"level=INFO msg=\"rulesets reloaded\" changed=[c] added=[b] removed=[a] rulesets_changed=3 rules_changed=7 rulesets=2 rules=7"}},
      {"title only",
       {{"c.yaml", rulesetYAML("c", {"u"})}},
       {{"c.yaml", rulesetYAML("c", {"u"}, "2024-01-01", "Renamed")}},
       true,
       {"level=INFO msg=\"rulesets reloaded\" changed=[c] rulesets_changed=1 rules_changed=0 rulesets=1 rules=1"}},
      {"severity 7 to 8 counts as a changed rule",
       {{"s.yaml", severityRuleset(7)}},
       {{"s.yaml", severityRuleset(8)}},
       true,
       {"level=INFO msg=\"rulesets reloaded\" changed=[sev] rulesets_changed=1 rules_changed=1 rulesets=1 rules=1"}},
      {"thirty added",
       {},
       thirty,
       true,
       {"level=INFO msg=\"rulesets reloaded\" added=\"[" + first25 + "]\" rulesets_changed=30 rules_changed=30 rulesets=30 rules=30"}},
      {"down to none",
       {{"a.yaml", rulesetYAML("a", {"x"})}},
       {},
       true,
       {"level=INFO msg=\"rulesets reloaded\" removed=[a] rulesets_changed=1 rules_changed=1 rulesets=0 rules=0",
        "level=WARN msg=\"running without any rulesets, only the default action applies to all traffic\" default_action=allow"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& [n, t] : c.before) h.write(n, t);
    // This load publishes whatever the inputs are, so even the case that begins without files has
    // a store to compare with. It accounts for one success and one publish, which is why the
    // expected totals below start at 1.
    ASSERT_TRUE(h.reloader->reloadRulesets({}));
    EXPECT_EQ(h.log.count("loaded rulesets"), 1u);
    auto first = h.reloader->current();
    // Removal has to come first: before and after share file names, and the other order would
    // delete files just written.
    for (const auto& [n, t] : c.before) h.remove(n);
    for (const auto& [n, t] : c.after) h.write(n, t);

    ASSERT_TRUE(h.reloader->ReloadRules({}));
    EXPECT_EQ(h.webhooks.load(), c.published ? 1 : 0);
    EXPECT_EQ(h.counter->count("success"), c.published ? 2 : 1);
    // Compares the pointers, not the contents: a skipped reload must leave the very same store
    // object current.
    EXPECT_EQ(h.reloader->current() != first, c.published);
    if (!c.published) {
      EXPECT_EQ(h.log.lines("rulesets unchanged, keeping the running rules"),
                (std::vector<std::string>{"level=DEBUG msg=\"rulesets unchanged, keeping the running rules\""}));
      EXPECT_EQ(h.publishes.load(), 1);
    }
    std::vector<std::string> got;
    bool after = false;
    for (const auto& e : h.log.handler->entries()) {
      // Stays true from the reload line on, so the warnings that follow it are kept and everything
      // the first load logged is dropped. When nothing is published that line never appears and
      // got stays empty, as the first case expects.
      after = after || e.message == "rulesets reloaded";
      if (after && e.level >= log::Level::kInfo) got.push_back(e.line);
    }
    EXPECT_EQ(got, c.lines);
  }
}

// The compiled rulesets keep a digest per rule, not the decoded rules: a
// change to any field a rule file sets is still one changed rule, a rule
// renamed is one removed and one added, and rules only moved change nothing.
TEST(ReloadRules, CountsAChangeToAnyFieldOfARule) {
  // A second rule that is the same before and after, so a count of 1 shows that rules are compared
  // one by one and not as a whole file.
  const std::string keep = "  - id: keep\n    action: deny\n    match:\n      - purl: pkg:npm/keep\n";
  auto ruleset = [&](const std::string& head, const std::string& rule, bool keepFirst = false) {
    std::string rules = keepFirst ? keep + rule : rule + keep;
    return "id: f\n" + head + "rules:\n" + rules;
  };
  const std::string base =
      "  - id: r\n    action: deny\n    priority: 5\n    reason: bad\n    match:\n      - purl: pkg:npm/a@1.0.0\n";
  // Replaces the first occurrence of from in base. A text that is not found fails the test but
  // still returns base, because gtest's fatal assertions cannot be used in a function that returns
  // a value.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string r = base;
    size_t at = r.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? r : r.replace(at, from.size(), to);
  };
  const std::string match = "    match:\n      - purl: pkg:npm/a@1.0.0\n";
  struct Case {
    std::string name, head, rule;
    bool keepFirst;
    std::string line;  // after "rulesets reloaded"
    std::string before = {};  // the rule loaded first, when not base
  };
  // rules=2 includes the untouched keep rule; rules_changed=1 is the edited one.
  const std::string one = "changed=[f] rulesets_changed=1 rules_changed=1 rulesets=1 rules=2";
  // A rename counts 2, r removed and s added, within one changed ruleset. The moved rule gives
  // zero for both counts, yet the reload line is expected: a new order is a changed input and is
  // published, though the difference is empty. A new description or registry marks the ruleset as
  // changed with no rule counted. Writing the same match by parts does count, so the comparison
  // follows how a rule is written.
  const std::vector<Case> cases = {
      {"aliases", "", with("    priority", "    aliases: [r-old]\n    priority"), false, one},
      {"priority", "", with("priority: 5", "priority: 6"), false, one},
      {"action", "", with("action: deny", "action: hide"), false, one},
      {"severity for action", "", with("action: deny", "severity: 9.5"), false, one},
      {"malicious", "", with("reason: bad", "reason: bad\n    malicious: true"), false, one},
      {"reason", "", with("reason: bad", "reason: worse"), false, one},
      {"quarantine days", "", with("reason: bad", "reason: bad\n    quarantine_days: 3"), false, one},
      {"disabled", "", with("reason: bad", "reason: bad\n    disabled: true"), false, one},
      {"match version", "", with("a@1.0.0", "a@1.0.1"), false, one},
      {"match qualifiers", "", with("npm/a@1.0.0", "apk/alpine/a@1.0.0?distro=3.19"), false, one,
       with("npm/a@1.0.0", "apk/alpine/a@1.0.0?distro=3.18")},
      {"match written by parts", "",
       with(match, "    match:\n      - type: npm\n        name: a\n        version: 1.0.0\n"), false, one},
      {"a second match", "", with(match, match + "      - purl: pkg:npm/b\n"), false, one},
      {"exclude", "", with(match, match + "    exclude:\n      - purl: pkg:npm/a@2.0.0\n"), false, one},
      {"renamed", "", with("id: r\n", "id: s\n"), false,
       "changed=[f] rulesets_changed=1 rules_changed=2 rulesets=1 rules=2"},
      {"moved below another", "", base, true, "rulesets_changed=0 rules_changed=0 rulesets=1 rules=2"},
      {"description", "description: other\n", base, false,
       "changed=[f] rulesets_changed=1 rules_changed=0 rulesets=1 rules=2"},
      {"virtual registries", "virtual_registries:\n  - name: npm-team\n", base, false,
       "changed=[f] rulesets_changed=1 rules_changed=0 rulesets=1 rules=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The qualifier case brings its own first rule, with distro=3.18, so that only the qualifier
    // differs from the rule loaded next. Starting from base, the package type would change as
    // well.
    h.write("f.yaml", ruleset("", c.before.empty() ? base : c.before));
    ASSERT_TRUE(h.reloader->reloadRulesets({}));
    h.write("f.yaml", ruleset(c.head, c.rule, c.keepFirst));
    ASSERT_TRUE(h.reloader->ReloadRules({}));
    EXPECT_EQ(h.log.lines("rulesets reloaded"),
              (std::vector<std::string>{"level=INFO msg=\"rulesets reloaded\" " + c.line}));
  }
}

TEST(ReloadRules, FirstLoadReportsCountsAndIgnoredFields) {
  Harness h;
  h.cfg.DefaultAction = "hide";
  h.write("a.yaml",
          "id: a\ncolour: blue\nrules:\n  - id: r0\n    action: deny\n    match:\n      - purl: pkg:npm/x\n"
          "  - id: g\n    action: hide\n    match:\n      - type: npm\n        name: \"y*\"\n");
  h.write("b.yaml", rulesetYAML("b", {"z"}) + "extra: 1\n");
  ASSERT_TRUE(h.reloader->reloadRulesets({}));
  std::vector<std::string> got;
  for (const auto& e : h.log.handler->entries()) {
    if (e.level >= log::Level::kInfo) got.push_back(e.line);
  }
  // The three rules are r0 and g in a and one in b. The full names x and z make the two exact
  // selectors, and y* makes the one pattern selector. Comparing the whole list also fixes the
  // order: the load line first, then one warning per ruleset.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "level=INFO msg=\"loaded rulesets\" default_action=hide rulesets=2 rules=3 exact_selectors=2 pattern_selectors=1",
                     "level=WARN msg=\"ignored unknown ruleset fields\" ruleset=a count=1 fields=[colour]",
                     "level=WARN msg=\"ignored unknown ruleset fields\" ruleset=b count=1 fields=[extra]",
                 }));
  // An unknown field is only reported; the ruleset that carries it still decides.
  EXPECT_EQ(h.decider("x"), "a");
}

TEST(ReloadRules, UpdateRepublishesUnchangedInputsAndReusesTheirCompiledForm) {
  Harness h;
  h.write("a.yaml", rulesetYAML("a", {"x"}) + "colour: blue\n");
  h.write("b.yaml", rulesetYAML("b", {"y"}));
  ASSERT_TRUE(h.reloader->reloadRulesets({}));
  auto first = h.reloader->current();
  // There is no remote source here, so this goes straight to the load. ReloadRules would find the
  // inputs unchanged and publish nothing.
  ASSERT_TRUE(h.reloader->syncAndReload({}));
  EXPECT_NE(h.reloader->current(), first);
  EXPECT_EQ(h.counter->count("success"), 2);
  EXPECT_EQ(h.webhooks.load(), 0);
  EXPECT_EQ(h.log.lines("rulesets reloaded"),
            (std::vector<std::string>{"level=INFO msg=\"rulesets reloaded\" rulesets_changed=0 rules_changed=0 rulesets=2 rules=2"}));
  // Nothing changed: the compiled rulesets are the same objects, and the
  // unknown field is still reported for the new generation.
  auto second = h.reloader->current();
  EXPECT_EQ(second->rulesets()[0], first->rulesets()[0]);
  EXPECT_EQ(second->rulesets()[1], first->rulesets()[1]);
  // One warning from each of the two loads: b has no unknown field, and a's is reported again
  // although a was not recompiled.
  EXPECT_EQ(h.log.count("ignored unknown ruleset fields"), 2u);
  EXPECT_TRUE(second->sameInputs(*first));

  // A new date recompiles that ruleset only (its content checksum covers the
  // date) while the inputs still compare equal.
  h.write("b.yaml", rulesetYAML("b", {"y"}, "2031-01-01"));
  // Has to be the unconditional load: the inputs compare equal in spite of the new date, so
  // ReloadRules would keep the running store and the recompiled b would never show up.
  ASSERT_TRUE(h.reloader->reloadRulesets({}));
  auto third = h.reloader->current();
  EXPECT_EQ(third->rulesets()[0], first->rulesets()[0]);
  EXPECT_NE(third->rulesets()[1], first->rulesets()[1]);
  EXPECT_EQ(third->rulesets()[1]->ruleset.Date, "2031-01-01");
  EXPECT_TRUE(third->sameInputs(*first));
}

TEST(ReloadRules, FailuresKeepThePreviousRulesServing) {
  Harness h;
  h.write("a.yaml", rulesetYAML("a", {"x"}));
  ASSERT_TRUE(h.reloader->reloadRulesets({}));
  auto first = h.reloader->current();
  // Kept so that the check after the failed build can show that the served policy is the same
  // object, not merely an equal one.
  auto policy = h.served.load();

  // A broken local ruleset: the build's error, one failure counted.
  h.write("b.yaml", "id: b\nrules:\n  - id: r\n    action: explode\n    match:\n      - purl: pkg:npm/y\n");
  auto st = h.reloader->ReloadRules({});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("b.yaml"));
  EXPECT_EQ(h.counter->count("failure"), 1);
  EXPECT_EQ(h.reloader->current(), first);
  EXPECT_EQ(h.served.load(), policy);
  EXPECT_EQ(h.webhooks.load(), 0);

  // The proxy refuses the store: its error, nothing counted.
  h.write("b.yaml", rulesetYAML("b", {"y"}));
  h.publishError = "cannot build the default policy";
  st = h.reloader->ReloadRules({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot build the default policy");
  // Still the 1 from the failed build above: a refused publish adds neither a failure nor a
  // success.
  EXPECT_EQ(h.counter->count("failure"), 1);
  EXPECT_EQ(h.counter->count("success"), 1);
  // The refused store was built but must not become current. If it did, the retry below would find
  // the inputs unchanged and never serve b.
  EXPECT_EQ(h.reloader->current(), first);
  EXPECT_EQ(h.decider("y"), "default");

  h.publishError.clear();
  // The files are the same as in the refused attempt. The reload goes ahead because they are
  // compared with the store still in force, which has no b.
  ASSERT_TRUE(h.reloader->ReloadRules({}));
  EXPECT_EQ(h.decider("y"), "b");
  EXPECT_EQ(h.webhooks.load(), 1);
}

TEST(SyncRulesets, ReloadsOnlyWhenAPolledSourceChanged) {
  auto src = std::make_shared<FakeFetcher>("feed");
  src->next = {{"f.yaml", rulesetYAML("f", {"x"})}};
  Harness h({src});
  ASSERT_TRUE(h.reloader->start({}));
  EXPECT_EQ(h.decider("x"), "f");
  // Start has already synced the source, so the next poll is a full hour away.
  EXPECT_EQ(h.reloader->NextSync(), std::make_pair(Duration(std::chrono::hours(1)), true));

  // Not due: nothing synced or built.
  int opens = src->opens;
  ASSERT_TRUE(h.reloader->SyncRulesets({}));
  EXPECT_EQ(src->syncs, 1);
  // Due but unchanged: synced, no store built, no webhook.
  h.now += std::chrono::hours(1);
  ASSERT_TRUE(h.reloader->SyncRulesets({}));
  EXPECT_EQ(src->syncs, 2);
  EXPECT_EQ(src->opens, opens);
  EXPECT_EQ(h.webhooks.load(), 0);
  // Changed: reloaded and announced.
  src->next = {{"f.yaml", rulesetYAML("f", {"y"})}};
  h.now += std::chrono::hours(1);
  ASSERT_TRUE(h.reloader->SyncRulesets({}));
  // The new content replaces the old one and is not merged with it, so x falls back to the
  // default.
  EXPECT_EQ(h.decider("x"), "default");
  EXPECT_EQ(h.decider("y"), "f");
  EXPECT_EQ(h.webhooks.load(), 1);

  // Without fetchers the syncer is null: polling and starting succeed and do nothing, and start
  // does not even publish the local rules.
  Harness local;
  EXPECT_EQ(local.reloader->NextSync(), std::make_pair(Duration::zero(), false));
  EXPECT_TRUE(local.reloader->SyncRulesets({}));
  EXPECT_TRUE(local.reloader->start({}));
  EXPECT_EQ(local.publishes.load(), 0);
}

// A source rewrites its cache during a sync; a reload started meanwhile
// waits for the sync and never loads half of the new cache.
TEST(SyncRulesets, ReloadDuringASyncSeesTheCacheWhole) {
  auto src = std::make_shared<FakeFetcher>("feed");
  src->next = {{"a.yaml", rulesetYAML("a", {"x1"})}, {"b.yaml", rulesetYAML("b", {"y1"})}};
  Harness h({src});
  ASSERT_TRUE(h.reloader->start({}));
  std::atomic<bool> halfway{false};
  // Runs in the middle of the sync and releases src->mu between its two writes. That lock
  // therefore would let a reload read the new a.yaml beside the old b.yaml; only waiting for the
  // whole sync prevents it.
  src->duringSync = [&] {
    {
      std::lock_guard l(src->mu);
      src->files["a.yaml"] = rulesetYAML("a", {"x2"});
    }
    halfway = true;
    // Holds the half-written state open long enough for the main thread to begin its reload.
    // Without the pause the sync could finish first and the test would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard l(src->mu);
    src->files["b.yaml"] = rulesetYAML("b", {"y2"});
  };
  h.now += std::chrono::hours(1);
  std::thread poll([&] { EXPECT_TRUE(h.reloader->SyncRulesets({})); });
  while (!halfway.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(h.reloader->ReloadRules({}));
  // Checked before the join: once ReloadRules returns, both new files must be in force, whichever
  // thread published them.
  EXPECT_EQ(h.decider("x2"), "a");
  EXPECT_EQ(h.decider("y2"), "b");
  poll.join();
  EXPECT_EQ(h.decider("y2"), "b");
  EXPECT_EQ(h.counter->count("failure"), 0);
}

TEST(BootRulesets, ServeUntilTheSourcesOwnRulesetsHaveLoadedOnce) {
  std::string boot = tempDir();
  writeFile(boot + "/rules/boot.yaml", rulesetYAML("boot", {"x"}));
  auto inner = std::make_shared<FakeFetcher>("feed");
  inner->restored = {{"rules/own.yaml", "id: [not yaml"}};  // a cache from an earlier run that does not load
  // Wraps the source so that boot's rules directory can serve in its place while the source's own
  // rulesets have not yet loaded.
  auto b = *newBootFetcher(inner, boot, {"rules"});
  Harness h({b});

  ASSERT_TRUE(h.reloader->start({}));
  EXPECT_EQ(h.log.count("starting on cached rulesets until the first sync"), 1u);
  auto warn = h.log.lines("rulesets did not load, using boot rulesets");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], ::testing::HasSubstr("fetcher=feed err=\"loading ruleset \\\"feed:rules/own.yaml\\\""));
  EXPECT_EQ(h.decider("x"), "boot");
  // Falling back is a successful load, so the broken cache adds a warning but no failure.
  EXPECT_EQ(h.counter->count("failure"), 0);
  EXPECT_TRUE(b->forced());
  // Never synced: the first poll is due at once.
  EXPECT_EQ(h.reloader->NextSync(), std::make_pair(Duration::zero(), true));

  // The next good sync reports a change although the content is the same,
  // so the reload tries the source's own rulesets again (and falls back again).
  ASSERT_TRUE(h.reloader->SyncRulesets({}));
  EXPECT_EQ(h.log.count("rulesets did not load, using boot rulesets"), 2u);
  EXPECT_EQ(h.decider("x"), "boot");

  // Fixed upstream: the own rulesets load and the boot ones are done for.
  inner->next = {{"rules/own.yaml", rulesetYAML("own", {"y"})}};
  h.now += std::chrono::hours(1);
  ASSERT_TRUE(h.reloader->SyncRulesets({}));
  EXPECT_EQ(h.decider("x"), "default");
  EXPECT_EQ(h.decider("y"), "own");
  EXPECT_TRUE(b->ownLoaded());

  // Broken again later: the reload fails and the running rules stay.
  inner->next = {{"rules/own.yaml", "id: [broken"}};
  h.now += std::chrono::hours(1);
  auto st = h.reloader->SyncRulesets({});
  ASSERT_FALSE(st);
  // Still the two earlier warnings: once the source's own rulesets have loaded, a broken update is
  // an ordinary failure and the boot rulesets do not come back.
  EXPECT_EQ(h.log.count("rulesets did not load, using boot rulesets"), 2u);
  EXPECT_EQ(h.counter->count("failure"), 1);
  EXPECT_EQ(h.decider("y"), "own");
}

TEST(Start, PreparesTheCacheAndChecksTheBudget) {
  {
    auto src = std::make_shared<FakeFetcher>("feed");
    // The source has no cache either, so start has nothing to fall back on and fails.
    src->syncError = "connection refused";
    Harness h({src});
    auto st = h.reloader->start({});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "initial ruleset sync: connection refused");
    struct stat sb;
    // The directory exists although the sync failed, so it must be created before the sync.
    ASSERT_EQ(::stat(h.cfg.WorkDir.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
    EXPECT_EQ(h.reloader->current(), nullptr);
  }
  {
    std::string store = tempDir();
    auto src = std::make_shared<FakeFetcher>("feed", store + "/http/feed");
    src->next = {{"f.yaml", rulesetYAML("f", {"x"})}};
    writeFile(store + "/http/feed/.sentrel-http-cache", "");
    // This file alone, at 3000 bytes, exceeds the 2048 given to the monitor below.
    writeFile(store + "/http/feed/blob", std::string(3000, 'x'));
    // No fetcher uses this directory, which makes it a stale cache for start to remove.
    writeFile(store + "/http/gone/.sentrel-http-cache", "");
    Harness h({src});
    h.cfg.Storage.Path = store;
    // Must be set before start, which checks the budget right after its first sync.
    h.reloader->syncer()->setMonitor(storage::Monitor::New(store, 2048, h.log.logger));
    auto st = h.reloader->start({});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(),
                ::testing::MatchesRegex("storage budget exceeded after initial sync: [0-9]+ bytes used, 2048 bytes "
                                        "declared in storage.size"));
    // The stale cache is gone although start failed, so the cleanup comes before the budget check;
    // no publish means the check comes before the load.
    EXPECT_FALSE(fs::exists(store + "/http/gone"));
    EXPECT_EQ(h.publishes.load(), 0);
  }
  {
    auto src = std::make_shared<FakeFetcher>("feed");
    // The sync itself succeeds and the load then rejects the file, so the error carries the load
    // prefix and names the source and the file.
    src->next = {{"f.yaml", "id: f\nrules:\n  - id: r\n    action: nope\n"}};
    Harness h({src});
    auto st = h.reloader->start({});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("initial ruleset load: loading ruleset \"feed:f.yaml\": "));
  }
}

// Readers of the served policy never see one ruleset of a generation next
// to another of a different one.
TEST(ReloadRules, RequestsSeeOneGenerationOrTheOther) {
  Harness h;
  auto version = [&](const std::string& pkg) {
    h.write("a.yaml", rulesetYAML("a", {pkg + "-a"}));
    h.write("b.yaml", rulesetYAML("b", {pkg + "-b"}));
  };
  version("old");
  // A policy has to be served before the readers start, as they use the loaded pointer without a
  // null check.
  ASSERT_TRUE(h.reloader->reloadRulesets({}));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // One loaded policy answers all four questions. Loading again for each could straddle a
        // swap and report a mix that no single policy held.
        auto p = h.served.load();
        auto eval = [&](const std::string& pkg) {
          auto r = p->Engine.Evaluate(target("pkg:npm/" + pkg + "@1.0.0"));
          return r ? r->RulesetID : std::string();
        };
        bool oldGen = eval("old-a") == "a" && eval("old-b") == "b";
        bool newGen = eval("new-a") == "a" && eval("new-b") == "b";
        // Exactly one of the two must hold. With a new a beside an old b, old-a and new-b both go
        // undecided, so both flags are false and the read counts as torn; both true would mean two
        // generations in one policy.
        if (oldGen == newGen) ++torn;
        ++reads;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Old was loaded first, so i = 0 writes new, i = 1 old and so on: each reload finds changed
    // inputs and publishes.
    version(i % 2 == 0 ? "new" : "old");
    ASSERT_TRUE(h.reloader->ReloadRules({}));
  }
  done = true;
  for (auto& t : readers) t.join();
  // Guards against an empty pass, as zero torn reads would mean nothing had no reader run.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // The first load and the 20 reloads.
  EXPECT_EQ(h.counter->count("success"), 21);
}


// Zero means that the whole command line worked; with && the first failing step makes the result
// nonzero.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A git repository reached through the git program and an archive served
// over HTTP on loopback, next to a local directory: the whole path from the
// configuration entries to the served policy, across a restart.
TEST(RealSources, GitAndHTTPRulesetsLoadSyncAndSurviveARestart) {
  std::string root = tempDir();
  std::string repo = root + "/src", bare = root + "/srv/repo.git";
  ASSERT_EQ(sh("git init -q -b main " + repo + " && cd " + repo +
               " && git config user.email t@example.com && git config user.name t"),
            0);
  // git commit fails when nothing changed, so each text has to differ from the one published
  // before it.
  auto publishGit = [&](const std::string& text) {
    writeFile(repo + "/rules/a.yaml", text);
    ASSERT_EQ(sh("cd " + repo + " && git add -A && git commit -q -m change && git push -q --force " + bare +
                 " main 2>/dev/null"),
              0);
  };
  // The first commit cannot go through publishGit, which pushes to the bare repository: that one
  // is only created here, by the clone.
  writeFile(repo + "/rules/a.yaml", rulesetYAML("a", {"git-pkg"}));
  ASSERT_EQ(sh("cd " + repo + " && git add -A && git commit -q -m first && git clone -q --bare " + repo + " " + bare),
            0);

  // Guards archive, which the test replaces while the server's handler may be reading it.
  std::mutex archiveMu;
  std::string archive;
  auto publishHTTP = [&](const std::string& text) {
    writeFile(root + "/stage/rules/b.yaml", text);
    // With -C the archive's paths begin at rules, which is the SubPath the HTTP entry names.
    ASSERT_EQ(sh("tar -czf " + root + "/arch.tar.gz -C " + root + "/stage rules"), 0);
    auto bytes = read_file(root + "/arch.tar.gz");
    ASSERT_TRUE(bytes);
    std::lock_guard l(archiveMu);
    archive = *bytes;
  };
  publishHTTP(rulesetYAML("b", {"http-pkg"}));
  auto server = std::make_unique<http::Server>([&](http::Request& r, http::ResponseWriter& w) {
    if (r.path != "/rules.tar.gz") return http::write_error(w, 404, "not found");
    std::lock_guard l(archiveMu);
    w.headers().set("Content-Type", "application/gzip");
    (void)w.write(archive);
  });
  // Port 0 lets the system pick a free port; the entry's URL reads it back from the server.
  ASSERT_TRUE(server->listen("127.0.0.1:0"));

  std::vector<FirewallRulesetConfig> entries(3);
  entries[0].Git.emplace();
  entries[0].Git->Name = "corp";
  entries[0].Git->URL = "file://" + bare;
  entries[0].Git->SubPath = "rules";
  entries[1].Path = root + "/local";
  entries[2].HTTP.emplace();
  entries[2].HTTP->Name = "feed";
  entries[2].HTTP->URL = "http://127.0.0.1:" + std::to_string(server->port()) + "/rules.tar.gz";
  entries[2].HTTP->SubPath = "rules";
  writeFile(root + "/local/l.yaml", rulesetYAML("l", {"local-pkg"}));
  // Looks like a git cache but belongs to no entry, so start is expected to delete it.
  writeFile(root + "/work/git/renamed/sentrel-git-cache", "");

  // Uses the directory that Harness, given root, sets as its WorkDir, so the fetchers' caches lie
  // where start looks for stale ones.
  auto fetchers = compileRulesetFetchers(entries, root + "/work", CapturedLog().logger);
  ASSERT_TRUE(fetchers) << fetchers.error().message();
  Harness h(*fetchers, root);
  h.reloader->setLocalPaths({root + "/local"});
  auto st = h.reloader->start({});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(fs::exists(root + "/work/git/renamed"));
  EXPECT_EQ(h.decider("local-pkg"), "l");
  EXPECT_EQ(h.decider("git-pkg"), "a");
  EXPECT_EQ(h.decider("http-pkg"), "b");
  std::vector<std::string> order;
  for (const auto& rs : h.reloader->current()->rulesets()) order.push_back(rs->ruleset.ID);
  // The local ruleset comes first although its entry is the second of three; the remote ones
  // follow in the order of their entries.
  EXPECT_EQ(order, (std::vector<std::string>{"l", "a", "b"}));

  // A real change upstream, polled once due.
  publishGit(rulesetYAML("a", {"git-pkg2"}));
  ASSERT_TRUE(h.reloader->SyncRulesets({}));
  EXPECT_EQ(h.webhooks.load(), 0);  // not due yet
  h.now += std::chrono::hours(1);
  ASSERT_TRUE(h.reloader->SyncRulesets({}));
  EXPECT_EQ(h.decider("git-pkg"), "default");
  EXPECT_EQ(h.decider("git-pkg2"), "a");
  EXPECT_EQ(h.webhooks.load(), 1);
  EXPECT_EQ(h.log.lines("rulesets reloaded"),
            (std::vector<std::string>{"level=INFO msg=\"rulesets reloaded\" changed=[a] rulesets_changed=1 rules_changed=1 rulesets=3 rules=3"}));

  // Republished with only new dates: nothing reloads.
  publishGit(rulesetYAML("a", {"git-pkg2"}, "2030-01-01"));
  publishHTTP(rulesetYAML("b", {"http-pkg"}, "2030-01-01"));
  h.now += std::chrono::hours(1);
  ASSERT_TRUE(h.reloader->SyncRulesets({}));
  EXPECT_EQ(h.webhooks.load(), 1);
  // One publish from start and one from the real change; the poll that saw only new dates added
  // none.
  EXPECT_EQ(h.publishes.load(), 2);

  // A restart with both remotes gone starts on the caches the last run left.
  server->stop();
  server.reset();
  fs::rename(bare, root + "/srv/moved.git");
  // New fetchers and a new Harness over the same root carry nothing over in memory, so what they
  // serve must come from the caches on disk.
  auto again = compileRulesetFetchers(entries, root + "/work", CapturedLog().logger);
  ASSERT_TRUE(again) << again.error().message();
  Harness restarted(*again, root);
  restarted.reloader->setLocalPaths({root + "/local"});
  st = restarted.reloader->start({});
  ASSERT_TRUE(st) << st.error().message();
  // One warning for each unreachable remote. Unlike a source with no cache, these do not make
  // start fail.
  EXPECT_EQ(restarted.log.count("fetcher sync failed, using cached ruleset"), 2u);
  // The cache holds the last synced content, so the answer is git-pkg2 and not the package of the
  // first commit.
  EXPECT_EQ(restarted.decider("git-pkg2"), "a");
  EXPECT_EQ(restarted.decider("http-pkg"), "b");
  fs::remove_all(root);
}

}  // namespace
}  // namespace harbell::sentrel::firewall

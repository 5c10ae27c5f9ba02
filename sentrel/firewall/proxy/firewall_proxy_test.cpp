#include "sentrel/firewall/proxy/firewall_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sentrel/firewall/proxy/firewall_test_util.h"
#include "base/http/server.h"

namespace harbell::sentrel::firewall {
namespace {

using testing::fetch;
using testing::proxyHarness;
using testing::testProxyConfig;

// Ids and rules are pasted in unescaped, so callers pass text that is already valid YAML, with the
// rules indented as a list.
std::string rs(const std::string& id, const std::string& rules) { return "id: " + id + "\nrules:\n" + rules; }
std::string rule(const std::string& id, const std::string& action, const std::string& name,
                 const std::string& extra = "") {
  return "  - id: " + id + "\n    action: " + action + "\n    match:\n      - purl: pkg:npm/" + name + "\n" + extra;
}

// An address containing a colon is bracketed, zone included, so the port stays separable. An empty
// host leaves just ":6089", and a negative port returns the address untouched.
TEST(ProxyCore, ListenAddresses) {
  struct {
    std::string address;
    int64_t port;
    std::string want;
  } cases[] = {
      {"::1", 6089, "[::1]:6089"},
      {"127.0.0.1", 6089, "127.0.0.1:6089"},
      {"", 6089, ":6089"},
      {"unix-or-whatever", -1, "unix-or-whatever"},
      {"fe80::1%eth0", 1, "[fe80::1%eth0]:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(listenAddress(c.address, c.port), c.want) << c.address;

  auto cfg = testProxyConfig();
  cfg.Address = "::1";
  cfg.Port = 6089;
  proxyHarness h(cfg);
  EXPECT_EQ(h.fp->listenAddr(), "[::1]:6089");
  // Changing Address and Port leaves the admin address at the test configuration's own value.
  EXPECT_EQ(h.fp->apiListenAddr(), "127.0.0.1:0");
}

TEST(ProxyCore, NothingIsServedBeforeTheFirstRulesets) {
  proxyHarness h;
  EXPECT_EQ(h.fp->validate().error().message(), "firewall proxy policy is not set");
  EXPECT_EQ(h.fp->snapshot().policy, nullptr);
  // Settings exist from the start; the policy alone is missing, so code reading a snapshot this
  // early must check the policy pointer.
  ASSERT_NE(h.fp->snapshot().settings, nullptr);

  auto r = fetch("GET", h.adminURL("/api/eval?purl=pkg:npm/left-pad@1.0.0"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "No policy loaded yet\n");
  EXPECT_EQ(r.header("Retry-After").value_or(""), "5");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff");
  // A request turned away for want of a policy leaves no audit entry.
  EXPECT_TRUE(h.sink->entries().empty());

  ASSERT_TRUE(h.load({rs("a", rule("r1", "deny", "evil"))}));
  EXPECT_TRUE(h.fp->validate());
  // The same request as before now gets the default action's answer, since r1 covers a different
  // package.
  EXPECT_EQ(fetch("GET", h.adminURL("/api/eval?purl=pkg:npm/left-pad@1.0.0")).status, 200);
}

TEST(ProxyCore, SwapModeKeepsTheRulesAndRefusesUnknownModes) {
  proxyHarness h;
  // Set before any policy is built: the first built policy takes it.
  ASSERT_EQ(*h.fp->swapMode("report"), "normal");
  ASSERT_TRUE(h.load({rs("a", rule("r1", "deny", "evil"))}));
  EXPECT_EQ(h.fp->snapshot().policy->Mode, "report");
  ASSERT_EQ(*h.fp->swapMode("normal"), "report");

  PolicyPtr before = h.fp->snapshot().policy;
  // Modes are matched exactly: the wrong case, an empty string and an unknown word are all
  // refused.
  for (const std::string bad : {"HIDE", "", "off"}) {
    auto r = h.fp->swapMode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "unknown mode " + quote(bad) + " (expected one of: normal, hide, report)");
    EXPECT_EQ(h.fp->mode(), "normal");
    // Equality with the earlier pointer shows that a refused swap does not even replace the policy
    // with an equal one.
    EXPECT_EQ(h.fp->snapshot().policy, before);
  }

  auto prev = h.fp->swapMode("hide");
  ASSERT_TRUE(prev);
  EXPECT_EQ(*prev, "normal");
  PolicyPtr after = h.fp->snapshot().policy;
  EXPECT_EQ(after->Mode, "hide");
  EXPECT_EQ(h.fp->mode(), "hide");
  ASSERT_EQ(after->Engine.attached().size(), 1u);
  // The policy for the new mode carries over the attached ruleset, so a swap needs no reload, and
  // r1 still decides for evil.
  EXPECT_EQ(after->Engine.attached()[0], before->Engine.attached()[0]);
  EXPECT_EQ(after->Engine.Evaluate(testing::target("pkg:npm/evil@1.0.0"))->ID, "r1");

  // The mode in force already: success, and an equal policy.
  EXPECT_EQ(*h.fp->swapMode("hide"), "hide");
  EXPECT_EQ(h.fp->snapshot().policy->Mode, "hide");
}

TEST(ProxyCore, RedefineNeverChangesTheModeAndRecordsUntilRulesetsArrive) {
  proxyHarness h;
  auto def = testProxyConfig().Policy;
  def.DefaultAction = "deny";
  // Deliberately different from the mode in force, so that a redefine which took it over would
  // show up below as "report".
  def.Mode = "report";
  // No rulesets yet: only the definition is kept.
  ASSERT_TRUE(h.fp->redefine(def, nullptr));
  EXPECT_EQ(h.fp->snapshot().policy, nullptr);
  ASSERT_TRUE(h.load({rs("a", rule("r1", "deny", "evil"))}));
  PolicyPtr p = h.fp->snapshot().policy;
  EXPECT_EQ(p->Mode, "normal");
  // No rule matches fine, so the action seen is the default one, taken from the definition that
  // was recorded before any rulesets came.
  EXPECT_EQ(p->Engine.Evaluate(testing::target("pkg:npm/fine@1.0.0"))->Action, "deny");

  // Without a store the held rulesets stay attached.
  def.DefaultAction = "hide";
  ASSERT_TRUE(h.fp->redefine(def, nullptr));
  p = h.fp->snapshot().policy;
  EXPECT_EQ(p->Mode, "normal");
  EXPECT_EQ(p->Engine.Evaluate(testing::target("pkg:npm/fine@1.0.0"))->Action, "hide");
  // The evil package still hits r1, so the rebuild replaced the default action without dropping
  // the rules.
  EXPECT_EQ(p->Engine.Evaluate(testing::target("pkg:npm/evil@1.0.0"))->ID, "r1");
}

TEST(ProxyCore, AFailedDefinitionLeavesEverythingAsItWas) {
  proxyHarness h;
  ASSERT_TRUE(h.load({rs("a", rule("r1", "deny", "evil"))}));
  // Creates an override, so the checks at the end can tell whether a failed change discarded it.
  ASSERT_NE(h.fp->setRuleDisabled("a", "r1", true).first, nullptr);
  PolicyPtr before = h.fp->snapshot().policy;

  auto bad = testProxyConfig().Policy;
  bad.DefaultAction = "explode";
  EXPECT_FALSE(h.fp->redefine(bad, nullptr));
  RulesetStore store(testing::quietLogger());
  ASSERT_TRUE(store.AddText("b.yaml", rs("b", rule("r2", "deny", "other"))));
  // Written straight into the stored definition because redefine refuses it, as shown above. This
  // makes setRulesets fail at the build although the store itself is valid.
  h.fp->policies.def.DefaultAction = "explode";  // the next build fails whatever the store
  EXPECT_FALSE(h.fp->setRulesets(store));
  h.fp->policies.def.DefaultAction = "allow";

  EXPECT_EQ(h.fp->snapshot().policy, before);
  // The index and overrides are read directly rather than through a snapshot, so the test takes
  // their mutex itself.
  std::lock_guard l(h.fp->policyMu);
  EXPECT_EQ(h.fp->rulesets.index.size(), 1u);
  // Ruleset a is still indexed and, with a size of one, b was not entered by the failed call.
  EXPECT_EQ(h.fp->rulesets.index.count(model::KeyOf("a", 0)), 1u);
  ASSERT_NE(h.fp->policies.overrides, nullptr);
  EXPECT_EQ(h.fp->policies.overrides->size(), 1u);
}

// A default policy is built with no lock held: a rule switched or a mode
// swapped while it is built is not undone by serving it, which builds it
// again from what it missed.
TEST(ProxyCore, APolicyBuiltWhileItsInputsChangeIsBuiltAgain) {
  proxyHarness h;
  ASSERT_TRUE(h.load({rs("a", rule("r1", "deny", "evil") + rule("r2", "deny", "worse"))}));
  auto def = testProxyConfig().Policy;
  def.DefaultAction = "hide";
  // The cases share one harness and run in order, so changes pile up: r1, switched off in the
  // second case, is still off in the third, where evil again yields "default".
  struct Case {
    std::string name;
    std::function<void()> meanwhile;
    std::string mode, evil, worse;
  } cases[] = {
      {"nothing", [] {}, "normal", "r1", "r2"},
      {"rule switched", [&] { ASSERT_NE(h.fp->setRuleDisabled("a", "r1", true).first, nullptr); }, "normal", "default",
       "r2"},
      {"mode swapped", [&] { ASSERT_TRUE(h.fp->swapMode("report")); }, "report", "default", "r2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds from the inputs as they are now, without serving the result, which leaves a gap for
    // the case's change to fall into.
    auto built = h.fp->buildDefault(def, nullptr);
    ASSERT_TRUE(built);
    c.meanwhile();
    // The policy in force after the change but before the built one is served; serving must put a
    // new one in its place.
    PolicyPtr between = h.fp->snapshot().policy;
    ASSERT_TRUE(h.fp->serveBuilt(std::move(*built)));
    PolicyPtr p = h.fp->snapshot().policy;
    EXPECT_NE(p, between);
    EXPECT_EQ(p->Mode, c.mode);
    // The new definition's default has to survive the rebuild along with the change made
    // meanwhile; keeping just one of the two would fail here or in the checks around it.
    EXPECT_EQ(p->Engine.Evaluate(testing::target("pkg:npm/fine@1.0.0"))->Action, "hide");
    EXPECT_EQ(p->Engine.Evaluate(testing::target("pkg:npm/evil@1.0.0"))->ID, c.evil);
    EXPECT_EQ(p->Engine.Evaluate(testing::target("pkg:npm/worse@1.0.0"))->ID, c.worse);
  }
}

TEST(ProxyCore, ReloadsKeepOnlyOverridesThatStillDiffer) {
  proxyHarness h;
  ASSERT_TRUE(h.load({rs("a", rule("now-off", "deny", "one") + rule("gone", "deny", "two") +
                                  rule("still", "deny", "three"))}));
  // All three rules start enabled in the file, so each call here creates an override that differs
  // from it.
  for (const char* id : {"now-off", "gone", "still"}) ASSERT_NE(h.fp->setRuleDisabled("a", id, true).first, nullptr);

  // now-off is disabled in its file, gone no longer exists, still differs.
  ASSERT_TRUE(h.load({rs("a", rule("now-off", "deny", "one", "    disabled: true\n") + rule("still", "deny", "three"))}));
  {
    // The block releases the mutex before the proxy is called again.
    std::lock_guard l(h.fp->policyMu);
    ASSERT_NE(h.fp->policies.overrides, nullptr);
    ASSERT_EQ(h.fp->policies.overrides->size(), 1u);
    EXPECT_EQ(h.fp->policies.overrides->begin()->first.rule, model::KeyOf("still", 0));
  }
  PolicyPtr p = h.fp->snapshot().policy;
  // Both rules are off, for different reasons: three through the override that outlived the
  // reload, one through the file itself.
  EXPECT_EQ(p->Engine.Evaluate(testing::target("pkg:npm/three@1.0.0"))->ID, "default");
  EXPECT_EQ(p->Engine.Evaluate(testing::target("pkg:npm/one@1.0.0"))->ID, "default");
  // Re-enabling now-off through the file's own state: a PATCH to false is
  // an override again, one to true removes it.
  EXPECT_EQ(h.fp->setRuleDisabled("a", "now-off", true).second, true);
}

TEST(ProxyCore, RulesetGauges) {
  proxyHarness h;
  std::string three = rule("a1", "deny", "a1") + rule("a2", "deny", "a2") + rule("a3", "deny", "a3");
  std::string five = rule("b1", "deny", "b1") + rule("b2", "deny", "b2") + rule("b3", "deny", "b3") +
                     rule("b4", "deny", "b4") + rule("b5", "deny", "b5");
  ASSERT_TRUE(h.load({rs("a", three), rs("b", five)}));
  EXPECT_EQ(h.meter->value("firewall_rulesets_loaded{}"), 2);
  EXPECT_EQ(h.meter->value("firewall_rules_loaded{}"), 8);
  // Loading replaces the whole set, so the gauges must fall from 2 and 8 (3 + 5 rules) to 1 and 3
  // rather than add up.
  ASSERT_TRUE(h.load({rs("a", three)}));
  EXPECT_EQ(h.meter->value("firewall_rulesets_loaded{}"), 1);
  EXPECT_EQ(h.meter->value("firewall_rules_loaded{}"), 3);
}

TEST(ProxyCore, FinishWritesOneEntry) {
  for (auto policy : {AuditFailurePolicy::AuditFailOpen, AuditFailurePolicy::AuditFailClosed}) {
    proxyHarness h(testProxyConfig(), {}, {}, policy);
    ASSERT_TRUE(h.load({rs("a", rule("r1", "deny", "evil"))}));
    FirewallRequestContext ctx;
    ctx.Evaluation = Evaluation::New(h.fp->snapshot().policy, "listing", "reg");
    ctx.Evaluation.ReportAlways();
    auto cred = std::make_shared<clientCredential>();
    cred->secret = cred->username = "alice";
    ctx.credential = cred;

    ASSERT_TRUE(h.fp->finish(ctx, 203));
    // Finishing the same context again succeeds but writes nothing: the single entry keeps status
    // 203, not 500.
    EXPECT_TRUE(h.fp->finish(ctx, 500));
    auto entries = h.sink->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].HTTPStatus, 203);
    EXPECT_EQ(entries[0].User, "alice");
    // The secret is five characters long, so a length of 16 shows that the entry does not hold it
    // as is.
    EXPECT_EQ(entries[0].CredentialHash.size(), 16u);
    EXPECT_FALSE(entries[0].ID.empty());

    // A failed write is an error only when the policy refuses requests.
    h.sink->failWrites = true;
    // Needs a fresh context, because finishing ctx again would succeed without attempting a write.
    FirewallRequestContext other;
    other.Evaluation = Evaluation::New(h.fp->snapshot().policy, "listing", "reg");
    other.Evaluation.ReportAlways();
    EXPECT_EQ(static_cast<bool>(h.fp->finish(other, 200)), policy == AuditFailurePolicy::AuditFailOpen);
  }
}

TEST(ProxyCore, AdminListenerRoutes) {
  auto cfg = testProxyConfig();
  // An empty API address turns the admin listener off: there is no handler and no address to
  // report.
  cfg.APIAddress.clear();
  proxyHarness without(cfg);
  EXPECT_FALSE(without.fp->adminHandler());
  EXPECT_EQ(without.fp->apiListenAddr(), "");

  proxyHarness h;
  // Even an empty load yields a policy, so the answers below come from routing and not from the
  // 503 given before the first rulesets.
  ASSERT_TRUE(h.load({}));
  // Near misses of real routes: extra segments, trailing slashes, an empty rule id, and a ruleset
  // path that stops before its rule.
  for (const char* path : {"/api/eval/x", "/api/rulesets/r1", "/api/rulesets/a/rules/", "/api/mode/", "/", "/x",
                           "/api/rulesets/a/rules/b/c"}) {
    auto r = fetch("GET", h.adminURL(path));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "Not found\n") << path;
  }
  EXPECT_TRUE(h.logs->has("request path not found"));
  EXPECT_EQ(fetch("GET", h.adminURL("/api/mode")).status, 200);
  // A percent-encoded segment reaches the handler decoded.
  ASSERT_TRUE(h.load({rs("a/b", rule("r 1", "deny", "evil"))}));
  // The path has to be split before it is decoded. Decoding first would turn a%2Fb into two
  // segments, and the route would no longer match.
  EXPECT_EQ(fetch("GET", h.adminURL("/api/rulesets/a%2Fb/rules/r%201")).status, 200);
}

TEST(ProxyCore, ACommitIsSeenWholeOrNotAtAll) {
  proxyHarness h;
  // Gives redefine rulesets to build with; otherwise the policy would stay null and the readers
  // would dereference it.
  ASSERT_TRUE(h.load({}));
  // Settings and policy change together inside commit: MaxManifestSize 1
  // goes with default action deny, 2 with allow.
  auto apply = [&](int64_t size) {
    h.fp->commit([&] {
      proxySettings s;
      s.MaxManifestSize = size;
      h.fp->setSettings(s);
      auto def = testProxyConfig().Policy;
      def.DefaultAction = size == 1 ? "deny" : "allow";
      // A fatal assertion in a lambda returns from that lambda only, so the test still goes on to
      // stop and join the readers.
      ASSERT_TRUE(h.fp->redefine(def, nullptr));
    });
  };
  // Sets a matching pair before any reader starts, since the initial settings and policy were not
  // chosen to agree.
  apply(2);
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // Both values must come from one snapshot; two calls could straddle a commit and report a
        // false mismatch.
        auto s = h.fp->snapshot();
        std::string want = s.settings->MaxManifestSize == 1 ? "deny" : "allow";
        if (s.policy->Engine.DefaultRule()->Action != want) ++mismatches;
        ++reads;
      }
    });
  }
  // Sizes alternate 1, 2, 1 and so on, so with the starting 2 each commit flips both values.
  for (int i = 0; i < 300; ++i) apply(i % 2 + 1);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatches, 0);
  // Zero mismatches would mean nothing if no reader had ever looked.
  EXPECT_GT(reads, 0);
}

// Spans as a tracer would hand them to an exporter.
struct recordedSpan {
  std::string name;
  telemetry::SpanKind kind;
  telemetry::SpanContext parent, self;
  // Integers are stored as decimal text, so a status code is compared as "403".
  std::map<std::string, std::string> attrs;
};

// Each span fills its own record and appends a copy to the tracer's list when it ends. The list is
// therefore in order of ending, and open spans are absent. Spans keep a plain pointer to the
// tracer, which must outlive them.
class recordingTracer : public telemetry::Tracer {
 public:
  bool enabled() const override { return true; }
  std::unique_ptr<telemetry::Span> start_span(std::string_view name, const telemetry::SpanStartOptions& o) override {
    auto s = std::make_unique<span>(this);
    s->rec.name = name;
    s->rec.kind = o.kind;
    s->rec.parent = o.parent;
    // A child joins its parent's trace; a span without a valid parent gets one fixed trace id.
    s->rec.self.trace_id = o.parent.valid() ? o.parent.trace_id : telemetry::TraceId{{1, 2, 3}};
    // The first byte comes from a counter and repeats after 256 spans, plenty for a test. The
    // constant second byte keeps the id from being all zeros.
    s->rec.self.span_id = telemetry::SpanId{{static_cast<uint8_t>(++next_), 9}};
    s->rec.self.trace_flags = telemetry::kTraceFlagSampled;
    return s;
  }
  std::vector<recordedSpan> spans() {
    // Returns a copy made under the lock, since spans may end on other threads meanwhile.
    std::lock_guard l(mu_);
    return done_;
  }

 private:
  struct span : telemetry::Span {
    explicit span(recordingTracer* t) : t(t) {}
    ~span() override { end(std::nullopt); }
    bool recording() const override { return true; }
    telemetry::SpanContext context() const override { return rec.self; }
    void set_attribute(std::string_view k, telemetry::AttrValue v) override {
      rec.attrs[std::string(k)] = v.type() == telemetry::AttrValue::Type::kString ? std::string(v.str())
                                                                                  : std::to_string(v.integer());
    }
    void add_event(std::string_view, telemetry::Timestamp, telemetry::AttrView) override {}
    void set_status(telemetry::StatusCode, std::string_view) override {}
    void update_name(std::string_view n) override { rec.name = n; }
    void end(std::optional<telemetry::Timestamp>) override {
      // The destructor also calls end, so without this flag a span ended explicitly would be
      // recorded twice.
      if (ended) return;
      ended = true;
      std::lock_guard l(t->mu_);
      t->done_.push_back(rec);
    }
    recordingTracer* t;
    recordedSpan rec;
    bool ended = false;
  };
  std::mutex mu_;
  std::vector<recordedSpan> done_;
  std::atomic<int> next_{0};
};

TEST(ProxyCore, SpansNameTheRouteAndNestTheEvaluation) {
  auto tracer = std::make_shared<recordingTracer>();
  auto cfg = testProxyConfig();
  cfg.Tracer = tracer;
  proxyHarness h(cfg);
  ASSERT_TRUE(h.load({rs("a", rule("r1", "deny", "evil"))}));
  // A W3C trace context header: version, trace id, parent span id, then flags with the sampled bit
  // set.
  std::string parent = "00-0102030405060708090a0b0c0d0e0f10-1112131415161718-01";
  fetch("GET", h.adminURL("/api/eval?purl=pkg:npm/evil@1.0.0"), {{"traceparent", parent}});
  fetch("POST", h.adminURL("/api/mode"), {{"Content-Type", "application/json"}}, "{\"mode\":\"hide\"}");
  fetch("GET", h.adminURL("/api/rulesets/a/rules/r1"));

  auto spans = tracer->spans();
  std::vector<std::string> names;
  for (const auto& s : spans) names.push_back(s.name);
  // The evaluation comes first because it ends inside its request's span. Server spans are named
  // by method and route, so the ruleset and rule ids in the third request do not appear.
  EXPECT_EQ(names, (std::vector<std::string>{"firewall.evaluate", "GET /api/eval", "POST /api/mode",
                                             "GET /api/rulesets"}));
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(spans.size(), 4u);
  const auto& eval = spans[0];
  const auto& server = spans[1];
  EXPECT_EQ(server.kind, telemetry::SpanKind::kServer);
  EXPECT_EQ(server.parent.trace_id.hex(), "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(server.parent.span_id.hex(), "1112131415161718");
  // Comparing whole contexts proves the evaluation is a direct child of the server span, not
  // merely part of the same trace.
  EXPECT_EQ(eval.parent, server.self);
  EXPECT_EQ(eval.attrs.at("firewall.purl"), "pkg:npm/evil@1.0.0");
  EXPECT_EQ(eval.attrs.at("firewall.rule_id"), "r1");
  EXPECT_EQ(eval.attrs.at("firewall.ruleset_id"), "a");
  EXPECT_EQ(eval.attrs.at("firewall.action"), "deny");
  EXPECT_EQ(eval.attrs.at("firewall.enforced_action"), "deny");
  EXPECT_EQ(eval.attrs.at("firewall.mode"), "normal");
  // In normal mode the deny from r1 is enforced, which the caller sees as 403.
  EXPECT_EQ(server.attrs.at("http.response.status_code"), "403");
  // No request keeps a span current once it is done.
  EXPECT_FALSE(currentSpanContext().valid());
}

}  // namespace
}  // namespace harbell::sentrel::firewall

/*
 * Drives apply, uniquePolicies and authorizeCaller and compares what they return with what the
 * proxy then serves, holds, logs and counts. A fixture builds a firewallProxy whose logger writes
 * to a capture and whose metrics write text lines to one shared recorder. Rulesets are generated
 * as YAML and go through CompileRuleset, so states are filled with the same kind of handles an
 * embedder passes. Where a test applies several states in a row their order matters, since each
 * apply starts from the rulesets, serving policies and last good revisions the previous one left
 * behind.
 */
#include "sentrel/firewall/proxy/embedder.h"

#include <gtest/gtest.h>

#include <mutex>

#include "sentrel/firewall/proxy/firewall_test_util.h"
#include "sentrel/firewall/core/ruleset_store.h"
#include "base/telemetry/metrics.h"

namespace harbell::sentrel::firewall {
namespace {

// Every recording as "name{k=v,} value".
struct recorded {
  std::mutex mu;
  std::vector<std::string> lines;
  // Attributes keep the order they are passed in and each ends with a comma, so expected lines
  // read "name{reason=refused,} 1", or "name{} 3" without attributes. The line is built before the
  // lock is taken, which then covers only the append.
  void add(std::string_view name, telemetry::AttrView attrs, int64_t v) {
    std::string s(name);
    s += "{";
    for (const auto& kv : attrs) s += std::string(kv.key) + "=" + std::string(kv.value.str()) + ",";
    s += "} " + std::to_string(v);
    std::lock_guard l(mu);
    lines.push_back(s);
  }
  size_t count(std::string_view line) {
    std::lock_guard l(mu);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // Searches from the newest recording back. The brace is part of the prefix, so a metric whose
  // name merely starts with the given one does not match. Empty when the metric was never
  // recorded.
  std::string last(std::string_view name) {
    std::lock_guard l(mu);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->rfind(std::string(name) + "{", 0) == 0) return *it;
    return "";
  }
};

// Records the amount of each add, not a running total: a second refusal for the same reason gives
// another line ending in 1, not one ending in 2.
struct recCounter : telemetry::Counter<int64_t> {
  recCounter(std::shared_ptr<recorded> r, std::string n) : r(std::move(r)), name(std::move(n)) {}
  bool enabled() const override { return true; }
  void add(int64_t v, telemetry::AttrView a) override { r->add(name, a, v); }
  std::shared_ptr<recorded> r;
  std::string name;
};

struct recGauge : telemetry::Gauge<int64_t> {
  recGauge(std::shared_ptr<recorded> r, std::string n) : r(std::move(r)), name(std::move(n)) {}
  bool enabled() const override { return true; }
  void record(int64_t v, telemetry::AttrView a) override { r->add(name, a, v); }
  std::shared_ptr<recorded> r;
  std::string name;
};

using fakeWriter = testing::recordingWriter;

// Rule ids restart at r0 in every ruleset while the purls carry the ruleset's id: ("shared", 2)
// gives r0 for pkg:npm/shared-bad0 and r1 for pkg:npm/shared-bad1.
std::string rulesetYAML(const std::string& id, int rules) {
  std::string y = "id: " + id + "\nrules:\n";
  for (int i = 0; i < rules; ++i)
    y += "  - id: r" + std::to_string(i) + "\n    action: deny\n    match:\n      - purl: pkg:npm/" + id + "-bad" +
         std::to_string(i) + "\n";
  return y;
}

// A ruleset compiled the way an embedder does it.
std::shared_ptr<const CompiledRuleset> compiled(const std::string& id, int rules = 1) {
  auto decoded = model::DecodeRulesetLenient(rulesetYAML(id, rules));
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().message());
  if (!decoded) return nullptr;
  auto c = CompileRuleset(decoded->ruleset);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? *c : nullptr;
}

// A policy that builds as long as its rulesets are held and open to its tenant. Every ruleset is
// referenced with 0 as the second part of its key, matching key() below; an empty tenant makes the
// policy a shared one.
model::Policy policy(const std::string& id, const std::string& tenant, std::vector<std::string> rulesets) {
  model::Policy p;
  p.ID = id;
  p.TenantID = tenant;
  p.Mode = "normal";
  p.DefaultAction = "allow";
  p.SeverityDenyThreshold = 9;
  p.SeverityAllowThreshold = 4;
  for (auto& r : rulesets) p.Rulesets.push_back({r, 0});
  return p;
}

model::Key key(const std::string& id) { return model::KeyOf(id, 0); }

struct fixture {
  // The body may use rec and capture although they are declared further down, because member
  // initializers run first. Being declared last, fp is also destroyed first, before the fixture
  // lets go of its recorder and capture.
  fixture() {
    auto m = std::make_shared<Metrics>();
    m->Refused = std::make_shared<recGauge>(rec, "firewall_apply_refused");
    m->RulesetsLoaded = std::make_shared<recGauge>(rec, "firewall_rulesets_loaded");
    m->RulesLoaded = std::make_shared<recGauge>(rec, "firewall_rules_loaded");
    m->UnauthorizedTotal = std::make_shared<recCounter>(rec, "firewall_unauthorized_total");
    m->PolicyUnavailableTotal = std::make_shared<recCounter>(rec, "firewall_policy_unavailable_total");
    proxyConfig pc;
    pc.Address = "127.0.0.1";
    pc.Deployment = "standalone";
    // This configured policy owns the key "default"; a state that brings a policy under that key
    // has it refused.
    pc.Policy = policy("default", "", {});
    pc.Identity = std::make_shared<auditIdentity>();
    fp = std::make_unique<firewallProxy>(pc, proxySettings{}, nullptr, log::Logger(capture), nullptr,
                                         std::map<std::string, TransformerPtr>{}, m);
  }
  PolicyPtr serving(const std::string& id) { return fp->policies.lookup(key(id)); }
  size_t logged(std::string_view msg) {
    size_t n = 0;
    for (const auto& e : capture->entries()) n += e.message == msg;
    return n;
  }

  std::shared_ptr<recorded> rec = std::make_shared<recorded>();
  std::shared_ptr<log::CaptureHandler> capture = std::make_shared<log::CaptureHandler>(log::Level::kDebug);
  std::unique_ptr<firewallProxy> fp;
};

// Empty when the key was not refused, so one comparison with the expected text checks both that
// the refusal exists and what it says.
std::string errorOf(const std::map<model::Key, Error>& m, const model::Key& k) {
  auto it = m.find(k);
  return it == m.end() ? "" : it->second.message();
}

TEST(ApplyTest, HoldsRulesetsAndServesWhatBuilds) {
  fixture f;
  auto shared = compiled("shared", 2), a1 = compiled("a1", 3), b1 = compiled("b1");
  State s;
  // The last two entries, a null handle and a default-constructed ruleset, have no usable key.
  // Both are reported together under the empty key, named by their position counted from 0: 3 and
  // 4.
  s.Rulesets = {{"", shared}, {"A", a1}, {"B", b1}, {"A", nullptr}, {"A", std::make_shared<const CompiledRuleset>()}};
  // One policy for each outcome. pnotenant is shared but names a ruleset of tenant A, which counts
  // as foreign just as it does for tenant B. The two dup entries have different tenants and still
  // collide, because the tenant is no part of the key.
  s.Policies = {policy("pa", "A", {"shared", "a1"}),
                policy("pshared", "", {"shared"}),
                policy("pforeign", "B", {"a1"}),
                policy("pnotenant", "", {"a1"}),
                policy("pmissing", "A", {"zzz"}),
                policy("default", "", {"shared"}),
                policy("dup", "A", {"shared"}),
                policy("dup", "B", {"shared"})};
  model::Policy invalid = policy("pinvalid", "A", {"shared"});
  invalid.Mode = "loud";
  s.Policies.push_back(invalid);

  Refused r = apply(*f.fp, s);

  ASSERT_EQ(r.Rulesets.size(), 1u);
  EXPECT_EQ(errorOf(r.Rulesets, model::Key()),
            "ruleset 3 of tenant \"A\" is nil or not from CompileRuleset\n"
            "ruleset 4 of tenant \"A\" is nil or not from CompileRuleset");
  struct Want {
    std::string policy, err;
    // Null where only the message is checked.
    const ErrorKind* kind;
  };
  std::vector<Want> wants = {
      {"pforeign", "ruleset \"a1\": ruleset belongs to another tenant", &ErrForeignRuleset},
      {"pnotenant", "ruleset \"a1\": ruleset belongs to another tenant", &ErrForeignRuleset},
      {"pmissing", "ruleset \"zzz\": ruleset not loaded", &ErrRulesetMissing},
      {"default", "the key \"default\" belongs to the configured policy", nullptr},
      {"dup", "key given twice", &ErrDuplicateKey},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.policy);
    ASSERT_EQ(r.Policies.count(key(w.policy)), 1u);
    EXPECT_EQ(r.Policies.at(key(w.policy)).message(), w.err);
    if (w.kind) {
      EXPECT_TRUE(is(r.Policies.at(key(w.policy)), *w.kind));
    }
  }
  ASSERT_EQ(r.Policies.count(key("pinvalid")), 1u);
  // Nine policies went in: two serve, and the other seven make six refused keys because both dup
  // entries share one.
  EXPECT_EQ(r.Policies.size(), wants.size() + 1);

  ASSERT_NE(f.serving("pa"), nullptr);
  EXPECT_EQ(f.serving("pa")->TenantID, "A");
  EXPECT_EQ(f.serving("pa")->Engine.attached().size(), 2u);
  EXPECT_NE(f.serving("pshared"), nullptr);
  for (auto id : {"pforeign", "pnotenant", "pmissing", "dup", "pinvalid"}) EXPECT_EQ(f.serving(id), nullptr) << id;
  // The published map has only the state's policies: no default policy.
  EXPECT_EQ(f.fp->policies.lookup(defaultPolicyKey()), nullptr);
  EXPECT_EQ(f.fp->policies.servingMap()->size(), 2u);

  // The held rulesets and the last good revisions are read under policyMu. The serving lookups
  // above are done without it.
  std::lock_guard lock(f.fp->policyMu);
  // b1 is held although no policy refers to it.
  EXPECT_EQ(f.fp->rulesets.index.size(), 3u);
  EXPECT_EQ(f.fp->rulesets.index.at(key("a1")), a1->get());
  // Only owned rulesets have an entry here, a1 and b1; the shared one is in the index alone.
  EXPECT_EQ(f.fp->rulesets.tenants.size(), 2u);
  EXPECT_EQ(f.fp->rulesets.tenants.at(key("a1")), "A");
  EXPECT_EQ(f.fp->policies.good.size(), 2u);
  EXPECT_EQ(f.rec->last("firewall_rulesets_loaded"), "firewall_rulesets_loaded{} 3");
  // The sum over the held rulesets: 2 + 3 + 1.
  EXPECT_EQ(f.rec->last("firewall_rules_loaded"), "firewall_rules_loaded{} 6");
}

// A policy whose new revision fails keeps serving its last good revision,
// rebuilt against the rulesets held now, or against those its serving form
// attached when they are no longer held.
TEST(ApplyTest, LastGoodRevisions) {
  fixture f;
  // Three handles under one key, so the checks on attached() can tell which of them a policy was
  // built with.
  auto r1 = compiled("r1"), r1b = compiled("r1"), r1c = compiled("r1");
  ASSERT_TRUE(apply(*f.fp, State{{{"", r1}}, {policy("p", "T", {"r1"})}}).Policies.empty());
  PolicyPtr first = f.serving("p");
  ASSERT_NE(first, nullptr);

  // Two rulesets under one key: both refused, neither held; the new revision
  // misses r1 and the last good one takes it from what p attached.
  Refused r = apply(*f.fp, State{{{"", r1b}, {"", r1c}}, {policy("p", "T", {"r1", "extra"})}});
  EXPECT_EQ(errorOf(r.Rulesets, key("r1")), "key given twice");
  // Neither r1 nor extra is held, yet only r1 is named: the build ends at the first reference it
  // cannot resolve.
  EXPECT_EQ(errorOf(r.Policies, key("p")), "ruleset \"r1\": ruleset not loaded");
  ASSERT_NE(f.serving("p"), nullptr);
  EXPECT_EQ(f.serving("p")->Engine.attached().at(0), r1->get());
  {
    // The block ends the lock before the next apply.
    std::lock_guard lock(f.fp->policyMu);
    EXPECT_TRUE(f.fp->rulesets.index.empty());
  }

  // A newly held r1 is used by the rebuilt last good revision.
  r = apply(*f.fp, State{{{"", r1b}}, {policy("p", "T", {"r1", "extra"})}});
  // With r1 held again the new revision gets past it and fails on extra instead.
  EXPECT_EQ(errorOf(r.Policies, key("p")), "ruleset \"extra\": ruleset not loaded");
  ASSERT_NE(f.serving("p"), nullptr);
  EXPECT_EQ(f.serving("p")->Engine.attached().at(0), r1b->get());

  // When the core serves its own default policy, the tenant map is gone: a
  // failing revision whose last good one cannot be rebuilt serves nothing,
  // keeps the last good revision and reports both errors.
  RulesetStore store(testing::quietLogger());
  ASSERT_TRUE(store.AddText("x.yaml", rulesetYAML("x", 1)));
  ASSERT_TRUE(f.fp->setRulesets(store));
  r = apply(*f.fp, State{{}, {policy("p", "T", {"r1", "extra"})}});
  // The new revision's error comes first, then that of the last good one behind its prefix, joined
  // by a newline.
  EXPECT_EQ(errorOf(r.Policies, key("p")),
            "ruleset \"r1\": ruleset not loaded\nlast good revision: ruleset \"r1\": ruleset not loaded");
  EXPECT_EQ(f.serving("p"), nullptr);
  // The revision sent still fails on extra. What serves is the last good one, which needs only r1
  // and can be built now that r1 is held.
  r = apply(*f.fp, State{{{"", r1}}, {policy("p", "T", {"r1", "extra"})}});
  EXPECT_NE(f.serving("p"), nullptr) << "the last good revision was kept";

  // Moved to another tenant with a failing revision: it stops serving.
  r = apply(*f.fp, State{{{"", r1}}, {policy("p", "U", {"extra"})}});
  EXPECT_EQ(errorOf(r.Policies, key("p")), "ruleset \"extra\": ruleset not loaded");
  EXPECT_EQ(f.serving("p"), nullptr);
  // And without a last good revision it stays out after that.
  r = apply(*f.fp, State{{{"", r1}}, {policy("p", "T", {"extra"})}});
  EXPECT_EQ(f.serving("p"), nullptr);
}

TEST(ApplyTest, RefusalsAreLoggedOnChangeAndCountedEveryTime) {
  fixture f;
  auto r1 = compiled("r1");
  // Only p is refused in this state; q builds, which is why the logged list names p alone.
  State bad{{{"", r1}}, {policy("p", "T", {"nope"}), policy("q", "T", {"r1"})}};
  State good{{{"", r1}}, {policy("p", "T", {"r1"}), policy("q", "T", {"r1"})}};
  apply(*f.fp, bad);
  apply(*f.fp, bad);
  EXPECT_EQ(f.logged("apply refused rulesets or policies"), 1u);
  auto entries = f.capture->entries();
  for (const auto& e : entries)
    if (e.message == "apply refused rulesets or policies") {
      EXPECT_EQ(e.attr("refused"), "[policy \"p\"]");
    }
  apply(*f.fp, good);
  apply(*f.fp, good);
  EXPECT_EQ(f.logged("all rulesets and policies serve again"), 1u);
  // Four applies record four values for each kind: policies 1, 1, 0, 0 and rulesets 0 each time. A
  // zero is recorded too, so the gauge falls back once nothing is refused.
  EXPECT_EQ(f.rec->count("firewall_apply_refused{kind=policy,} 1"), 2u);
  EXPECT_EQ(f.rec->count("firewall_apply_refused{kind=policy,} 0"), 2u);
  EXPECT_EQ(f.rec->count("firewall_apply_refused{kind=ruleset,} 0"), 4u);
  // The same handles again leave the held rulesets and their gauges alone.
  EXPECT_EQ(f.rec->count("firewall_rulesets_loaded{} 1"), 1u);
}

TEST(UniquePoliciesTest, CopiesOnceGivenKeys) {
  std::map<model::Key, Error> refused;
  auto out = uniquePolicies({policy("a", "", {"x"}), policy("b", "", {}), policy("a", "", {}), policy("c", "", {})},
                            refused);
  // Both entries for a are dropped, although they differ in their rulesets; the first is not
  // preferred. The two of them leave a single refusal.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, "b");
  EXPECT_EQ(out[1].ID, "c");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(is(refused.at(key("a")), ErrDuplicateKey));
}

// An authenticator that answers what the test tells it.
struct fakeAuthenticator : Authenticator {
  Result<Caller> answer = Caller{};
  Result<Caller> Authenticate(const http::Request&) const override { return answer; }
};

TEST(AuthorizeCallerTest, Outcomes) {
  fixture f;
  auto auth = std::make_shared<fakeAuthenticator>();
  f.fp->authenticator = auth;
  auto r1 = compiled("r1");
  ASSERT_TRUE(apply(*f.fp, State{{{"", r1}}, {policy("pa", "A", {"r1"}), policy("pshared", "", {"r1"})}})
                  .Policies.empty());

  struct Case {
    std::string name;
    Result<Caller> answer;
    int status;
    std::string body;
    std::string metric;  // expected last unauthorized counter line, or empty
    std::string log;     // expected message logged
    // The dash stands for no check because an empty reason is itself an expected value: the plain
    // sentinel case logs one.
    std::string reason = "-";  // expected reason attribute of that record ("-": not checked)
    std::string policy = "";   // policy let through
  };
  // A reason outside the known ones is counted as "refused" while the log keeps its own text, so
  // "weird" appears only in the log. A wrapped error still yields the reason found in its chain.
  // An error of another kind is the proxy's failure rather than the caller's, hence 500 and no
  // unauthorized count. A policy that is not serving gives 503, which asks the client to retry
  // instead of to log in. Status 0 marks callers let through.
  std::vector<Case> cases = {
      {"known reason", fail(UnauthorizedError("no_credential")), 401, "Unauthorized\n",
       "firewall_unauthorized_total{reason=no_credential,} 1", "refused an unauthenticated request", "no_credential"},
      {"other reason", fail(UnauthorizedError("weird")), 401, "Unauthorized\n",
       "firewall_unauthorized_total{reason=refused,} 1", "refused an unauthenticated request", "weird"},
      {"plain sentinel", fail(Error(ErrUnauthorized)), 401, "Unauthorized\n",
       "firewall_unauthorized_total{reason=refused,} 1", "refused an unauthenticated request", ""},
      {"wrapped reason", fail(wrap(UnauthorizedError("unknown_token"), "token store")), 401, "Unauthorized\n",
       "firewall_unauthorized_total{reason=unknown_token,} 1", "refused an unauthenticated request", "unknown_token"},
      {"broken authenticator", fail(Error("token store down")), 500, "Internal server error\n", "",
       "could not authenticate the request"},
      {"own tenant", Caller{"A", key("pa")}, 0, "", "", "", "-", "pa"},
      {"shared policy", Caller{"B", key("pshared")}, 0, "", "", "", "-", "pshared"},
      {"foreign policy", Caller{"B", key("pa")}, 401, "Unauthorized\n",
       "firewall_unauthorized_total{reason=foreign_policy,} 1", "refused a caller whose policy belongs to another tenant"},
      {"not serving", Caller{"A", key("gone")}, 503, "No policy loaded yet\n",
       "", "refused a caller whose policy is not serving"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth->answer = c.answer;
    // A fresh capture for each case keeps a message logged by an earlier one from satisfying the
    // check; the logger has to be replaced with it, since it writes to the handler it was given.
    f.capture = std::make_shared<log::CaptureHandler>(log::Level::kDebug);
    f.fp->logger = log::Logger(f.capture);
    http::Request r;
    r.method = "GET";
    r.path = "/pkg";
    r.headers.set("Authorization", "Basic dXNlcjpzZWNyZXQ=");  // user:secret
    fakeWriter w;
    auto got = authorizeCaller(*f.fp, w, r);
    // Checked before the outcomes part, so it holds for callers let through as well as for refused
    // ones.
    EXPECT_FALSE(r.headers.has("Authorization"));
    if (!c.policy.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->policy, f.serving(c.policy));
      ASSERT_NE(got->credential, nullptr);
      EXPECT_EQ(got->credential->username, "user");
      // Nothing has been written for a caller let through, so the response is still open for
      // whoever handles the request next.
      EXPECT_FALSE(w.header_written());
      continue;
    }
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.h.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.h.get("WWW-Authenticate"), c.status == 401 ? "Basic realm=\"Sentrel\"" : "");
    if (c.status == 503) {
      EXPECT_EQ(w.h.get("Retry-After"), "5");
      EXPECT_EQ(f.rec->last("firewall_policy_unavailable_total"), "firewall_policy_unavailable_total{} 1");
    }
    // The recorder is shared by all cases, so last() may still return an earlier case's line; a
    // case that expects no count therefore leaves it unchecked.
    if (!c.metric.empty()) {
      EXPECT_EQ(f.rec->last("firewall_unauthorized_total"), c.metric);
    }
    ASSERT_TRUE(f.capture->has(c.log));
    if (c.reason != "-") {
      for (const auto& e : f.capture->entries())
        if (e.message == c.log) {
          EXPECT_EQ(e.attr("reason"), c.reason);
        }
    }
  }

  // Both warnings are limited per policy key: one a minute.
  auth->answer = Caller{"B", key("pa")};
  // The foreign policy case above already used up this minute's warning for pa. The capture is the
  // one from the last case, which logged a different message, so these three refusals must answer
  // 401 and add no warning to it.
  for (int i = 0; i < 3; ++i) {
    http::Request r;
    fakeWriter w;
    (void)authorizeCaller(*f.fp, w, r);
    EXPECT_EQ(w.code, 401);
  }
  EXPECT_FALSE(f.capture->has("refused a caller whose policy belongs to another tenant"));
}

}  // namespace
}  // namespace harbell::sentrel::firewall

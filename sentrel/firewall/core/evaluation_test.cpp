/*
 * Drives the decision record through its public operations over one small ruleset and reads the
 * outcome back through Decisions, Entry, EntryInto or Digest. A test builds a record from a
 * policy, notes decisions by evaluating targets or by hand, and then checks which notes survive,
 * what the mode makes of them and whether an audit entry results. Order matters throughout: later
 * notes replace earlier ones for the same purl, and an entry can be taken once until Reset. The
 * last test covers the package URL text on its own.
 */
#include "sentrel/firewall/core/evaluation.h"

#include <gtest/gtest.h>

#include <thread>

#include "sentrel/firewall/proxy/firewall_test_util.h"

namespace harbell::sentrel::firewall {
namespace {

using testing::PolicyOptions;
using testing::policyOf;
using testing::target;

// The purls carry no version, so a rule matches whichever version a test asks about. Only hide-meh
// has its own quarantine window, which the quarantine test plays against the policy's default. The
// ids are asserted by name below.
const std::string kRules = R"(id: rs
rules:
  - id: deny-evil
    priority: 5
    action: deny
    match:
      - purl: pkg:npm/evil
  - id: hide-meh
    priority: 5
    action: hide
    quarantine_days: 3
    match:
      - purl: pkg:npm/meh
  - id: allow-good
    priority: 5
    action: allow
    match:
      - purl: pkg:npm/good
)";

// The days are the policy's default quarantine window, used for rules that set none; zero means no
// such window.
PolicyPtr policy(const std::string& mode = "normal", int64_t days = 0) {
  PolicyOptions o;
  o.mode = mode;
  o.quarantineDays = days;
  return policyOf({kRules}, o);
}

TEST(EvaluationRecord, EvaluateNotesImplicitDecisions) {
  auto ev = Evaluation::New(policy(), "listing", "npm");
  EXPECT_EQ(ev.Evaluate(target("pkg:npm/good@1.0.0"))->ID, "allow-good");
  EXPECT_TRUE(ev.Decisions().empty());
  EXPECT_EQ(ev.Evaluate(target("pkg:npm/evil@1.0.0"))->ID, "deny-evil");
  // Decisions are keyed by purl, so the repeat adds nothing: three evaluations under rules that do
  // not allow leave two entries, in the order they were first noted.
  EXPECT_EQ(ev.Evaluate(target("pkg:npm/evil@1.0.0"))->ID, "deny-evil");
  ev.Evaluate(target("pkg:npm/meh@2.0.0"));
  auto ds = ev.Decisions();
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].Purl, "pkg:npm/evil@1.0.0");
  EXPECT_EQ(ds[0].Effect, "dropped");
  EXPECT_EQ(ds[0].EnforcedEffect, "dropped");
  EXPECT_EQ(ds[0].Action, "deny");
  EXPECT_EQ(ds[0].RuleID, "deny-evil");
  EXPECT_EQ(ds[0].RulesetID, "rs");
  EXPECT_EQ(ds[1].Action, "hide");

  // An explicit decision replaces the implicit one in place; a later implicit
  // note leaves the explicit one.
  ev.Decision("pkg:npm/evil@1.0.0", "flagged", ev.DefaultRule());
  ev.Evaluate(target("pkg:npm/evil@1.0.0"));
  ds = ev.Decisions();
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].Purl, "pkg:npm/evil@1.0.0");
  EXPECT_EQ(ds[0].Effect, "flagged");
  EXPECT_EQ(ds[0].RuleID, "default");

  // No rule, no decision.
  ev.Decision("pkg:npm/x@1", "flagged", nullptr);
  EXPECT_EQ(ev.Decisions().size(), 2u);
}

TEST(EvaluationRecord, ModesShapeEnforcedEffectsAndActions) {
  struct Case {
    std::string mode, effect, denyAs;
  };
  // The mode changes what is enforced, not what is recorded: Effect stays "dropped" in all three
  // cases. In hide mode a deny is answered as a hide but still drops the version; in report mode
  // it becomes an allow and the enforced effect is "none".
  for (const auto& c : std::vector<Case>{{"normal", "dropped", "deny"}, {"hide", "dropped", "hide"},
                                         {"report", "none", "allow"}}) {
    SCOPED_TRACE(c.mode);
    auto ev = Evaluation::New(policy(c.mode), "listing", "npm");
    ev.Evaluate(target("pkg:npm/evil@1.0.0"));
    ASSERT_EQ(ev.Decisions().size(), 1u);
    EXPECT_EQ(ev.Decisions()[0].Effect, "dropped");
    EXPECT_EQ(ev.Decisions()[0].EnforcedEffect, c.effect);
    EXPECT_EQ(ev.EnforcedAction("deny"), c.denyAs);
    EXPECT_EQ(ev.Mode(), c.mode);
  }
  EXPECT_EQ(Evaluation().Mode(), "normal");
}

TEST(EvaluationRecord, Quarantine) {
  using namespace std::chrono;
  // The 120 ms are there to check the three fractional digits of the recorded time; 48 hours
  // earlier is 2024-05-06T07:08:09.120Z.
  auto now = sys_days(2024y / 5 / 8) + 7h + 8min + 9s + 120ms;
  auto published = now - 48h;
  auto none = Evaluation::New(policy("normal", 0), "listing", "npm");
  EXPECT_FALSE(none.Quarantined("pkg:npm/good@1", none.DefaultRule(), published, now));
  EXPECT_TRUE(none.Decisions().empty());

  auto ev = Evaluation::New(policy("normal", 1), "listing", "npm");
  // This notes an implicit "dropped" decision first, which the quarantine decision for the same
  // purl then replaces, so ds[0] reads "quarantined". At 48 hours old the version is past the
  // policy's window of 1 day but inside the rule's own 3 days, and the rule's window wins.
  auto meh = ev.Evaluate(target("pkg:npm/meh@2.0.0"));
  EXPECT_TRUE(ev.Quarantined("pkg:npm/meh@2.0.0", meh, published, now));
  // The default window of 1 day has passed for a rule without its own.
  EXPECT_FALSE(ev.Quarantined("pkg:npm/good@1", ev.DefaultRule(), published, now));
  EXPECT_TRUE(ev.Quarantined("pkg:npm/good@2", ev.DefaultRule(), now - 1h, now));
  auto ds = ev.Decisions();
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].Effect, "quarantined");
  EXPECT_EQ(ds[0].QuarantineDays, 3);
  EXPECT_EQ(ds[0].PublishedAt, "2024-05-06T07:08:09.120Z");
  EXPECT_EQ(ds[1].QuarantineDays, 1);
  EXPECT_EQ(ds[1].PublishedAt, "2024-05-08T06:08:09.120Z");
  // Inside the window without a rule: true, nothing recorded.
  EXPECT_TRUE(ev.Quarantined("pkg:npm/good@3", nullptr, now - 1h, now));
  EXPECT_EQ(ev.Decisions().size(), 2u);
}

TEST(EvaluationRecord, SubstitutedAndNotApplied) {
  auto ev = Evaluation::New(policy(), "listing", "npm");
  auto rule = ev.DefaultRule();
  // A substitution only annotates a decision that already exists; with none for this purl, it must
  // not create one.
  ev.Substituted("pkg:npm/a@1", "pkg:npm/a@2");
  EXPECT_TRUE(ev.Decisions().empty());
  for (const char* p : {"pkg:npm/a@1", "pkg:npm/b@1", "pkg:npm/c@1"}) ev.Decision(p, "dropped", rule);
  // Taking back the middle one of three moves c from position 2 to position 1, so a purl index
  // left as it was would point past the end.
  ev.NotApplied("pkg:npm/b@1");
  ev.NotApplied("pkg:npm/zzz@1");
  ev.Substituted("pkg:npm/c@1", "pkg:npm/c@0");
  // The decision for b has been taken back, so a substitution must not revive it.
  ev.Substituted("pkg:npm/b@1", "pkg:npm/b@0");
  auto ds = ev.Decisions();
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].Purl, "pkg:npm/a@1");
  EXPECT_EQ(ds[1].Purl, "pkg:npm/c@1");
  EXPECT_EQ(ds[1].SubstitutedWith, "pkg:npm/c@0");
  // The positions were rebuilt: a replacement lands on the right entry.
  ev.Decision("pkg:npm/c@1", "flagged", rule);
  ds = ev.Decisions();
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[1].Effect, "flagged");
  EXPECT_EQ(ds[0].Effect, "dropped");
}

// An entry written over one left from another request is the one Entry
// gives: nothing of the old one stays.
TEST(EvaluationRecord, EntryIntoWritesEveryMember) {
  auto p = policy();
  // Four ways to fill a record, so that entries differ in which members are set: a served download
  // without a rule, a block by rule, a filtered listing whose subject is not the package decided
  // on, and a block with a reason but no rule.
  auto shapes = [&](Evaluation& ev, int shape) {
    switch (shape) {
      case 0:
        ev.PreflightDownload("npm", "", "good", "npm");
        break;
      case 1:
        ev.Blocked(ev.PreflightCheck("npm", "", "evil", "npm"));
        break;
      case 2:
        ev.Evaluate(target("pkg:npm/meh@1"));
        ev.EvaluateSubject(target("pkg:npm/evil@1"));
        break;
      default:
        ev.ReportAlways();
        ev.BlockedFor(nullptr, "unrecognised_request");
    }
  };
  model::PackageDecision stale;
  stale.Purl = "pkg:npm/stale@1";
  // The values are there to show through in the JSON if EntryInto leaves a member unwritten. The
  // initializer is positional, so it depends on the order in which AuditEntry declares its
  // members.
  model::AuditEntry dirty{"i", "t", "listing", "pkg:npm/x", "r", 2, "rs", 3, true, "deny", "hide", "npm", "p", 4,
                          "hide", "filtered", "expired_url", 403, "0123456789abcdef", "alice", {stale}, true, "t0", true};
  for (int shape = 0; shape < 4; ++shape) {
    // Two records are filled alike because one record gives its entry only once: a supplies the
    // expected entry, b writes over the dirty one.
    auto a = Evaluation::New(p, shape == 0 ? "download" : "listing", "npm");
    auto b = Evaluation::New(p, shape == 0 ? "download" : "listing", "npm");
    shapes(a, shape);
    shapes(b, shape);
    auto want = a.Entry();
    ASSERT_TRUE(want) << shape;
    model::AuditEntry e = dirty;
    ASSERT_TRUE(b.EntryInto(e)) << shape;
    EXPECT_EQ(e.ToJSON(), want->ToJSON()) << shape;
    EXPECT_FALSE(b.EntryInto(e));  // once
    // The refused second call must also leave e as the first call wrote it.
    EXPECT_EQ(e.ToJSON(), want->ToJSON()) << shape;
  }
  model::AuditEntry untouched = dirty;
  EXPECT_FALSE(Evaluation::New(p, "download", "npm").EntryInto(untouched));  // nothing to report
  EXPECT_EQ(untouched.ToJSON(), dirty.ToJSON());
}

TEST(EvaluationRecord, EntryOutcomesAndOnce) {
  auto p = policy();
  {
    auto ev = Evaluation::New(p, "download", "npm");
    // A refusal for lack of anything to report does not use up the single entry: the same record
    // still gives one below.
    EXPECT_FALSE(ev.Entry());  // nothing to report
    // No rule applies to this package, yet marking the request as a download is enough for an
    // entry, with outcome "served" and an empty rule id.
    auto rule = ev.PreflightDownload("npm", "", "good", "npm");
    EXPECT_EQ(rule, nullptr);
    auto e = ev.Entry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Outcome, "served");
    EXPECT_EQ(e->Purl, "pkg:npm/good");
    EXPECT_EQ(e->Kind, "download");
    EXPECT_EQ(e->PolicyID, "p");
    EXPECT_EQ(e->Mode, "normal");
    EXPECT_EQ(e->RuleID, "");
    EXPECT_FALSE(ev.Entry());
  }
  {
    auto ev = Evaluation::New(p, "listing", "npm");
    auto rule = ev.PreflightCheck("npm", "", "evil", "npm");
    ASSERT_NE(rule, nullptr);
    ev.Blocked(rule);
    EXPECT_EQ(ev.BlockingRule(), rule);
    auto e = ev.Entry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Outcome, "blocked");
    EXPECT_EQ(e->RuleID, "deny-evil");
    EXPECT_EQ(e->Action, "deny");
    EXPECT_EQ(e->EnforcedAction, "deny");
    ASSERT_EQ(e->Decisions.size(), 1u);
    EXPECT_EQ(e->Decisions[0].Purl, "pkg:npm/evil");
  }
  {
    auto ev = Evaluation::New(policy("hide"), "listing", "npm");
    ev.BlockedFor(ev.DefaultRule(), "expired_url");
    // A rule was passed, but the block has a reason of its own, so the rule is not reported as
    // what blocked the request.
    EXPECT_EQ(ev.BlockingRule(), nullptr);
    auto e = ev.Entry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->BlockReason, "expired_url");
  }
  {
    auto ev = Evaluation::New(p, "listing", "npm");
    ev.Evaluate(target("pkg:npm/meh@1"));
    // The subject's rule denies, but Blocked is not called, so the outcome is "filtered", on
    // account of the decision for meh. The entry names the subject, evil, and its rule.
    ev.EvaluateSubject(target("pkg:npm/evil@1"));
    auto e = ev.Entry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Outcome, "filtered");
    EXPECT_EQ(e->Purl, "pkg:npm/evil@1");
    EXPECT_EQ(e->RuleID, "deny-evil");
  }
  {
    // Report mode only records: a listing it judged reaches the client as
    // the upstream sent it, so nothing was filtered.
    auto ev = Evaluation::New(policy("report"), "listing", "npm");
    ev.Evaluate(target("pkg:npm/evil@1"));
    ev.Decision("pkg:npm/meh@1", "quarantined", ev.DefaultRule());
    auto e = ev.Entry();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->Decisions.size(), 2u);
    EXPECT_EQ(e->Decisions[0].EnforcedEffect, "none");
    EXPECT_EQ(e->Outcome, "served");
  }
  {
    auto ev = Evaluation::New(p, "listing", "npm");
    ev.ReportAlways();
    // The last call counts: Abandoned cancels the earlier ReportAlways, and a later ReportAlways
    // brings the entry back.
    ev.Abandoned();
    EXPECT_FALSE(ev.Entry());
    ev.ReportAlways();
    EXPECT_TRUE(ev.Entry());
    // The entry has been taken by now; Reset lets the same record produce another.
    ev.Reset();
    ev.ReportAlways();
    EXPECT_TRUE(ev.Entry());
  }
}

TEST(EvaluationRecord, EntryIsProducedOnceUnderConcurrency) {
  auto ev = Evaluation::New(policy(), "listing", "npm");
  ev.ReportAlways();
  std::atomic<int> produced{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    // The handle is captured by value, yet all eight copies refer to one record, so just one
    // thread may get the entry. The counter is atomic because a failure would have several threads
    // raise it.
    ts.emplace_back([ev, &produced, i]() mutable {
      ev.Decision("pkg:npm/x@" + std::to_string(i), "dropped", ev.DefaultRule());
      if (ev.Entry()) ++produced;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(produced.load(), 1);
}

TEST(EvaluationRecord, DigestAndReplay) {
  auto src = Evaluation::New(policy(), "listing", "npm");
  src.Evaluate(target("pkg:npm/evil@1"));
  src.EvaluateSubject(target("pkg:npm/meh@1"));
  AuditDigest d = src.Digest();
  ASSERT_EQ(d.Decisions.size(), 1u);
  ASSERT_NE(d.Rule, nullptr);
  EXPECT_EQ(d.Rule->ID, "hide-meh");
  // A time such as 2024-05-06T07:08:09.120Z has 24 characters: 10 for the date, the T, 12 for the
  // time and the Z.
  EXPECT_EQ(d.ComputedAt.size(), 24u);
  EXPECT_EQ(d.ComputedAt.back(), 'Z');
  EXPECT_GE(d.Size(), static_cast<int64_t>(sizeof(model::PackageDecision) + d.Decisions[0].Purl.size()));

  auto dst = Evaluation::New(policy(), "listing", "npm");
  dst.Decision("pkg:npm/old@1", "dropped", dst.DefaultRule());
  // Replay replaces what the record held: the decision for old noted just before is gone
  // afterwards.
  dst.Replay(d);
  ASSERT_EQ(dst.Decisions().size(), 1u);
  EXPECT_EQ(dst.Decisions()[0].Purl, "pkg:npm/evil@1");
  dst.NotApplied("pkg:npm/evil@1");  // found through the rebuilt index
  EXPECT_TRUE(dst.Decisions().empty());
  // Even with its only decision taken back, the record has an entry to give, carrying the digest's
  // rule and the time it was computed.
  auto e = dst.Entry();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Cached);
  EXPECT_EQ(e->DecidedAt, d.ComputedAt);
  EXPECT_EQ(e->RuleID, "hide-meh");

  // An empty digest only marks the record cached.
  auto empty = Evaluation::New(policy(), "listing", "npm");
  empty.Replay(AuditDigest{{}, nullptr, "2024-01-01T00:00:00.000Z"});
  // Being cached is not in itself a reason to report.
  EXPECT_FALSE(empty.Entry());
  empty.ReportAlways();
  auto e2 = empty.Entry();
  ASSERT_TRUE(e2);
  EXPECT_TRUE(e2->Cached);
  EXPECT_EQ(e2->DecidedAt, "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(e2->Outcome, "served");
  EXPECT_TRUE(Evaluation().Digest().Decisions.empty());
}

TEST(EvaluationRecord, Unverifiable) {
  // A kind of the test's own, to show that the returned error matches both ErrUnverifiable and the
  // kind of its cause.
  const ErrorKind badSig{"bad signature"};
  Error why(badSig, "signature mismatch");
  auto report = Evaluation::New(policy("report"), "listing", "npm");
  EXPECT_TRUE(report.Unverifiable("npm", "", "left-pad", why));
  ASSERT_EQ(report.Decisions().size(), 1u);
  EXPECT_EQ(report.Decisions()[0].RuleID, "npm-registry-signature");
  EXPECT_EQ(report.Decisions()[0].Purl, "pkg:npm/left-pad");
  EXPECT_EQ(report.Decisions()[0].Action, "deny");
  EXPECT_EQ(report.Decisions()[0].EnforcedEffect, "none");

  // The absent record counts as mode "normal", so it too answers with an error, although it has
  // nowhere to note the decision.
  for (Evaluation ev : {Evaluation::New(policy("normal"), "listing", "npm"), Evaluation()}) {
    auto st = ev.Unverifiable("npm", "", "left-pad", why);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "response cannot be verified: signature mismatch");
    EXPECT_TRUE(is(st.error(), ErrUnverifiable));
    EXPECT_TRUE(is(st.error(), badSig));
  }
  // No purl can be built: nothing recorded.
  auto ev = Evaluation::New(policy("report"), "listing", "npm");
  // The mode alone decides the answer, so report mode gives success even when the decision could
  // not be noted.
  EXPECT_TRUE(ev.Unverifiable("npm", "", "", why));
  EXPECT_TRUE(ev.Decisions().empty());
}

TEST(EvaluationRecord, AbsentRecordDoesNothing) {
  Evaluation ev;
  ev.Subject("pkg:npm/x", nullptr);
  ev.ReportAlways();
  ev.Blocked(nullptr);
  // The rule comes from another policy because the absent record's own default rule is null, and a
  // null rule would prevent the decision by itself.
  ev.Decision("pkg:npm/x", "dropped", allowAll()->Engine.DefaultRule());
  ev.Substituted("a", "b");
  ev.NotApplied("a");
  ev.Replay(AuditDigest{});
  ev.Reset();
  EXPECT_FALSE(ev.Entry());
  EXPECT_EQ(ev.BlockingRule(), nullptr);
  EXPECT_FALSE(ev.Fork().present());
  auto real = Evaluation::New(policy(), "listing", "r");
  real.Decision("pkg:npm/x@1", "dropped", real.DefaultRule());
  auto fork = real.Fork();
  EXPECT_TRUE(fork.Decisions().empty());
  EXPECT_EQ(fork.Registry(), "r");
  EXPECT_EQ(fork.Policy(), real.Policy());
}

TEST(VersionPurlText, EscapesPartsAndRefusesWhatCannotBeBuilt) {
  struct Case {
    std::string type, ns, name, version, want;
  };
  // Separators inside a part are escaped so that they cannot be read as structure: in "a@9?x=y"
  // the @, ? and = become %409%3Fx%3Dy, and no version follows. For pypi the name is also
  // normalized, Django_Rest to django-rest. A missing type or name gives empty text.
  for (const auto& c : std::vector<Case>{
           {"npm", "@babel", "core", "7.0.0", "pkg:npm/%40babel/core@7.0.0"},
           {"npm", "", "a@9?x=y", "", "pkg:npm/a%409%3Fx%3Dy"},
           {"npm", "", "a", "1.0#frag", "pkg:npm/a@1.0%23frag"},
           {"pypi", "", "Django_Rest", "1", "pkg:pypi/django-rest@1"},
           {"", "", "a", "1", ""},
           {"npm", "", "", "1", ""},
       }) {
    // The registry "r" is passed in but appears in none of the expected texts, since they carry no
    // qualifiers.
    EXPECT_EQ(VersionPurl(c.type, c.ns, c.name, c.version, "r"), c.want) << c.name;
  }
}

}  // namespace
}  // namespace harbell::sentrel::firewall

/*
 * Records how one request or listing is judged under a policy and turns that record into a single
 * audit entry. Lookups ask the policy's engine for a rule; the subject's rule is stored apart,
 * while per-package results pass through note() into a list indexed by purl. Digest() copies the
 * rule and list out and Replay() or Adopt() brings them into another evaluation, so a cached
 * answer can still be audited. Entry() comes last, since it yields an entry only once until
 * Reset(). An evaluation without state accepts every call and records nothing.
 */
#include "sentrel/firewall/core/evaluation.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace harbell::sentrel::firewall {

const ErrorKind ErrUnverifiable{"response cannot be verified"};

// The ID that Unverifiable() gives its made-up deny rule: "npm" becomes "npm-registry-signature".
std::string SignatureRuleID(std::string_view packageType) {
  return std::string(packageType) + "-registry-signature";
}

// An estimate of memory held. Spare capacity counts too: three decisions in a vector with room for
// four weigh four structs, plus the lengths of three purls and three publish dates. The decisions'
// other strings are not added.
int64_t AuditDigest::Size() const {
  int64_t n = static_cast<int64_t>(Decisions.capacity() * sizeof(model::PackageDecision));
  for (const auto& d : Decisions) n += static_cast<int64_t>(d.Purl.size() + d.PublishedAt.size());
  return n;
}

std::string formatDecisionTime(std::chrono::system_clock::time_point t) { return model::FormatTime(t, false); }

// Returns an empty string when no target can be built from the parts; Unverifiable() relies on
// this to skip its decision. Callers judging a whole package pass an empty version.
std::string VersionPurl(std::string_view packageType, std::string_view ns, std::string_view name,
                        std::string_view version, std::string_view registry) {
  auto t = model::NewTarget(packageType, ns, name, version, registry, {});
  if (!t) return "";
  return t->Purl.to_string();
}

// The policy, kind, registry and default rule are set in New() and never written again, so they
// are read without the lock. What follows mu changes during the evaluation and is touched only
// while holding it. The mutex is not recursive: code that holds it must not call note(), Subject()
// or another locking method.
struct Evaluation::State {
  PolicyPtr policy;
  model::Kind kind;
  std::string registry;
  model::RulePtr defaultRule;

  mutable std::mutex mu;
  std::string subject;
  model::RulePtr subjectRule;
  bool blocked = false;
  model::BlockReason blockReason;
  bool download = false;
  bool always = false;
  std::vector<model::PackageDecision> decisions;
  // Purl to position in decisions. Both must change under one lock, or a lookup would reach the
  // wrong decision.
  std::unordered_map<std::string, size_t> seen;
  bool cached = false;
  bool unfiltered = false;
  std::string computedAt;
  bool reported = false;

  // Rebuilds seen from decisions after positions have shifted or the list was replaced. The caller
  // holds mu.
  void reindexLocked() {
    seen.clear();
    seen.reserve(decisions.size());
    for (size_t i = 0; i < decisions.size(); ++i) seen[decisions[i].Purl] = i;
  }
};

namespace {
// The accessors below return references, so the case without state needs objects that outlive the
// call.
const model::Kind kEmpty;
const model::Mode kNormalMode = "normal";
const PolicyPtr kNoPolicy;
const model::RulePtr kNoRule;
}  // namespace

Evaluation Evaluation::New(PolicyPtr policy, model::Kind kind, std::string registry) {
  auto s = std::make_shared<State>();
  // Read before policy is moved from on the next line; without a policy the default rule stays
  // null.
  if (policy) s->defaultRule = policy->Engine.DefaultRule();
  s->policy = std::move(policy);
  s->kind = std::move(kind);
  s->registry = std::move(registry);
  return Evaluation(std::move(s));
}

// Shares the policy, kind and registry but starts with an empty record: no subject, decisions or
// flags carry over.
Evaluation Evaluation::Fork() const {
  if (!s_) return Evaluation();
  return New(s_->policy, s_->kind, s_->registry);
}

const PolicyPtr& Evaluation::Policy() const { return s_ ? s_->policy : kNoPolicy; }

// Without a policy the mode is "normal", so Unverifiable() then fails instead of letting the
// response through.
model::Mode Evaluation::Mode() const {
  if (!s_ || !s_->policy) return "normal";
  return s_->policy->Mode;
}

const model::Kind& Evaluation::Kind() const { return s_ ? s_->kind : kEmpty; }
const std::string& Evaluation::Registry() const { return s_ ? s_->registry : kEmpty; }
const model::RulePtr& Evaluation::DefaultRule() const { return s_ ? s_->defaultRule : kNoRule; }

// The mode read in place: Mode() copies it, and every download and every
// decision of a listing asks for it.
model::Action Evaluation::EnforcedAction(const model::Action& action) const {
  return enforcedAction(s_ && s_->policy ? s_->policy->Mode : kNormalMode, action);
}

// Keeps one decision per purl. An implied decision (explicitly false) never replaces an earlier
// one, while an explicit one overwrites it in the same position. So if Evaluate() notes a version
// as "dropped" and Quarantined() then names the same purl, "quarantined" stands, in either order
// of the calls. A null rule records nothing.
void Evaluation::note(const model::RulePtr& rule, bool explicitly, model::PackageDecision d) {
  if (!s_ || !rule) return;
  d.EnforcedEffect = enforcedEffect(s_->policy ? s_->policy->Mode : kNormalMode, d.Effect);
  d.Action = rule->Action;
  d.RuleID = rule->ID;
  d.RuleSystemID = rule->SystemID;
  d.RulesetID = rule->RulesetID;
  d.RulesetSystemID = rule->RulesetSystemID;
  d.Malicious = rule->Malicious;
  std::lock_guard lock(s_->mu);
  auto it = s_->seen.find(d.Purl);
  if (it != s_->seen.end()) {
    if (explicitly) s_->decisions[it->second] = std::move(d);
    return;
  }
  // The size before the push is the new decision's position: with two stored, it gets 2. The purl
  // must be copied into the index before d is moved away.
  s_->seen.emplace(d.Purl, s_->decisions.size());
  s_->decisions.push_back(std::move(d));
}

model::RulePtr Evaluation::Evaluate(const model::Target& target) {
  if (!s_ || !s_->policy) return nullptr;
  model::RulePtr rule = s_->policy->Engine.Evaluate(target);
  // Any action other than "allow" is noted as "dropped", but only as an implied decision, so a
  // caller that settles on another effect can still state it through Decision() or Quarantined().
  if (rule->Action != "allow") {
    model::PackageDecision d;
    d.Purl = target.Purl.to_string();
    d.Effect = "dropped";
    note(rule, false, std::move(d));
  }
  return rule;
}

// Sets what the audit entry is about instead of adding a decision. It does not mark the request as
// blocked; that takes Blocked() or BlockedFor().
model::RulePtr Evaluation::EvaluateSubject(const model::Target& target) {
  if (!s_ || !s_->policy) return nullptr;
  model::RulePtr rule = s_->policy->Engine.Evaluate(target);
  // The text is made for the subject and moved in: every download passes
  // here, and a copy of it was an allocation of its own.
  std::string purl = target.Purl.to_string();
  std::lock_guard lock(s_->mu);
  s_->subject = std::move(purl);
  if (rule) s_->subjectRule = rule;
  return rule;
}

model::RulePtr Evaluation::PreflightCheck(std::string_view packageType, std::string_view ns, std::string_view name,
                                          std::string_view registry) {
  if (!s_ || !s_->policy) return nullptr;
  model::RulePtr rule = s_->policy->Engine.PreflightCheck(packageType, ns, name, registry);
  if (rule) {
    model::PackageDecision d;
    d.Purl = VersionPurl(packageType, ns, name, "", registry);
    d.Effect = "dropped";
    note(rule, false, std::move(d));
  }
  return rule;
}

model::RulePtr Evaluation::PreflightSubject(std::string_view packageType, std::string_view ns, std::string_view name,
                                            std::string_view registry) {
  if (!s_ || !s_->policy) return nullptr;
  model::RulePtr rule = s_->policy->Engine.PreflightCheck(packageType, ns, name, registry);
  Subject(VersionPurl(packageType, ns, name, "", registry), rule);
  return rule;
}

// Differs from PreflightSubject() in two ways: a null result clears an earlier subject rule, and
// the download flag makes EntryInto() produce an entry even when no rule or decision exists.
model::RulePtr Evaluation::PreflightDownload(std::string_view packageType, std::string_view ns, std::string_view name,
                                             std::string_view registry) {
  if (!s_ || !s_->policy) return nullptr;
  model::RulePtr rule = s_->policy->Engine.PreflightCheck(packageType, ns, name, registry);
  std::string purl = VersionPurl(packageType, ns, name, "", registry);
  std::lock_guard lock(s_->mu);
  s_->subject = std::move(purl);
  s_->subjectRule = rule;
  s_->download = true;
  return rule;
}

void Evaluation::Subject(std::string_view purl, model::RulePtr rule) {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->subject = std::string(purl);
  // A null rule leaves the earlier one in place, so the subject can be renamed without losing its
  // rule.
  if (rule) s_->subjectRule = std::move(rule);
}

void Evaluation::ReportAlways() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->always = true;
}

// Takes back ReportAlways(). A subject rule, a decision or a download still leads to an entry.
void Evaluation::Abandoned() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->always = false;
}

void Evaluation::Blocked(model::RulePtr rule) {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->blocked = true;
  if (rule) s_->subjectRule = std::move(rule);
}

void Evaluation::BlockedFor(model::RulePtr rule, model::BlockReason reason) {
  if (!s_) return;
  // One step, so nobody sees the refusal without its reason.
  std::lock_guard lock(s_->mu);
  s_->blocked = true;
  if (rule) s_->subjectRule = std::move(rule);
  s_->blockReason = std::move(reason);
}

void Evaluation::Decision(std::string_view purl, model::Effect effect, const model::RulePtr& rule) {
  model::PackageDecision d;
  d.Purl = std::string(purl);
  d.Effect = std::move(effect);
  note(rule, true, std::move(d));
}

// Returns whether the version is held back, and records it if so. The rule may be null: the
// policy's default days then apply, but note() stores no decision.
bool Evaluation::Quarantined(std::string_view purl, const model::RulePtr& rule,
                             std::chrono::system_clock::time_point publishedAt,
                             std::chrono::system_clock::time_point now) {
  if (!s_ || !s_->policy) return false;
  int64_t def = s_->policy->DefaultQuarantineDays;
  if (!model::IsQuarantined(rule.get(), publishedAt, def, now)) return false;
  model::PackageDecision d;
  d.Purl = std::string(purl);
  d.Effect = "quarantined";
  // The rule's own days win over the default: with a default of 7, a rule that sets 14 records 14
  // and one that sets none records 7.
  d.QuarantineDays = (rule && rule->QuarantineDays) ? *rule->QuarantineDays : def;
  d.PublishedAt = formatDecisionTime(publishedAt);
  note(rule, true, std::move(d));
  return true;
}

// Amends a decision already noted, so it must come after it; an unknown purl is ignored.
void Evaluation::Substituted(std::string_view purl, std::string_view with) {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  auto it = s_->seen.find(std::string(purl));
  if (it != s_->seen.end()) s_->decisions[it->second].SubstitutedWith = std::string(with);
}

void Evaluation::NotApplied(std::string_view purl) {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  auto it = s_->seen.find(std::string(purl));
  if (it == s_->seen.end()) return;
  s_->decisions.erase(s_->decisions.begin() + static_cast<std::ptrdiff_t>(it->second));
  // Erasing moves each later decision down by one, so their stored positions must be rebuilt.
  s_->reindexLocked();
}

// Notes a "dropped" decision under a made-up deny rule, then decides whether the caller may go on:
// in "report" mode it returns ok and the finding is only recorded, otherwise it returns the error.
Status Evaluation::Unverifiable(std::string_view packageType, std::string_view ns, std::string_view name,
                                const Error& why) {
  if (s_) {
    std::string purl = VersionPurl(packageType, ns, name, "", s_->registry);
    if (!purl.empty()) {
      auto rule = std::make_shared<model::Rule>();
      rule->ID = SignatureRuleID(packageType);
      rule->Action = "deny";
      model::PackageDecision d;
      d.Purl = std::move(purl);
      d.Effect = "dropped";
      note(rule, true, std::move(d));
    }
    if (Mode() == "report") return ok();
  }
  // The error is of kind ErrUnverifiable and wraps why, so callers can
  // recognise either.
  return fail(Error(std::string(ErrUnverifiable.name) + ": " + why.message(), why).with_kind(ErrUnverifiable));
}

// Merges decisions made elsewhere. Those already held here win, and the enforced effect is worked
// out again under this evaluation's mode. The rule fields arrive filled in, which is why note() is
// not used.
void Evaluation::Adopt(const std::vector<model::PackageDecision>& decisions) {
  if (!s_) return;
  const model::Mode mode = Mode();
  std::lock_guard lock(s_->mu);
  for (model::PackageDecision d : decisions) {
    if (s_->seen.count(d.Purl)) continue;
    d.EnforcedEffect = enforcedEffect(mode, d.Effect);
    s_->seen.emplace(d.Purl, s_->decisions.size());
    s_->decisions.push_back(std::move(d));
  }
}

void Evaluation::Replay(const AuditDigest& d) {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  // A digest with neither rule nor decisions leaves the current record alone and only marks it
  // cached. One with a rule but no decisions replaces the subject rule and keeps the decisions.
  if (d.Rule || !d.Decisions.empty()) {
    if (!d.Decisions.empty()) s_->decisions = d.Decisions;
    s_->reindexLocked();
    s_->subjectRule = d.Rule;
  }
  s_->cached = true;
  s_->computedAt = d.ComputedAt;
}

void Evaluation::Unfiltered() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->unfiltered = true;
  // Forces an entry, since a response passed on unfiltered may have no rule or decision to cause
  // one.
  s_->always = true;
}

bool Evaluation::WasUnfiltered() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return s_->unfiltered;
}

AuditDigest Evaluation::Digest() const {
  AuditDigest d;
  if (!s_) return d;
  std::lock_guard lock(s_->mu);
  // The time the digest is taken; after Replay() it appears as the entry's DecidedAt.
  d.ComputedAt = formatDecisionTime(std::chrono::system_clock::now());
  d.Rule = s_->subjectRule;
  if (!s_->decisions.empty()) d.Decisions = s_->decisions;
  return d;
}

// Clears the record, including the reported flag, so another entry can be produced; the policy,
// kind, registry and default rule stay.
void Evaluation::Reset() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->subject.clear();
  s_->subjectRule = nullptr;
  s_->blocked = false;
  s_->blockReason.clear();
  s_->download = false;
  s_->always = false;
  s_->decisions.clear();
  s_->seen.clear();
  s_->cached = false;
  s_->unfiltered = false;
  s_->computedAt.clear();
  s_->reported = false;
}

std::optional<model::AuditEntry> Evaluation::Entry() {
  // Filled in its place: an entry has two dozen members, which moving it
  // out of a local one would move again.
  std::optional<model::AuditEntry> out(std::in_place);
  if (!EntryInto(*out)) return std::nullopt;
  return out;
}

// Returns false, leaving e untouched, when an entry was already given out or there is nothing to
// report. The second case does not set reported, so a later call can still succeed.
bool Evaluation::EntryInto(model::AuditEntry& e) {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  if (s_->reported) return false;
  if (!s_->subjectRule && s_->decisions.empty() && !s_->download && !s_->always) return false;
  s_->reported = true;
  // The caller may pass a used entry, and the policy and rule fields below are filled only when
  // there is a policy or rule; old values would otherwise remain.
  e.Reset();
  e.Kind = s_->kind;
  e.Purl = s_->subject;
  e.Registry = s_->registry;
  const model::Mode& mode = s_->policy ? s_->policy->Mode : kNormalMode;
  if (s_->policy) {
    e.PolicyID = s_->policy->ID;
    e.PolicySystemID = s_->policy->SystemID;
  }
  e.Mode = mode;
  // "filtered" says the client got less than the upstream gave; decisions
  // that report mode only records (enforced as "none") changed nothing.
  const bool enforcedAny = std::any_of(s_->decisions.begin(), s_->decisions.end(),
                                       [](const model::PackageDecision& d) { return d.EnforcedEffect != "none"; });
  e.Outcome = s_->blocked ? "blocked" : (enforcedAny ? "filtered" : "served");
  e.BlockReason = s_->blockReason;
  e.Decisions = s_->decisions;
  e.Cached = s_->cached;
  e.Unfiltered = s_->unfiltered;
  e.DecidedAt = s_->computedAt;
  if (const auto& r = s_->subjectRule) {
    e.RuleID = r->ID;
    e.RuleSystemID = r->SystemID;
    e.RulesetID = r->RulesetID;
    e.RulesetSystemID = r->RulesetSystemID;
    e.Malicious = r->Malicious;
    e.Action = r->Action;
    e.EnforcedAction = enforcedAction(mode, r->Action);
  }
  return true;
}

// Gives the rule only when the refusal has no block reason; after BlockedFor() with a non-empty
// reason it returns null even though a subject rule may be set.
model::RulePtr Evaluation::BlockingRule() const {
  if (!s_) return nullptr;
  std::lock_guard lock(s_->mu);
  if (s_->blocked && s_->blockReason.empty()) return s_->subjectRule;
  return nullptr;
}

std::vector<model::PackageDecision> Evaluation::Decisions() const {
  if (!s_) return {};
  std::lock_guard lock(s_->mu);
  return s_->decisions;
}

std::string Evaluation::SubjectPurl() const {
  if (!s_) return "";
  std::lock_guard lock(s_->mu);
  return s_->subject;
}

model::RulePtr Evaluation::SubjectRule() const {
  if (!s_) return nullptr;
  std::lock_guard lock(s_->mu);
  return s_->subjectRule;
}

bool Evaluation::IsBlocked() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return s_->blocked;
}

}  // namespace harbell::sentrel::firewall

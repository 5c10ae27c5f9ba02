// The record of one proxied request's decisions: created with the serving
// policy of the moment, filled by the request path and the ecosystem
// handlers, turned into one audit entry at the end.
//
// Evaluation is a shared handle: copies refer to the same record, so the
// request task and every task a handler starts for that request see the same
// state. A default-constructed handle is the absent record; the recording and
// reading operations then do nothing (or answer "nothing"). All operations
// are safe from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/firewall/core/policy.h"
#include "sentrel/model/audit.h"
#include "sentrel/model/rule.h"
#include "sentrel/model/target.h"
#include "base/error.h"

namespace harbell::sentrel::firewall {

// "response cannot be verified"
extern const ErrorKind ErrUnverifiable;

// The id of the synthetic rule recorded for a registry signature that cannot
// be verified: the package type followed by "-registry-signature".
std::string SignatureRuleID(std::string_view packageType);

// The decisions of one manifest, which a handler caches and replays.
struct AuditDigest {
  std::vector<model::PackageDecision> Decisions;
  model::RulePtr Rule;
  std::string ComputedAt;

  // Estimated bytes in memory, for the handlers' manifest caches.
  int64_t Size() const;
};

class Evaluation {
 public:
  // The absent record.
  Evaluation() = default;

  static Evaluation New(PolicyPtr policy, model::Kind kind, std::string registry);

  bool present() const { return s_ != nullptr; }
  explicit operator bool() const { return present(); }

  // A fresh, independent record with the same policy, kind and registry
  // (absent for an absent record). Its decisions are never audited unless
  // its creator copies them.
  Evaluation Fork() const;

  const PolicyPtr& Policy() const;
  // The policy's mode; "normal" for an absent record.
  model::Mode Mode() const;
  const model::Kind& Kind() const;
  const std::string& Registry() const;
  // The policy engine's default rule (null without a policy).
  const model::RulePtr& DefaultRule() const;
  model::Action EnforcedAction(const model::Action& action) const;

  // The engine's rule; a rule whose action is not allow notes an implicit
  // "dropped" decision for the target's package URL.
  model::RulePtr Evaluate(const model::Target& target);
  // The engine's rule, made the subject's; no decision.
  model::RulePtr EvaluateSubject(const model::Target& target);
  // The engine's preflight rule; when there is one, notes an implicit
  // "dropped" decision for the package (no version).
  model::RulePtr PreflightCheck(std::string_view packageType, std::string_view ns, std::string_view name,
                                std::string_view registry);
  model::RulePtr PreflightSubject(std::string_view packageType, std::string_view ns, std::string_view name,
                                  std::string_view registry);
  // As PreflightSubject, and marks the request as a download.
  model::RulePtr PreflightDownload(std::string_view packageType, std::string_view ns, std::string_view name,
                                   std::string_view registry);

  // Sets the subject; the subject rule only when rule is not null.
  void Subject(std::string_view purl, model::RulePtr rule);
  void ReportAlways();
  // The client went away: no entry just for being there.
  void Abandoned();
  void Blocked(model::RulePtr rule);
  void BlockedFor(model::RulePtr rule, model::BlockReason reason);
  // An explicit decision: replaces an earlier one for the same purl in place.
  void Decision(std::string_view purl, model::Effect effect, const model::RulePtr& rule);
  // Whether the version is inside its quarantine window; when it is and a
  // rule is given, notes a "quarantined" decision.
  bool Quarantined(std::string_view purl, const model::RulePtr& rule, std::chrono::system_clock::time_point publishedAt,
                   std::chrono::system_clock::time_point now);
  void Substituted(std::string_view purl, std::string_view with);
  // Takes a decision back: the handler did not apply it after all.
  void NotApplied(std::string_view purl);
  // Notes a "dropped" decision under the type's signature rule; in mode
  // "report" answers success, else an error of kind ErrUnverifiable that
  // wraps why.
  Status Unverifiable(std::string_view packageType, std::string_view ns, std::string_view name, const Error& why);

  // Takes decisions another record noted, for purls this one has none for;
  // their enforced effects follow this record's mode.
  void Adopt(const std::vector<model::PackageDecision>& decisions);

  void Replay(const AuditDigest& d);
  // A handler served the upstream document unfiltered after a failure: the
  // request gets an audit entry, and the entry says so.
  void Unfiltered();
  // Whether Unfiltered was called since the last Reset.
  bool WasUnfiltered() const;
  AuditDigest Digest() const;
  void Reset();
  // The request's audit entry, once: nothing when already produced or when
  // there is nothing to report.
  std::optional<model::AuditEntry> Entry();
  // The same written over e (every member of it, its storage reused); false,
  // with e untouched, where Entry gives nothing.
  bool EntryInto(model::AuditEntry& e);

  // The subject rule when the record is blocked by a rule (no block reason).
  model::RulePtr BlockingRule() const;

  // For tests and handlers that inspect what was noted.
  std::vector<model::PackageDecision> Decisions() const;
  std::string SubjectPurl() const;
  model::RulePtr SubjectRule() const;
  bool IsBlocked() const;

 private:
  struct State;
  explicit Evaluation(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void note(const model::RulePtr& rule, bool explicitly, model::PackageDecision d);

  std::shared_ptr<State> s_;
};

// The package URL text of the target NewTarget builds (no qualifiers);
// empty when no target can be built.
std::string VersionPurl(std::string_view packageType, std::string_view ns, std::string_view name,
                        std::string_view version, std::string_view registry);

// The model's functions under the firewall's name.
using model::ActionWeight;
using model::IsQuarantined;
using model::NewTarget;
using model::NewTargetFromPURL;
using model::QuarantineWindow;
using model::SupportedQualifiers;

// RFC 3339 in UTC with three fractional digits and "Z".
std::string formatDecisionTime(std::chrono::system_clock::time_point t);

}  // namespace harbell::sentrel::firewall

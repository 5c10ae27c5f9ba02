// The JSON records of per-version decisions and audit entries, with their
// fixed key order and omission rules.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "sentrel/model/key.h"
#include "sentrel/model/policy.h"

namespace harbell::sentrel::model {

// "dropped", "flagged", "quarantined", or "none" as an enforced effect
// under the mode "report".
using Effect = std::string;
// "listing" or "download".
using Kind = std::string;
// "blocked", "filtered" or "served".
using Outcome = std::string;
// "unsigned_url", "tampered_url", "expired_url", "invalid_publish_time".
using BlockReason = std::string;

struct PackageDecision {
  std::string Purl;
  model::Effect Effect;
  model::Effect EnforcedEffect;
  model::Action Action;
  std::string RuleID;
  model::SystemID RuleSystemID = 0;
  std::string RulesetID;
  model::SystemID RulesetSystemID = 0;
  bool Malicious = false;
  int64_t QuarantineDays = 0;
  std::string PublishedAt;
  std::string SubstitutedWith;

  std::string ToJSON() const;
};

struct AuditEntry {
  std::string ID;
  std::string TS;
  model::Kind Kind;
  std::string Purl;
  std::string RuleID;
  model::SystemID RuleSystemID = 0;
  std::string RulesetID;
  model::SystemID RulesetSystemID = 0;
  bool Malicious = false;
  model::Action Action;
  model::Action EnforcedAction;
  std::string Registry;
  std::string PolicyID;
  model::SystemID PolicySystemID = 0;
  model::Mode Mode;
  model::Outcome Outcome;
  model::BlockReason BlockReason;
  int64_t HTTPStatus = 0;
  std::string CredentialHash;
  std::string User;
  std::vector<PackageDecision> Decisions;
  bool Cached = false;
  std::string DecidedAt;
  // The document was served unfiltered after a filtering failure.
  bool Unfiltered = false;

  // One JSON object on one line, keys in field order.
  std::string ToJSON() const;
  // The same line written over out, whose storage it reuses.
  void ToJSON(std::string& out) const;
  // Every member back to its default, the strings emptied in place: an
  // entry written over for each request keeps their storage.
  void Reset();
  // Decisions enforced as "dropped", "flagged" and "quarantined".
  std::array<int, 3> DecisionCounts() const;
  // What the writer fills in: a new UUID version 7 for an empty id, the
  // given time for an empty ts.
  void FillDefaults(std::chrono::system_clock::time_point now);
};

// RFC 3339 with exactly three fractional digits, "Z" for UTC or the signed
// hours:minutes offset; local selects the process's zone.
std::string FormatTime(std::chrono::system_clock::time_point t, bool local);

// A random UUID version 7 in its text form, its first 48 bits the time in
// milliseconds; safe from any thread.
std::string NewUUIDv7(std::chrono::system_clock::time_point now);
// The same written over out, whose storage it reuses.
void NewUUIDv7(std::chrono::system_clock::time_point now, std::string& out);

}  // namespace harbell::sentrel::model

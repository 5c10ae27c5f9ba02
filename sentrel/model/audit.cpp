#include "sentrel/model/audit.h"

#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

namespace harbell::sentrel::model {
namespace {

using ojson = nlohmann::ordered_json;

std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

ojson decision_json(const PackageDecision& d) {
  ojson j;
  j["purl"] = d.Purl;
  j["effect"] = d.Effect;
  j["enforced_effect"] = d.EnforcedEffect;
  j["action"] = d.Action;
  j["rule_id"] = d.RuleID;
  if (d.RuleSystemID != 0) j["rule_system_id"] = d.RuleSystemID;
  j["ruleset_id"] = d.RulesetID;
  if (d.RulesetSystemID != 0) j["ruleset_system_id"] = d.RulesetSystemID;
  if (d.Malicious) j["malicious"] = true;
  if (d.QuarantineDays != 0) j["quarantine_days"] = d.QuarantineDays;
  if (!d.PublishedAt.empty()) j["published_at"] = d.PublishedAt;
  if (!d.SubstitutedWith.empty()) j["substituted_with"] = d.SubstitutedWith;
  return j;
}

}  // namespace

std::string PackageDecision::ToJSON() const { return dump(decision_json(*this)); }

std::string AuditEntry::ToJSON() const {
  ojson j;
  j["id"] = ID;
  j["ts"] = TS;
  j["kind"] = Kind;
  if (!Purl.empty()) j["purl"] = Purl;
  if (!RuleID.empty()) j["rule_id"] = RuleID;
  if (RuleSystemID != 0) j["rule_system_id"] = RuleSystemID;
  if (!RulesetID.empty()) j["ruleset_id"] = RulesetID;
  if (RulesetSystemID != 0) j["ruleset_system_id"] = RulesetSystemID;
  if (Malicious) j["malicious"] = true;
  if (!Action.empty()) j["action"] = Action;
  if (!EnforcedAction.empty()) j["enforced_action"] = EnforcedAction;
  if (!Registry.empty()) j["registry"] = Registry;
  j["policy_id"] = PolicyID;
  if (PolicySystemID != 0) j["policy_system_id"] = PolicySystemID;
  j["mode"] = Mode;
  j["outcome"] = Outcome;
  if (!BlockReason.empty()) j["block_reason"] = BlockReason;
  if (HTTPStatus != 0) j["http_status"] = HTTPStatus;
  if (!CredentialHash.empty()) j["credential_hash"] = CredentialHash;
  if (!User.empty()) j["user"] = User;
  if (!Decisions.empty()) {
    auto& arr = j["decisions"] = ojson::array();
    for (const auto& d : Decisions) arr.push_back(decision_json(d));
  }
  if (Cached) j["cached"] = true;
  if (!DecidedAt.empty()) j["decided_at"] = DecidedAt;
  if (Unfiltered) j["unfiltered"] = true;
  return dump(j);
}

std::array<int, 3> AuditEntry::DecisionCounts() const {
  std::array<int, 3> c{0, 0, 0};
  for (const auto& d : Decisions) {
    if (d.EnforcedEffect == "dropped") ++c[0];
    else if (d.EnforcedEffect == "flagged") ++c[1];
    else if (d.EnforcedEffect == "quarantined") ++c[2];
  }
  return c;
}

void AuditEntry::FillDefaults(std::chrono::system_clock::time_point now) {
  if (ID.empty()) ID = NewUUIDv7(now);
  if (TS.empty()) TS = FormatTime(now, true);
}

std::string FormatTime(std::chrono::system_clock::time_point t, bool local) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int frac = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  char f[8];
  std::snprintf(f, sizeof f, ".%03d", frac);
  out += f;
  long off = local ? tm.tm_gmtoff : 0;
  if (off == 0) {
    out += 'Z';
  } else {
    char z[24];
    long a = off < 0 ? -off : off;
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += z;
  }
  return out;
}

std::string NewUUIDv7(std::chrono::system_clock::time_point now) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  uint64_t r1, r2;
  {
    std::lock_guard<std::mutex> lock(mu);
    r1 = rng();
    r2 = rng();
  }
  auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  uint8_t b[16];
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  for (int i = 6; i < 16; ++i) b[i] = static_cast<uint8_t>((i < 11 ? r1 : r2) >> (8 * (i % 8)));
  b[6] = static_cast<uint8_t>(0x70 | (b[6] & 0x0F));  // version 7
  b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3F));  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

}  // namespace harbell::sentrel::model

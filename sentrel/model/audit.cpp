#include "sentrel/model/audit.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

namespace harbell::sentrel::model {
namespace {

using ojson = nlohmann::ordered_json;

// An audit line is written for every request the firewall judges, so it is
// put together by appending, not built as a tree first. The bytes are the
// ones nlohmann's compact writer gives (its escapes; invalid UTF-8 becomes
// U+FFFD): a string with any byte outside ASCII goes through that writer.
class lineWriter {
 public:
  explicit lineWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void end() { out_.push_back('}'); }

  void str(std::string_view key, std::string_view v) {
    name(key);
    quoted(v);
  }
  void num(std::string_view key, int64_t v) {
    name(key);
    out_.append(fmt::format_int(v).str());
  }
  void yes(std::string_view key) {
    name(key);
    out_.append("true");
  }
  // Starts a member whose value the caller appends.
  std::string& raw(std::string_view key) {
    name(key);
    return out_;
  }

 private:
  void name(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    quoted(key);
    out_.push_back(':');
  }

  void quoted(std::string_view v) {
    for (unsigned char c : v) {
      if (c >= 0x80) {
        out_.append(ojson(std::string(v)).dump(-1, ' ', false, ojson::error_handler_t::replace));
        return;
      }
    }
    out_.push_back('"');
    // Runs of bytes that need no escape go over whole: a byte at a time,
    // this was most of the cost of an audit line.
    std::size_t run = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const char c = v[i];
      if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(v.data() + run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\b': out_.append("\\b"); break;
        case '\f': out_.append("\\f"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default: out_.append(fmt::format("\\u{:04x}", static_cast<unsigned char>(c)));
      }
    }
    out_.append(v.data() + run, v.size() - run);
    out_.push_back('"');
  }

  std::string& out_;
  bool first_ = true;
};

void appendDecision(std::string& out, const PackageDecision& d) {
  lineWriter w(out);
  w.str("purl", d.Purl);
  w.str("effect", d.Effect);
  w.str("enforced_effect", d.EnforcedEffect);
  w.str("action", d.Action);
  w.str("rule_id", d.RuleID);
  if (d.RuleSystemID != 0) w.num("rule_system_id", d.RuleSystemID);
  w.str("ruleset_id", d.RulesetID);
  if (d.RulesetSystemID != 0) w.num("ruleset_system_id", d.RulesetSystemID);
  if (d.Malicious) w.yes("malicious");
  if (d.QuarantineDays != 0) w.num("quarantine_days", d.QuarantineDays);
  if (!d.PublishedAt.empty()) w.str("published_at", d.PublishedAt);
  if (!d.SubstitutedWith.empty()) w.str("substituted_with", d.SubstitutedWith);
  w.end();
}

}  // namespace

std::string PackageDecision::ToJSON() const {
  std::string out;
  appendDecision(out, *this);
  return out;
}

std::string AuditEntry::ToJSON() const {
  std::string out;
  out.reserve(384);
  lineWriter w(out);
  w.str("id", ID);
  w.str("ts", TS);
  w.str("kind", Kind);
  if (!Purl.empty()) w.str("purl", Purl);
  if (!RuleID.empty()) w.str("rule_id", RuleID);
  if (RuleSystemID != 0) w.num("rule_system_id", RuleSystemID);
  if (!RulesetID.empty()) w.str("ruleset_id", RulesetID);
  if (RulesetSystemID != 0) w.num("ruleset_system_id", RulesetSystemID);
  if (Malicious) w.yes("malicious");
  if (!Action.empty()) w.str("action", Action);
  if (!EnforcedAction.empty()) w.str("enforced_action", EnforcedAction);
  if (!Registry.empty()) w.str("registry", Registry);
  w.str("policy_id", PolicyID);
  if (PolicySystemID != 0) w.num("policy_system_id", PolicySystemID);
  w.str("mode", Mode);
  w.str("outcome", Outcome);
  if (!BlockReason.empty()) w.str("block_reason", BlockReason);
  if (HTTPStatus != 0) w.num("http_status", HTTPStatus);
  if (!CredentialHash.empty()) w.str("credential_hash", CredentialHash);
  if (!User.empty()) w.str("user", User);
  if (!Decisions.empty()) {
    std::string& arr = w.raw("decisions");
    arr.push_back('[');
    for (size_t i = 0; i < Decisions.size(); ++i) {
      if (i > 0) arr.push_back(',');
      appendDecision(arr, Decisions[i]);
    }
    arr.push_back(']');
  }
  if (Cached) w.yes("cached");
  if (!DecidedAt.empty()) w.str("decided_at", DecidedAt);
  if (Unfiltered) w.yes("unfiltered");
  w.end();
  return out;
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

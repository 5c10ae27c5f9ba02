#include "sentrel/ecosystem/family.h"

#include "sentrel/firewall/proxy/metrics.h"
#include "sentrel/jsoncodec/writer.h"
#include "base/format.h"

#include <atomic>
#include <cctype>
#include <map>
#include <vector>

#include <openssl/evp.h>
namespace harbell::sentrel::ecosystem {

namespace {

// What every asked version leaves once the engine answered: its count and,
// at debug level, its log line; purlText gives the version's package URL
// only when the line is written.
template <class PurlText>
void countAndLog(const firewall::FirewallRequestContext& ctx, std::string_view packageType,
                 std::string_view debugMessage, const model::Rule& rule, PurlText&& purlText) {
  if (ctx.Metrics && ctx.Metrics->RequestsTotal) {
    ctx.Metrics->RequestsTotal->add(
        1, {{"package_type", std::string(packageType)}, {"action", rule.Action}, {"rule_id", rule.ID}});
  }
  if (ctx.Logger.enabled(log::Level::kDebug)) {
    ctx.Logger.debug(debugMessage, {{"purl", purlText()}, {"action", rule.Action}, {"rule_id", rule.ID}});
  }
}

}  // namespace

model::RulePtr EvaluateVersion(std::string_view packageType, std::string_view ns, std::string_view name,
                               std::string_view version, const firewall::FirewallRequestContext& ctx,
                               std::string* purl, std::string_view debugMessage) {
  if (purl) purl->clear();
  auto target = firewall::NewTarget(packageType, ns, name, version, ctx.RegistryName, {});
  if (!target) {
    ctx.Logger.error("failed to create target for firewall evaluation", {{"err", target.error()}});
    return ctx.Evaluation.DefaultRule();
  }
  // The handle is shared: recording through a copy records on the request.
  firewall::Evaluation evaluation = ctx.Evaluation;
  model::RulePtr rule = evaluation.Evaluate(*target);
  if (purl) *purl = target->Purl.to_string();
  if (!rule) return ctx.Evaluation.DefaultRule();
  countAndLog(ctx, packageType, debugMessage, *rule, [&] { return target->Purl.to_string(); });
  return rule;
}

namespace {
std::atomic<AllowSharing> allowSharing{AllowSharing::kWhenSameForEveryVersion};
}  // namespace

void SetAllowSharingForTests(AllowSharing sharing) { allowSharing.store(sharing, std::memory_order_relaxed); }

VersionEvaluator::VersionEvaluator(std::string_view packageType, std::string_view ns, std::string_view name,
                                   const firewall::FirewallRequestContext& ctx, std::string_view debugMessage)
    : packageType_(packageType),
      ctx_(ctx),
      debugMessage_(debugMessage),
      targets_(packageType, ns, name, ctx.RegistryName) {
  askedSame_ = allowSharing.load(std::memory_order_relaxed) == AllowSharing::kNever;
}

model::RulePtr VersionEvaluator::Evaluate(std::string_view version, std::string* purl) {
  if (purl) purl->clear();
  const Result<model::Target>& target = targets_.At(version);
  if (!target) {
    ctx_.Logger.error("failed to create target for firewall evaluation", {{"err", target.error()}});
    return ctx_.Evaluation.DefaultRule();
  }
  model::RulePtr rule = sharedAllow_;
  if (!rule) {
    // The handle is shared: recording through a copy records on the request.
    firewall::Evaluation evaluation = ctx_.Evaluation;
    rule = evaluation.Evaluate(*target);
    // Whether the engine's answer depends on the version is a property of
    // the package: asked once, with the first answer.
    if (rule && !askedSame_) {
      askedSame_ = true;
      const auto& policy = ctx_.Evaluation.Policy();
      const bool same = allowSharing.load(std::memory_order_relaxed) == AllowSharing::kAlwaysForTests ||
                        (policy != nullptr && policy->Engine.SameForEveryVersion(*target));
      if (same && rule->Action == "allow") sharedAllow_ = rule;
    }
  }
  if (purl) targets_.PurlText(*purl);
  if (!rule) return ctx_.Evaluation.DefaultRule();
  countAndLog(ctx_, packageType_, debugMessage_, *rule, [&]() -> const std::string& {
    if (purl) return *purl;
    targets_.PurlText(debugPurl_);
    return debugPurl_;
  });
  return rule;
}

bool DeniesOrHides(const model::RulePtr& rule) {
  return rule && (rule->Action == "deny" || rule->Action == "hide");
}

void RecordFlagged(const firewall::FirewallRequestContext& ctx, std::string_view purl, const model::RulePtr& rule) {
  firewall::Evaluation evaluation = ctx.Evaluation;
  evaluation.Decision(purl, std::string(kFlagged), rule);
}

bool RecordIfQuarantined(const firewall::FirewallRequestContext& ctx, std::string_view purl,
                         const model::RulePtr& rule, std::chrono::system_clock::time_point publishedAt,
                         std::chrono::system_clock::time_point now) {
  firewall::Evaluation evaluation = ctx.Evaluation;
  return evaluation.Quarantined(purl, rule, publishedAt, now);
}

int64_t DefaultQuarantineDays(const firewall::FirewallRequestContext& ctx) {
  const auto& policy = ctx.Evaluation.Policy();
  return policy ? policy->DefaultQuarantineDays : 0;
}

namespace {

// The value of the two digits at p, or -1 when either is not a digit.
inline int twoDigits(const char* p) {
  const unsigned a = static_cast<unsigned char>(p[0]) - '0', b = static_cast<unsigned char>(p[1]) - '0';
  return a > 9 || b > 9 ? -1 : static_cast<int>(a * 10 + b);
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar,
// counted in 400-year eras of 146,097 days each so that no table of years
// is walked; the month is counted from March so that a leap day ends a year.
inline int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// A version's publish time is read for every version of a packument: the
// fields are read where the form puts them and the day counted from them
// directly, rather than through the C library's calendar conversion. The
// reading is as strict as the trust metadata's (no field a conversion would
// roll over), and a year the clock cannot count in nanoseconds is held at
// the end of the span it can, which keeps its order.
std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view text) {
  const char* s = text.data();
  const size_t n = text.size();
  if (n < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  const int y1 = twoDigits(s), y2 = twoDigits(s + 2), mo = twoDigits(s + 5), d = twoDigits(s + 8),
            h = twoDigits(s + 11), mi = twoDigits(s + 14), sec = twoDigits(s + 17);
  if ((y1 | y2 | mo | d | h | mi | sec) < 0) return std::nullopt;
  const int y = y1 * 100 + y2;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      sec > 59)
    return std::nullopt;
  size_t at = 19;
  int64_t nanos = 0;
  if (s[at] == '.') {
    ++at;
    const size_t first = at;
    int64_t scale = 100000000;
    while (at < n && s[at] >= '0' && s[at] <= '9') {
      nanos += (s[at] - '0') * scale;  // digits past nanoseconds add nothing
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  int64_t offset = 0;
  if (at < n && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < n && (s[at] == '+' || s[at] == '-')) {
    if (n - at < 6 || s[at + 3] != ':') return std::nullopt;
    const int oh = twoDigits(s + at + 1), om = twoDigits(s + at + 4);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60;
    if (s[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != n) return std::nullopt;
  using Clock = std::chrono::system_clock;
  const int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  constexpr int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() / 2;
  if (secs > kLimit) return Clock::time_point(std::chrono::seconds(kLimit));
  if (secs < -kLimit) return Clock::time_point(std::chrono::seconds(-kLimit));
  return Clock::time_point(std::chrono::seconds(secs)) +
         std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
}

std::string BlockedText(std::string_view what, const model::Rule& rule) {
  std::string out(what);
  out += " blocked by firewall (rule ";
  out += quote(rule.ID);
  out += ", ruleset ";
  out += quote(rule.RulesetID);
  out += ")";
  return out;
}

std::string BlockedTextWithReason(std::string_view what, const model::Rule& rule) {
  std::string out = BlockedText(what, rule);
  if (!rule.Reason.empty()) {
    out += ": ";
    out += rule.Reason;
  }
  return out;
}

std::string JSONError(std::string_view text) {
  std::string out = "{\"error\":";
  jsoncodec::AppendString(out, text);
  out += "}";
  return out;
}

void WritePreflight(http::ResponseWriter& w, int status, std::string_view contentType, std::string_view body,
                    const log::Logger& logger) {
  w.headers().set("Content-Type", contentType);
  w.write_header(status);
  if (auto st = w.write(body); !st) {
    logger.error("failed to write preflight deny response", {{"err", st.error()}});
  }
}

void WriteTextDeny(http::ResponseWriter& w, std::string_view text, const log::Logger& logger) {
  std::string body(text);
  body += "\n";
  WritePreflight(w, 403, kTextPlain, body, logger);
}

void WriteJSONDeny(http::ResponseWriter& w, std::string_view text, const log::Logger& logger) {
  std::string body = JSONError(text);
  body += "\n";
  WritePreflight(w, 403, kApplicationJSON, body, logger);
}

std::string RefuseManifest(firewall::UpstreamResponse& response, int status, std::string_view contentType,
                           std::string body, bool dropCacheControl) {
  response.Status = status;
  response.Headers.set("Content-Type", contentType);
  if (dropCacheControl) response.Headers.del("Cache-Control");
  return body;
}

std::string RefuseText(firewall::UpstreamResponse& response, int status, std::string_view message) {
  std::string body(message);
  body += "\n";
  return RefuseManifest(response, status, kTextPlain, std::move(body), true);
}

std::tm QuarantineEnd(std::chrono::system_clock::time_point published, int64_t days) {
  constexpr int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
  const int64_t start = std::chrono::floor<std::chrono::seconds>(published.time_since_epoch()).count();
  int64_t span = 0, end = 0;
  if (__builtin_mul_overflow(days, int64_t{86400}, &span) || __builtin_add_overflow(start, span, &end) ||
      end > kLastSecond)
    end = kLastSecond;
  const std::time_t secs = static_cast<std::time_t>(end);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

std::string MediaType(std::string_view contentType) {
  return to_lower(trim(contentType.substr(0, contentType.find(';'))));
}

bool JSONMediaType(std::string_view contentType) {
  const std::string type = MediaType(contentType);
  return type == "application/json" || ends_with(type, "+json");
}

std::string HexSHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

namespace {

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

}  // namespace

std::string CredentialKeyedURL(std::string_view url, const http::Headers& header) {
  if (header.empty()) return std::string(url);
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& f : header.fields()) byName[canonicalHeaderName(f.name)].push_back(f.value);
  std::string material;
  for (const auto& [name, values] : byName) {
    for (const auto& v : values) material += name + ": " + v + "\n";
  }
  return std::string(url) + "#" + HexSHA256(material);
}

}  // namespace harbell::sentrel::ecosystem

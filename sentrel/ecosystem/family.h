// What the ecosystem handlers share: the per-version evaluation routine, the
// recording of the decisions a handler takes for the audit log, the text of a
// policy refusal and the two ways a refusal is delivered (a preflight answer
// written to the client, a manifest answer returned by TransformManifest).
//
// Everything here is stateless and safe from any number of request threads;
// the Evaluation a context carries guards its own state.
#pragma once

#include <chrono>
#include <ctime>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "sentrel/firewall/core/evaluation.h"
#include "sentrel/firewall/handler/request_context.h"
#include "sentrel/firewall/handler/transformer.h"
#include "sentrel/model/rule.h"
#include "sentrel/model/target.h"
#include "base/http/server.h"
#include "base/log.h"

namespace harbell::sentrel::ecosystem {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJSON = "application/json";

// The debug message of EvaluateVersion; one ecosystem writes it capitalised.
inline constexpr std::string_view kEvaluationMessage = "rule engine evaluation";

// Effects a handler records.
inline constexpr std::string_view kFlagged = "flagged";

// Asks the request's policy about one version of a package and counts the
// evaluation. The target is built from packageType, ns (may be empty), name,
// version and ctx.RegistryName; a target that cannot be built is logged at
// error level ("failed to create target for firewall evaluation") and
// answered with the evaluation's default rule, recording and counting
// nothing. Otherwise Evaluation::Evaluate records a "dropped" decision when
// the rule does not allow, firewall_requests_total is incremented (when
// ctx.Metrics is set) with package_type, action and rule_id, and the result
// is logged at debug level with purl, action and rule_id.
//
// When purl is given it receives the version's package URL (the text
// VersionPurl gives; empty when no target could be built), so that a handler
// recording a decision need not build the target twice.
//
// Never null while ctx.Evaluation has a policy; handlers check that first
// (a missing evaluation is their internal error).
model::RulePtr EvaluateVersion(std::string_view packageType, std::string_view ns, std::string_view name,
                               std::string_view version, const firewall::FirewallRequestContext& ctx,
                               std::string* purl = nullptr, std::string_view debugMessage = kEvaluationMessage);

// One package asked about version by version, each as EvaluateVersion asks
// about it (the same answer, record, count, log and package URL), with
// what names the package built once. When the engine answers that no rule
// which may match the package depends on the version, the first version's
// allow stands for every later version whose target can be built, without
// asking the engine again; a version that is not allowed is asked on its
// own, as its refusal records its own package URL. Quarantine windows are
// the caller's to judge per version from its publish time.
//
// The parts are kept as views and must outlive the object; so must ctx.
class VersionEvaluator {
 public:
  VersionEvaluator(std::string_view packageType, std::string_view ns, std::string_view name,
                   const firewall::FirewallRequestContext& ctx, std::string_view debugMessage = kEvaluationMessage);

  // As EvaluateVersion(packageType, ns, name, version, ctx, purl, debugMessage).
  model::RulePtr Evaluate(std::string_view version, std::string* purl = nullptr);

 private:
  std::string_view packageType_;
  const firewall::FirewallRequestContext& ctx_;
  std::string_view debugMessage_;
  model::VersionTargets targets_;
  bool askedSame_ = false;
  model::RulePtr sharedAllow_;  // the allow every version gets, once known
  std::string debugPurl_;
};

// Whether VersionEvaluator shares an allow among a package's versions. The
// tests compare the shared answers with the asked ones, and show that the
// comparison tells them apart when an allow is shared where it must not be.
enum class AllowSharing { kWhenSameForEveryVersion, kNever, kAlwaysForTests };
void SetAllowSharingForTests(AllowSharing sharing);

// True for the actions a manifest treats as "not installable by rule"
// ("deny" and "hide").
bool DeniesOrHides(const model::RulePtr& rule);

// Records that a denied or hidden version stays in the manifest, marked in
// the ecosystem's way (deprecated, yanked, never made latest): an explicit
// "flagged" decision that replaces the implicit "dropped" one.
void RecordFlagged(const firewall::FirewallRequestContext& ctx, std::string_view purl, const model::RulePtr& rule);

// Whether an allowed version published at publishedAt is still inside its
// quarantine window at now; when it is, a "quarantined" decision is recorded.
bool RecordIfQuarantined(const firewall::FirewallRequestContext& ctx, std::string_view purl,
                         const model::RulePtr& rule, std::chrono::system_clock::time_point publishedAt,
                         std::chrono::system_clock::time_point now);

// The policy's default quarantine days (0 without a policy).
int64_t DefaultQuarantineDays(const firewall::FirewallRequestContext& ctx);

// An RFC 3339 time ("2024-01-02T03:04:05Z", fractions and offsets allowed),
// or nothing when the text is not one.
std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

// The refusal text of a rule: "<what> blocked by firewall (rule "<id>",
// ruleset "<ruleset id>")", both identifiers quoted with backslash escapes.
// what is "package", "crate", "gem", "extension", ...
std::string BlockedText(std::string_view what, const model::Rule& rule);
// The same followed by ": " and the rule's reason when it has one.
std::string BlockedTextWithReason(std::string_view what, const model::Rule& rule);

// The JSON object {"error":text}, no trailing newline.
std::string JSONError(std::string_view text);

// The SHA-256 of data in lower-case hex, as repository indexes write their
// checksums and as the look-up caches key what they keep.
std::string HexSHA256(std::string_view data);

// The cache key of an upstream look-up: the address, and with credentials
// "#" and a SHA-256 over their names (in canonical case, sorted) and values,
// so that answers fetched with different credentials are kept apart and no
// credential appears in a key.
std::string CredentialKeyedURL(std::string_view url, const http::Headers& header);

// Writes a complete preflight refusal: Content-Type, the status, the body.
// A failed write is logged at error level as "failed to write preflight deny
// response" with the error under "err".
void WritePreflight(http::ResponseWriter& w, int status, std::string_view contentType, std::string_view body,
                    const log::Logger& logger);
// 403, text/plain, text and a newline.
void WriteTextDeny(http::ResponseWriter& w, std::string_view text, const log::Logger& logger);
// 403, application/json, {"error":text} and a newline.
void WriteJSONDeny(http::ResponseWriter& w, std::string_view text, const log::Logger& logger);

// Turns the upstream answer into a refusal from TransformManifest: sets the
// status and Content-Type and returns body for the caller to return as the
// new manifest. Cache-Control stays unless dropCacheControl.
std::string RefuseManifest(firewall::UpstreamResponse& response, int status, std::string_view contentType,
                           std::string body, bool dropCacheControl = false);
// The line-oriented refusal: text/plain, message and a newline, no
// Cache-Control.
std::string RefuseText(firewall::UpstreamResponse& response, int status, std::string_view message);

// When a quarantine window of days opened at published ends, as a broken-down
// UTC time for the readable "until" texts. Counted in seconds (a long window
// would overflow the clock's nanoseconds); an end past what a four-digit year
// can write is the last second of 9999.
std::tm QuarantineEnd(std::chrono::system_clock::time_point published, int64_t days);

// The media type of a Content-Type value: "type/subtype" lower-cased, without
// its parameters and blanks. Media types name the same thing in any letter
// case (RFC 9110), so a handler compares this, never the raw header.
std::string MediaType(std::string_view contentType);
// Whether the media type is JSON: application/json or any "+json" type.
bool JSONMediaType(std::string_view contentType);

}  // namespace harbell::sentrel::ecosystem

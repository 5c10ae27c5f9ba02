// What the handler's answer rewriting and its quarantine fallback share;
// internal to the vscode library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sentrel/firewall/handler/request_context.h"
#include "sentrel/model/rule.h"
#include "sentrel/vscode/gallery.h"

namespace harbell::sentrel::vscode::internal {

// The rule for a version (may be empty: the package), publisher and name in
// lower case. A deny is taken back from the record: denied versions stay
// listed and are refused at download. Counts nothing, logs only a target
// that cannot be built. Null only without an evaluation.
model::RulePtr ruleFor(const firewall::FirewallRequestContext& ctx, std::string_view publisher, std::string_view name,
                       std::string_view version);

bool isAction(const model::RulePtr& rule, std::string_view action);

// The version's "lastUpdated" as a time, when it is an RFC 3339 one.
std::optional<std::chrono::system_clock::time_point> publishTimeOf(const Version& v);

std::string versionPurl(const firewall::FirewallRequestContext& ctx, std::string_view publisher,
                        std::string_view name, std::string_view version);

}  // namespace harbell::sentrel::vscode::internal

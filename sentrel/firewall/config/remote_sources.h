// Which remote ruleset sources (git repositories, HTTP archives) differ
// between two lists of firewall.rulesets entries: such a source keeps an
// on-disk cache and a sync task, so changing one needs a restart.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "sentrel/firewall/config/config.h"

namespace harbell::sentrel::firewall {

// The sorted names of remote sources that were added, removed, changed (their
// git or http settings; a local path is not compared) or moved to another
// position among the remote sources. A name used twice in one list fails
// with "ruleset[%d]: duplicate remote ruleset name %q (already used by
// ruleset[%d])".
Result<std::vector<std::string>> ChangedRemoteSources(const std::vector<FirewallRulesetConfig>& old_list,
                                                      const std::vector<FirewallRulesetConfig>& new_list);

}  // namespace harbell::sentrel::firewall

/*
 * Checks the decoded process settings and stops at the first broken rule, so a caller gets one
 * error at a time.
 */
#include "src/config/harbell_config.h"

#include <algorithm>
#include <vector>

#include "base/format.h"

namespace harbell::config {

Status ConfigWatchConfig::Validate() const {
  // A switched-off watcher may carry an interval of 0 or less.
  if (Enabled && Interval <= 0) {
    return fail(
        "harbell.config_watch: interval must be at least 1 second (use enabled: false to turn the watcher off)");
  }
  return ok();
}

Status HarbellConfig::Validate() const {
  static const std::vector<std::string> kLevels = {"debug", "info", "warn", "warning", "error"};
  // Case is folded for the comparison alone: WARN passes and stays WARN in the record.
  std::string level = to_lower(LogLevel);
  if (!level.empty() && std::find(kLevels.begin(), kLevels.end(), level) == kLevels.end()) {
    return fail(errorf("invalid log_level: {} (valid: {})", LogLevel, join(kLevels, ", ")));
  }
  if (auto st = ConfigWatch.Validate(); !st) return fail(wrap(st.error(), "config_watch"));
  return ok();
}

}  // namespace harbell::config

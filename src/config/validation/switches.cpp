/*
 * Implements two command-line actions that write to the given streams and return an exit code: one
 * prints the schema, the other checks the configuration and gives a verdict of 0 or 1. The second
 * runs the loading path of Manager with a stricter validation hook.
 */
#include "src/config/validation/switches.h"

#include <fmt/format.h>

#include "base/log.h"
#include "src/config/manager.h"
#include "src/config/validation/schema.h"
#include "src/config/validation/validate.h"
#include "base/format.h"
#include "sentrel/firewall/core/ruleset_store.h"

namespace harbell::config {

int RunSchema(std::FILE* out) {
  const std::string& s = Schema();
  std::fwrite(s.data(), 1, s.size(), out);
  std::fflush(out);
  return 0;
}

// A remote firewall has no local files to check. Rulesets whose path is empty after trimming are
// skipped.
Status CheckFirewallRulesets(const Config& c) {
  if (c.Firewall.IsRemote()) return ok();
  std::vector<std::string> paths;
  for (const auto& rs : c.Firewall.Engine.Rulesets) {
    std::string path(trim(rs.Path));
    if (!path.empty()) paths.push_back(std::move(path));
  }
  if (auto st = sentrel::firewall::CheckRulesetFiles(paths); !st) return fail(wrap(st.error(), "firewall rulesets"));
  return ok();
}

int RunValidate(std::FILE* out, std::FILE* err) {
  // Warnings of the checks go where the errors go: standard output holds
  // the verdict alone.
  log::Logger before = log::default_logger();
  // The default logger is shared by the whole process, so the old one is saved before this line.
  log::set_default(log::Logger(std::make_shared<log::TextHandler>(log::stream_sink(err), log::Level::kInfo)));
  // Puts the old logger back on both return paths.
  struct Restore {
    log::Logger logger;
    ~Restore() { log::set_default(logger); }
  } restore{before};
  Manager m;
  LoadHooks hooks;
  hooks.validate = [](const Config& c) -> Status {
    HB_TRY(Validate(c));
    // The embedded firewall refuses at start-up what its own checks refuse;
    // -validate reports it now rather than answer "valid".
    if (c.Firewall.IsRemote()) return ok();
    if (auto st = c.Firewall.Engine.ValidateEmbedded(); !st) return fail(wrap(st.error(), "firewall configuration error"));
    return CheckFirewallRulesets(c);
  };
  // The hooks must be in place before ValidateConfig runs, or the embedded firewall checks would
  // be missed.
  m.SetLoadHooks(std::move(hooks));
  if (auto st = m.ValidateConfig({}); !st) {
    fmt::print(err, "configuration is invalid: {}\n", st.error().message());
    std::fflush(err);
    return 1;
  }
  fmt::print(out, "configuration is valid\n");
  std::fflush(out);
  return 0;
}

}  // namespace harbell::config

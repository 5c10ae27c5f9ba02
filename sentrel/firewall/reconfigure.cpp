#include "sentrel/firewall/reconfigure.h"

#include "sentrel/firewall/firewall.h"
#include "sentrel/firewall/proxy/firewall_proxy.h"
#include "sentrel/firewall/config/registry_router.h"
#include "sentrel/firewall/rulesets/reload.h"
#include "sentrel/firewall/config/remote_sources.h"
#include "sentrel/firewall/core/ruleset_store.h"
#include "sentrel/firewall/handler/transformer.h"

namespace harbell::sentrel::firewall {
namespace {

// How many changed fields "configuration reloaded" names.
constexpr size_t kReportedFields = 25;

}  // namespace

bool Changed(const std::vector<configreport::Change>& changes, std::string_view field) {
  for (const auto& c : changes) {
    std::string_view p = c.Path;
    if (p == field) return true;
    if (p.size() > field.size() && p.substr(0, field.size()) == field &&
        (p[field.size()] == '.' || p[field.size()] == '[')) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> RestartFields(const std::vector<configreport::Change>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) {
    if (c.Action == "error") out.push_back(c.YAMLPath);
  }
  return out;
}

std::vector<configreport::Change> Reportable(const std::vector<configreport::Change>& changes) {
  std::vector<configreport::Change> out;
  for (const auto& c : changes) {
    if (!c.Derived) out.push_back(c);
  }
  return out;
}

std::vector<std::string> Paths(const std::vector<configreport::Change>& changes, size_t limit) {
  std::vector<std::string> out;
  for (size_t i = 0; i < changes.size() && i < limit; ++i) out.push_back(changes[i].YAMLPath);
  return out;
}

Status restartError(std::vector<std::string> fields, std::vector<std::string> sources) {
  if (fields.empty() && sources.empty()) return ok();
  configreport::RestartRequiredError e{std::move(fields), std::move(sources)};
  return fail(Error(ErrRestartRequired, e.Error()));
}

changeEffects effectsOf(const std::vector<configreport::Change>& changes) {
  changeEffects e;
  e.rulesets = Changed(changes, "Rulesets");
  e.policyInputs = Changed(changes, "DefaultAction") || Changed(changes, "DefaultQuarantineDays") ||
                   Changed(changes, "SeverityDenyThreshold") || Changed(changes, "SeverityAllowThreshold");
  e.preserveManifest = Changed(changes, "PreserveManifest");
  e.registries = Changed(changes, "Registries");
  e.preserveOrder = Changed(changes, "PreserveOrder");
  return e;
}

void Firewall::setLogLevel(const std::string& name) {
  if (auto level = parseLogLevel(name)) logLevel_->set(*level);
}

Status Firewall::Reconfigure(std::stop_token stop, FirewallConfig cfg) {
  auto changed = reconfigure(stop, std::move(cfg));
  if (!changed) return fail(changed.error());
  // Sent after the engine's lock is released: the webhook may take seconds.
  if (*changed) proxy_->sendWebhook(stop);
  return ok();
}

Result<bool> Firewall::reconfigure(std::stop_token stop, FirewallConfig next) {
  std::lock_guard lock(mu_);
  next.applyDefaults();
  auto changes = configreport::Compare(cfg_, next);
  if (!changes) return fail(changes.error());
  HB_TRY(next.validate(true));
  if (changes->empty()) return false;

  HB_ASSIGN_OR_RETURN(std::vector<std::string> sources, ChangedRemoteSources(cfg_.Rulesets, next.Rulesets));
  HB_TRY(restartError(RestartFields(*changes), std::move(sources)));

  HB_ASSIGN_OR_RETURN(preparedConfig pc, prepareConfig(next, transformers_, true));
  const changeEffects fx = effectsOf(*changes);
  RulesetStorePtr loaded;
  if (fx.rulesets) {
    HB_ASSIGN_OR_RETURN(loaded, ruleset_->loadRulesets(stop, pc.localRulesetPaths));
  }
  const bool rebuild = loaded != nullptr || fx.policyInputs;
  const model::Mode runningMode = proxy_->mode();
  const bool modeChanged = next.Mode != cfg_.Mode;

  auto refuse = [&](const Error& err) -> Result<bool> {
    logger_.error("failed to serve the reloaded policy", {{"err", err}});
    return fail(wrap(err, "failed to serve the reloaded policy"));
  };
  // The default policy is built first, with no lock held that a request
  // takes, so that a policy that cannot be served refuses the whole change
  // instead of leaving new settings over the old rules while the change
  // reads as applied.
  std::optional<builtDefault> built;
  if (rebuild) {
    auto b = rebuildPolicy_ ? rebuildPolicy_(pc.policy, loaded.get()) : proxy_->buildDefault(pc.policy, loaded.get());
    if (!b) return refuse(b.error());
    built = std::move(*b);
  }
  // One short commit: requests see all the old values or all the new ones.
  Status served = ok();
  proxy_->commit([&] {
    if (built) {
      served = proxy_->serveBuilt(std::move(*built));
      if (!served) return;
    }
    proxy_->setSettings(newProxySettings(next, pc.router));
    if (fx.dropsHandlerState()) {
      for (const auto& [type, handler] : proxy_->transformers) {
        if (const auto* aware = handler_cast<ReloadAware>(handler.get())) aware->OnRulesetReload();
      }
    }
    if (modeChanged) (void)proxy_->swapMode(next.Mode);
  });
  if (!served) return refuse(served.error());

  cfg_ = next;
  ruleset_->setLocalPaths(pc.localRulesetPaths);
  setLogLevel(next.LogLevel);
  if (loaded) {
    RulesetStorePtr prev = ruleset_->adopt(loaded);
    ruleset_->reportRulesets(next, prev, loaded);
  }
  if (modeChanged) {
    logger_.info("firewall mode changed", {{"from", runningMode}, {"to", next.Mode}, {"source", "config"}});
  }
  warnUnusedRemotePaths(logger_, next.Registries);
  auto reportable = Reportable(*changes);
  logger_.info("configuration reloaded",
               {{"fields", Paths(reportable, kReportedFields)}, {"field_count", static_cast<int64_t>(reportable.size())}});
  return modeChanged || rebuild || fx.preserveManifest || fx.registries;
}

}  // namespace harbell::sentrel::firewall

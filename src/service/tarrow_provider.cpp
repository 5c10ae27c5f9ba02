/*
 * Derives from the configuration what the mirror asks for (settings, routes, upstream URLs) and
 * passes its two repository events on to the bus. Routes goes through routesOf, which computes the
 * loopback base once and then calls buildBrumelBase for each registry it keeps. The free functions
 * depend on their arguments alone, so they can be run on a hand-built configuration without a
 * manager.
 */
#include "src/service/tarrow_provider.h"

#include <fmt/format.h>

namespace harbell::service {

std::string buildHTTPBase(const config::Config& cfg) {
  int64_t port = 80;
  if (!cfg.Brumel.HTTP.empty() && cfg.Brumel.HTTP.front().Port > 0) port = cfg.Brumel.HTTP.front().Port;
  return fmt::format("http://127.0.0.1:{}", port);
}

std::string buildBrumelBase(const config::Config& cfg, const config::RegistryConfig& registry) {
  const std::string& base = registry.BaseURL;
  // A base_url that is a scheme alone fixes the scheme but leaves the host to the first HTTP
  // listener; HTTPS listeners are then not consulted.
  bool bareScheme = base == "http://" || base == "https://";
  if (!base.empty() && !bareScheme) return base;
  std::string scheme = "http://", host = "localhost";
  int64_t port = 0;
  if (bareScheme) {
    scheme = base;
  } else if (!cfg.Brumel.HTTPS.empty() && cfg.Brumel.HTTPS.front().Port > 0) {
    const auto& l = cfg.Brumel.HTTPS.front();
    scheme = "https://";
    host = l.Address.empty() ? "localhost" : l.Address;
    port = l.Port;
  }
  // Still 0 when no HTTPS listener gave a port, so an HTTPS address and port already chosen are
  // not overwritten here.
  if (port == 0 && !cfg.Brumel.HTTP.empty()) {
    const auto& l = cfg.Brumel.HTTP.front();
    if (!l.Address.empty()) host = l.Address;
    if (l.Port > 0) port = l.Port;
  }
  if (port == 0) port = 80;
  if (!registry.Default) host = registry.Name + "." + host;
  if (bareScheme || (scheme == "http://" && port == 80) || (scheme == "https://" && port == 443)) return scheme + host;
  return fmt::format("{}{}:{}", scheme, host, port);
}

std::vector<tarrow::Route> routesOf(const config::Config& cfg) {
  std::vector<tarrow::Route> out;
  std::string httpBase = buildHTTPBase(cfg);
  std::string brumelHost = "localhost";
  if (!cfg.Brumel.HTTP.empty() && !cfg.Brumel.HTTP.front().Address.empty()) brumelHost = cfg.Brumel.HTTP.front().Address;
  for (const auto& r : cfg.VirtualRegistry.Registries) {
    if (r.Remotes.empty()) continue;
    tarrow::Route route;
    route.RegistryName = r.Name;
    route.Default = r.Default;
    route.HTTPBase = httpBase;
    // Host without a port, taken from the HTTP listener even when BrumelBase comes from base_url
    // or HTTPS.
    route.BrumelHost = r.Default ? brumelHost : r.Name + "." + brumelHost;
    route.BrumelBase = buildBrumelBase(cfg, r);
    out.push_back(std::move(route));
  }
  return out;
}

tarrow::Config tarrowProvider::GetConfig() const { return configMgr_->GetConfig().Tarrow; }

std::vector<tarrow::Route> tarrowProvider::Routes() const { return routesOf(configMgr_->GetConfig()); }

std::vector<std::string> tarrowProvider::Remotes() const {
  // Every configured upstream: the engine names one of them in each git
  // request it forwards, and nothing else may be cloned.
  std::vector<std::string> out;
  // Kept in a local so that the loops' references stay valid until the return.
  config::Config cfg = configMgr_->GetConfig();
  for (const auto& r : cfg.VirtualRegistry.Registries)
    for (const auto& remote : r.Remotes)
      if (!remote.URL.empty()) out.push_back(remote.URL);
  return out;
}

void tarrowEventSink::RepoInvalidated(const tarrow::RepoInfo& info) {
  (void)eventBus_->PublishGeneral(events::kTarrowRepoInvalidated, "tarrow", info);
}

void tarrowEventSink::RepoCacheDeleted(const tarrow::RepoInfo& info) {
  (void)eventBus_->PublishGeneral(events::kTarrowCacheDeleted, "tarrow", info);
}

}  // namespace harbell::service

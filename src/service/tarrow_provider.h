// The repository mirror's view of the service: its settings and one route
// per registry read from the live configuration on every call, and its
// repository events published on the service's bus.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/config/config.h"
#include "src/config/manager.h"
#include "src/events/events.h"
#include "tarrow/provider.h"

namespace harbell::service {

class tarrowProvider : public tarrow::Provider {
 public:
  explicit tarrowProvider(config::Manager* configMgr) : configMgr_(configMgr) {}
  tarrow::Config GetConfig() const override;
  std::vector<tarrow::Route> Routes() const override;
  std::vector<std::string> Remotes() const override;

 private:
  config::Manager* configMgr_;
};

class tarrowEventSink : public tarrow::EventSink {
 public:
  explicit tarrowEventSink(std::shared_ptr<events::EventBus> eventBus) : eventBus_(std::move(eventBus)) {}
  void RepoInvalidated(const tarrow::RepoInfo& info) override;
  void RepoCacheDeleted(const tarrow::RepoInfo& info) override;

 private:
  std::shared_ptr<events::EventBus> eventBus_;
};

// "http://127.0.0.1:<port>" of the first HTTP listener (80 without one): the
// engine is always reached on loopback, whatever address it binds.
std::string buildHTTPBase(const config::Config& cfg);
// The registry's public base URL: its base_url, else built from the first
// HTTPS or HTTP listener, with the registry name in front of the host for a
// registry that is not the default.
std::string buildBrumelBase(const config::Config& cfg, const config::RegistryConfig& registry);
// The routes of a configuration: one per registry with a remote, in order.
std::vector<tarrow::Route> routesOf(const config::Config& cfg);

}  // namespace harbell::service

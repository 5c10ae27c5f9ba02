// Hands the service's event bus to the configuration manager, so that
// committed reloads are announced on it ("config.reloaded" on "/events",
// announced changes on "/config").
#pragma once

#include <memory>

#include "src/base/log.h"

namespace harbell::config {
class Manager;
}
namespace harbell::events {
class EventBus;
}

namespace harbell::service {

// Replaces the manager's dropping notifier by one that publishes on bus; a
// null bus logs "BUG: event bus is nil" and changes nothing.
void SetEventBus(config::Manager& manager, std::shared_ptr<events::EventBus> bus);

}  // namespace harbell::service

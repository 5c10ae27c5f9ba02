// Announces the admin connection on the process's event bus.
#pragma once

#include <memory>

#include "src/brumeladm/server.h"
#include "src/events/events.h"

namespace harbell::brumeladm {

// A Publisher that puts brumeladm.connected / brumeladm.disconnected on the
// "/events" topic with source "brumeladm" and the address map as data. A
// null bus publishes nothing.
Server::Publisher BusPublisher(std::shared_ptr<events::EventBus> bus, log::Logger logger);

}  // namespace harbell::brumeladm

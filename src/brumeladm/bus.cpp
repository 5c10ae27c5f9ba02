/*
 * Adapts the shared event bus to the callback form that Server takes for its connection events.
 */
#include "src/brumeladm/bus.h"

namespace harbell::brumeladm {

Server::Publisher BusPublisher(std::shared_ptr<events::EventBus> bus, log::Logger logger) {
  if (!bus) return {};
  // The callback shares ownership of the bus; a failed publish is logged and not reported to the
  // caller.
  return [bus = std::move(bus), logger = std::move(logger)](const std::string& type,
                                                             const std::map<std::string, std::string>& data) {
    auto st = bus->PublishGeneral(type, "brumeladm", data);
    if (!st) logger.error("failed to publish admin connection event", {{"type", type}, {"error", st.error()}});
  };
}

}  // namespace harbell::brumeladm

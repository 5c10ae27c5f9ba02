/*
 * Forwards the configuration manager's notifications to the event bus with "config" as their
 * source, through an adapter that SetEventBus installs in the manager.
 */
#include "src/service/bus_notifier.h"

#include "src/config/manager.h"
#include "src/events/events.h"

namespace harbell::service {

namespace {

class BusNotifier : public config::Notifier {
 public:
  explicit BusNotifier(std::shared_ptr<events::EventBus> bus) : bus_(std::move(bus)) {}
  // The bus logs its own publication failures.
  void Notify(events::ChangeEvent kind, const std::string&, const std::string&) override {
    (void)bus_->PublishConfigChange("config", kind);
  }
  void NotifyReloaded() override { (void)bus_->PublishGeneral(events::kConfigReloaded, "config"); }

 private:
  // Shared ownership: the bus lives at least as long as this notifier does.
  std::shared_ptr<events::EventBus> bus_;
};

}  // namespace

void SetEventBus(config::Manager& manager, std::shared_ptr<events::EventBus> bus) {
  if (!bus) {
    manager.GetLogger().error("BUG: event bus is nil");
    return;
  }
  manager.SetNotifier(std::make_shared<BusNotifier>(std::move(bus)));
}

}  // namespace harbell::service

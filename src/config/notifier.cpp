// The notifier that announces committed reloads on the event bus.
#include <memory>

#include "src/config/manager.h"
#include "src/events/events.h"

namespace harbell::config {
namespace {

constexpr std::string_view kSource = "config.manager";

// Publishing errors are logged and not returned, because the interface gives the caller no result;
// a reload that is already committed therefore stays successful.
class eventBusNotifier : public Notifier {
 public:
  eventBusNotifier(std::shared_ptr<events::EventBus> bus, log::Logger logger)
      : bus_(std::move(bus)), logger_(std::move(logger)) {}

  // The old and new values go only to the debug log. The published event carries just the source
  // and the kind of change.
  void Notify(events::ChangeEvent kind, const std::string& old_value, const std::string& new_value) override {
    if (!bus_) {
      logger_.error("BUG: event bus missing, dropping a config change event", {{"change_event", events::String(kind)}});
      return;
    }
    // The values were shown through the comparison, so secrets arrive
    // redacted.
    logger_.debug("issuing a configuration change event",
                  {{"change_event", events::String(kind)}, {"old_value", old_value}, {"new_value", new_value}});
    if (auto st = bus_->PublishConfigChange(std::string(kSource), kind); !st) {
      logger_.error("failed to publish config change event",
                    {{"error", st.error()}, {"change_event", events::String(kind)}});
    }
  }

  void NotifyReloaded() override {
    if (!bus_) {
      logger_.error("BUG: event bus missing, dropping the config reloaded event");
      return;
    }
    if (auto st = bus_->PublishGeneral(events::kConfigReloaded, std::string(kSource)); !st) {
      logger_.error("failed to publish config reloaded event", {{"error", st.error()}});
    }
  }

 private:
  std::shared_ptr<events::EventBus> bus_;
  log::Logger logger_;
};

}  // namespace

// Swaps the notifier under the exclusive lock, since the reload cycle copies notifier_ under the
// same mutex. A cycle that has already taken its copy finishes with the previous notifier. A null
// bus selects the dummy, so notifier_ stays callable.
void Manager::SetEventBus(std::shared_ptr<events::EventBus> bus) {
  std::unique_lock lock(mu_);
  if (!bus) {
    logger_.error("BUG: event bus is nil");
    notifier_ = dummyNotifier();
    return;
  }
  notifier_ = std::make_shared<eventBusNotifier>(std::move(bus), logger_);
}

}  // namespace harbell::config

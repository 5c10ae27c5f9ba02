// The firewall engine behind the daemon's Engine seam.
#include "sentrel/daemon/daemon.h"
#include "sentrel/firewall/firewall.h"

namespace harbell::sentrel::daemon {
namespace {

class firewallEngine : public Engine {
 public:
  explicit firewallEngine(std::shared_ptr<firewall::Firewall> fw) : fw_(std::move(fw)) {}

  bool OwnsProcess() const override { return fw_->OwnsProcess(); }
  Status Start(std::stop_token stop) override { return fw_->Start(stop); }
  void Close() override { fw_->Close(); }
  bool Ready() const override { return fw_->Ready(); }
  http::Handler Handler() const override { return fw_->Handler(); }
  http::Handler AdminHandler() const override { return fw_->AdminHandler(); }
  std::string ListenAddr() const override { return fw_->ListenAddr(); }
  std::string AdminAddr() const override { return fw_->AdminAddr(); }
  std::string MetricsAddr() const override { return fw_->MetricsAddr(); }
  std::string Deployment() const override { return fw_->Deployment(); }
  Duration StorageInterval() const override { return fw_->StorageInterval(); }
  void RecordStorageUsage(std::stop_token stop) override { fw_->RecordStorageUsage(stop); }
  std::optional<Duration> NextSync() const override {
    auto [wait, polled] = fw_->NextSync();
    if (!polled) return std::nullopt;
    return wait;
  }
  Status SyncRulesets(std::stop_token stop) override { return fw_->SyncRulesets(stop); }
  void ReopenLogs() override { fw_->ReopenLogs(); }
  bool HasTrust() const override { return fw_->Trust() != nullptr; }
  Duration NextTrustRefresh() const override { return fw_->NextTrustRefresh(); }
  void RefreshTrust(std::stop_token stop) override { (void)fw_->RefreshTrust(stop); }
  log::Logger Logger() const override { return fw_->Logger(); }

 private:
  std::shared_ptr<firewall::Firewall> fw_;
};

}  // namespace

std::unique_ptr<Daemon> New(std::shared_ptr<firewall::Firewall> fw, std::vector<Option> opts) {
  return NewForEngine(std::make_shared<firewallEngine>(std::move(fw)), std::move(opts));
}

}  // namespace harbell::sentrel::daemon

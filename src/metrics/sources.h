// The program's own metric sources: uptime, task and memory figures of the
// daemon, and the mirror, certificate and alert figures.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "src/metrics/metrics.h"

namespace harbell::metrics {

// Samples the process afresh on each tick. Its only state is the start time and the instruments,
// so unlike the other sources it needs no mutex.
class HarbellMetrics final : public ServiceMetrics {
 public:
  HarbellMetrics();  // the start time is now
  Status Initialize(const std::shared_ptr<telemetry::Meter>& meter) override;
  Status RecordMetrics(std::stop_token ctx) override;
  Status Shutdown() override { return ok(); }

  // Heap bytes held in allocated objects, and threads alive (at least 1).
  static int64_t HeapInUse();
  static int64_t ThreadCount();

 private:
  // Set at construction, so uptime includes the time before Initialize.
  std::chrono::steady_clock::time_point startTime_;
  // Null until Initialize has run; RecordMetrics does not check them.
  std::shared_ptr<telemetry::Gauge<int64_t>> uptime_, services_, memory_, goroutines_;
};

// What is remembered about one repository, created by its first reported success or error.
struct RepoState {
  std::string Name;
  // The epoch default means no successful sync yet, and the tick skips such an entry.
  std::chrono::system_clock::time_point LastSync{};
  // Successes only; a failed sync raises ErrorCount instead.
  int64_t SyncCount = 0;
  int64_t ErrorCount = 0;
};

// Whoever runs the syncs reports each outcome through RecordSync or RecordError, and the tick
// publishes what has been gathered.
class TarrowMetrics final : public ServiceMetrics {
 public:
  Status Initialize(const std::shared_ptr<telemetry::Meter>& meter) override;
  Status RecordMetrics(std::stop_token ctx) override;
  Status Shutdown() override { return ok(); }
  void RecordSync(const std::string& repository, std::chrono::duration<double> duration);
  void RecordError(const std::string& repository, const std::string& error_type);

 private:
  std::mutex mu_;  // recorders may run on other tasks than the tick
  // Keyed by repository name. Entries are not removed, so the size is the number of repositories
  // reported since construction, including those that have only failed.
  std::map<std::string, RepoState> repositories_;
  std::shared_ptr<telemetry::Counter<int64_t>> sync_total_, errors_total_;
  std::shared_ptr<telemetry::Histogram<int64_t>> sync_duration_;
  std::shared_ptr<telemetry::Gauge<int64_t>> repository_count_, last_sync_;
};

// What is remembered about one domain, created by a renewal, a renewal error or an expiry update.
struct CertState {
  std::string Domain;
  // Wall-clock time, as it is compared with the current date; the epoch default means not known
  // yet.
  std::chrono::system_clock::time_point Expiry{};
  int64_t RenewalCount = 0;
  int64_t ErrorCount = 0;
};

// Gathers certificate events by domain. Renewals and expiry are reported separately, so a
// successful renewal takes two calls to be fully reflected.
class ACMEMetrics final : public ServiceMetrics {
 public:
  Status Initialize(const std::shared_ptr<telemetry::Meter>& meter) override;
  Status RecordMetrics(std::stop_token ctx) override;
  Status Shutdown() override { return ok(); }
  void RecordRenewal(const std::string& domain, std::chrono::duration<double> duration);
  void RecordRenewalError(const std::string& domain, const std::string& error_type);
  // Covers both outcomes in one method, while renewals have a separate one for errors.
  void RecordValidation(const std::string& domain, std::chrono::duration<double> duration, bool success);
  void UpdateCertificateExpiry(const std::string& domain, std::chrono::system_clock::time_point expiry);

 private:
  // Guards certificates_ only; the reporting methods use the instruments without holding it.
  std::mutex mu_;
  std::map<std::string, CertState> certificates_;
  std::shared_ptr<telemetry::Counter<int64_t>> renewals_total_, renewal_errors_total_, validations_total_;
  std::shared_ptr<telemetry::Histogram<int64_t>> validation_duration_, renewal_duration_;
  std::shared_ptr<telemetry::Gauge<int64_t>> expiry_, count_;
};

// Something that reports an alert level: 0 none, 1 warning, 2 error.
class AlertProvider {
 public:
  virtual ~AlertProvider() = default;
  // Called on the ticking thread while AlertMetrics holds its lock, so a slow answer delays both
  // the tick and new registrations.
  virtual int AlertLevel() const = 0;
};

// "none", "warning", "error", otherwise "unknown".
std::string AlertLevelName(int level);

// Stores no levels of its own: each tick asks the registered providers, so a change that comes and
// goes between two ticks is not seen.
class AlertMetrics final : public ServiceMetrics {
 public:
  Status Initialize(const std::shared_ptr<telemetry::Meter>& meter) override;
  Status RecordMetrics(std::stop_token ctx) override;
  Status Shutdown() override { return ok(); }
  void RegisterAlertProvider(const std::string& service, std::shared_ptr<AlertProvider> provider);

 private:
  std::mutex mu_;
  // Shares ownership, so a provider lives at least as long as its entry here.
  std::map<std::string, std::shared_ptr<AlertProvider>> alertProviders_;
  std::shared_ptr<telemetry::Gauge<int64_t>> level_;
};

// Whole seconds, truncated toward zero.
int64_t WholeSeconds(std::chrono::duration<double> d);

}  // namespace harbell::metrics

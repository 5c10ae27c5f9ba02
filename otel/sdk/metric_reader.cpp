/*
 * Runs a thread that collects from the meter provider at each interval and pushes the result to an
 * exporter. Collections by the thread, by callers and by shutdown all pass through
 * collect_and_export, whose mutex keeps them one at a time. A second mutex guards the stop flags
 * and is released during an export.
 */
#include "otel/sdk/metric_reader.h"

namespace harbell::otel {

PeriodicReader::PeriodicReader(std::shared_ptr<MeterProviderSdk> provider, std::shared_ptr<MetricExporter> exporter,
                               std::chrono::milliseconds interval, std::chrono::milliseconds timeout)
    : provider_(std::move(provider)),
      exporter_(std::move(exporter)),
      interval_(interval.count() > 0 ? interval : std::chrono::milliseconds(60000)),
      timeout_(timeout.count() > 0 ? timeout : std::chrono::milliseconds(30000)) {
  thread_ = std::thread([this] { loop(); });
}

PeriodicReader::~PeriodicReader() { (void)shutdown(Clock::now() + timeout_); }

void PeriodicReader::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    // True means stopping, and a timeout means a collection is due.
    if (cv_.wait_for(lock, interval_, [&] { return stopping_; })) return;
    lock.unlock();
    (void)collect_and_export(Clock::now() + timeout_);
    lock.lock();
  }
}

Status PeriodicReader::collect_and_export(Deadline deadline) {
  std::lock_guard lock(export_mu_);
  ResourceMetrics rm = provider_->collect();
  if (rm.scopes.empty()) return ok();
  return exporter_->export_metrics(rm, deadline);
}

Status PeriodicReader::shutdown(Deadline deadline) {
  {
    std::lock_guard lock(mu_);
    if (shut_) return shutdown_status_;
    shut_ = true;
    stopping_ = true;
  }
  cv_.notify_all();
  exporter_->interrupt();
  // Joining without mu_ held matters, as the loop needs that mutex to see stopping_. The final
  // collection follows, before the exporter is closed.
  if (thread_.joinable()) thread_.join();
  Status st = collect_and_export(deadline);
  Status st2 = exporter_->shutdown(deadline);
  // The export's error wins over the exporter's shutdown error.
  if (st && !st2) st = st2;
  std::lock_guard lock(mu_);
  shutdown_status_ = st;
  return st;
}

}  // namespace harbell::otel

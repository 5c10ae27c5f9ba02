// Metric export: an exporter interface and the periodic reader that collects
// the meter provider on an interval and pushes to the exporter from its own
// thread. shutdown() makes one last collection and export within the
// deadline it is given, so values recorded just before stop are sent.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "otel/sdk/batch.h"
#include "otel/sdk/metrics_sdk.h"

namespace harbell::otel {

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  // Called from one thread at a time.
  virtual Status export_metrics(const ResourceMetrics& metrics, Deadline deadline) = 0;
  virtual Status shutdown(Deadline deadline) { return ok(); }
  // Stop is beginning: cut retry waits short. Any thread.
  virtual void interrupt() {}
};

class PeriodicReader {
 public:
  PeriodicReader(std::shared_ptr<MeterProviderSdk> provider, std::shared_ptr<MetricExporter> exporter,
                 std::chrono::milliseconds interval, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~PeriodicReader();
  PeriodicReader(const PeriodicReader&) = delete;
  PeriodicReader& operator=(const PeriodicReader&) = delete;

  // Collects and exports now, on the caller's thread.
  Status collect_and_export(Deadline deadline);
  Status shutdown(Deadline deadline);

 private:
  void loop();

  std::shared_ptr<MeterProviderSdk> provider_;
  std::shared_ptr<MetricExporter> exporter_;
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::mutex export_mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool shut_ = false;
  Status shutdown_status_;
  std::thread thread_;
};

}  // namespace harbell::otel

// The logs SDK: a logger provider whose loggers hand records, stamped with
// their scope, to a batch processor and on to an exporter.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "otel/sdk/batch.h"
#include "otel/sdk/metric_data.h"
#include "otel/sdk/resource.h"
#include "base/telemetry/logs.h"

namespace harbell::otel {

struct LogData {
  Scope scope;
  telemetry::LogRecord record;
};

class LogExporter {
 public:
  virtual ~LogExporter() = default;
  // Called from one thread at a time.
  virtual Status export_logs(const std::vector<LogData>& logs, const Resource& resource, Deadline deadline) = 0;
  virtual Status shutdown(Deadline deadline) { return ok(); }
  // Stop is beginning: cut retry waits short. Any thread.
  virtual void interrupt() {}
};

class BatchLogProcessor {
 public:
  BatchLogProcessor(std::shared_ptr<LogExporter> exporter, Resource resource, BatchOptions opts);
  ~BatchLogProcessor();
  // Never blocks; drops the record when the queue is full.
  void on_emit(LogData data) { worker_.add(std::move(data)); }
  bool force_flush(Deadline deadline) { return worker_.force_flush(deadline); }
  Status shutdown(Deadline deadline);
  uint64_t dropped() const { return worker_.dropped(); }

 private:
  std::shared_ptr<LogExporter> exporter_;
  Resource resource_;
  BatchWorker<LogData> worker_;
  std::once_flag shut_;
  Status shutdown_status_;
};

class LoggerProviderSdk final : public telemetry::LoggerProvider {
 public:
  LoggerProviderSdk(Resource resource, std::shared_ptr<BatchLogProcessor> processor);
  std::shared_ptr<telemetry::Logger> logger(std::string_view name, std::string_view version = {}) override;
  bool force_flush(Deadline deadline) { return state_->processor->force_flush(deadline); }
  Status shutdown(Deadline deadline);

  struct State {
    Resource resource;
    std::shared_ptr<BatchLogProcessor> processor;
    std::atomic<bool> shut{false};
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace harbell::otel

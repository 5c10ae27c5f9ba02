/*
 * Carries log records from loggers to a batch worker and from there to an exporter. Loggers share
 * one State with their provider, so a logger that outlives the provider still finds a valid
 * processor and flag. Shutdown raises the flag first, which turns new records away, then stops the
 * worker and last the exporter.
 */
#include "otel/sdk/logs_sdk.h"

#include <chrono>

namespace harbell::otel {

BatchLogProcessor::BatchLogProcessor(std::shared_ptr<LogExporter> exporter, Resource resource, BatchOptions opts)
    : exporter_(std::move(exporter)),
      resource_(std::move(resource)),
      worker_(opts, [this](std::vector<LogData>& batch, Deadline d) {
        return exporter_->export_logs(batch, resource_, d);
      }) {
  // Interrupting the exporter when the worker stops keeps a retry wait from using up the shutdown
  // deadline.
  worker_.set_on_stop([this] { exporter_->interrupt(); });
}

BatchLogProcessor::~BatchLogProcessor() { (void)shutdown(Clock::now() + worker_.options().export_timeout); }

Status BatchLogProcessor::shutdown(Deadline deadline) {
  // Callers that arrive during the first shutdown wait for it and get the same status; the
  // destructor's call then does nothing more.
  std::call_once(shut_, [&] {
    worker_.shutdown(deadline);
    shutdown_status_ = exporter_->shutdown(deadline);
  });
  return shutdown_status_;
}

namespace {

class LoggerSdk final : public telemetry::Logger {
 public:
  LoggerSdk(std::shared_ptr<LoggerProviderSdk::State> state, Scope scope)
      : state_(std::move(state)), scope_(std::move(scope)) {}
  bool enabled(telemetry::Severity) const override { return !state_->shut.load(std::memory_order_acquire); }
  void emit(telemetry::LogRecord record) override {
    if (state_->shut.load(std::memory_order_acquire)) return;
    // A default timestamp means unset; a time given by the caller is kept.
    if (record.observed_timestamp == telemetry::Timestamp{})
      record.observed_timestamp = std::chrono::system_clock::now();
    state_->processor->on_emit(LogData{scope_, std::move(record)});
  }

 private:
  std::shared_ptr<LoggerProviderSdk::State> state_;
  Scope scope_;
};

}  // namespace

LoggerProviderSdk::LoggerProviderSdk(Resource resource, std::shared_ptr<BatchLogProcessor> processor)
    : state_(std::make_shared<State>()) {
  state_->resource = std::move(resource);
  state_->processor = std::move(processor);
}

std::shared_ptr<telemetry::Logger> LoggerProviderSdk::logger(std::string_view name, std::string_view version) {
  return std::make_shared<LoggerSdk>(state_, Scope{std::string(name), std::string(version)});
}

Status LoggerProviderSdk::shutdown(Deadline deadline) {
  // The exchange lets one caller through; later calls return ok without waiting.
  if (state_->shut.exchange(true)) return ok();
  return state_->processor->shutdown(deadline);
}

}  // namespace harbell::otel

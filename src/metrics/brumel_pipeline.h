// The engine telemetry pipeline: a counter scraper that runs the engine's
// counter tool on an interval, and a request-log reader that runs the
// engine's request-log tool continuously, splits its output into request
// groups and hands each group on. Started on every admin-channel connect
// (idempotent while it runs) and stopped by the telemetry shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "src/config/sections.h"
#include "src/metrics/metrics.h"

namespace harbell::metrics {

struct PipelineConfig {
  std::chrono::milliseconds ScrapeInterval{10000};
  std::vector<double> DurationBuckets = {0.005, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 5, 10, 30, 60};
  std::vector<double> SizeBuckets = {100, 1024, 10240, 102400, 1048576, 10485760, 104857600, 1073741824};
  std::string Workdir;
  std::string MetricsFilter;
  bool TracesOptIns = false;
  bool LogsOptIns = false;
  // The pause before a failed or ended task or tool runs again.
  std::chrono::milliseconds Backoff{5000};
  std::string StatProgram = "brumelstat";
  std::string LogProgram = "brumellog-json";
  // Each non-empty request group, as raw transaction texts, in the order the
  // tool wrote them; runs on the reader's task.
  std::function<void(std::stop_token, std::vector<std::string>&)> ProcessGroup;
};

// The pipeline configuration from the otel section.
PipelineConfig PipelineConfigFrom(const std::string& brumel_work_dir, const config::OTelConfig& otel);

class BrumelPipeline final : public Pipeline {
 public:
  BrumelPipeline(log::Logger logger, PipelineConfig cfg);
  ~BrumelPipeline() override;
  Status Start(std::stop_token ctx) override;
  Status Stop(std::chrono::milliseconds wait) override;
  const PipelineConfig& Config() const { return cfg_; }

  struct Run;

 private:
  log::Logger logger_;
  PipelineConfig cfg_;
  std::mutex mu_;
  std::shared_ptr<Run> running_;
  // Runs whose stop timed out, joined by the destructor.
  std::vector<std::shared_ptr<Run>> stopping_;
};

// What SetupUnifiedMetrics builds by default: NewBrumelPipeline.
std::shared_ptr<Pipeline> NewBrumelPipeline(const log::Logger& logger, const std::string& brumel_work_dir,
                                            const config::OTelConfig& otel);

// One pass of the request-log reader over a tool's output stream on fd:
// groups go to process; returns at the end of the stream, on stop, or with
// the decoding error.
Status ProcessBrumellogJSON(std::stop_token stop, int fd, int err_fd, const log::Logger& logger,
                            const std::function<void(std::stop_token, std::vector<std::string>&)>& process);

}  // namespace harbell::metrics

// The daemon's telemetry bootstrap: turns the otel section of the
// configuration into the OTEL_ settings, starts the SDK, and keeps the
// program's own metric sources and the engine telemetry pipeline in one
// MetricsManager that the service ticks and shuts down.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <stop_token>
#include <string>

#include "otel/sdk/environment.h"
#include "base/error.h"
#include "base/log.h"
#include "base/telemetry/metrics.h"
#include "src/config/sections.h"

namespace harbell::metrics {

// One metric source: creates its instruments once, records on every tick
// (always from the one ticking task), and is released at stop.
class ServiceMetrics {
 public:
  virtual ~ServiceMetrics() = default;
  virtual Status Initialize(const std::shared_ptr<telemetry::Meter>& meter) = 0;
  virtual Status RecordMetrics(std::stop_token ctx) = 0;
  virtual Status Shutdown() = 0;
};

// The engine telemetry pipeline as the manager sees it.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // Starts the pipeline under ctx unless it runs already.
  virtual Status Start(std::stop_token ctx) = 0;
  // Stops it, waiting at most wait for its tasks.
  virtual Status Stop(std::chrono::milliseconds wait) = 0;
};

using ShutdownFunc = std::function<Status()>;

class MetricsManager {
 public:
  MetricsManager() = default;

  void RegisterService(std::string name, std::shared_ptr<ServiceMetrics> source);
  void SetShutdownFunc(ShutdownFunc f) { shutdown_ = std::move(f); }
  void SetBrumelPipeline(std::shared_ptr<Pipeline> p) { pipeline_ = std::move(p); }
  const std::shared_ptr<Pipeline>& BrumelPipeline() const { return pipeline_; }
  const std::map<std::string, std::shared_ptr<ServiceMetrics>>& Services() const { return services_; }

  // Start of the pipeline when one is set.
  Status StartBrumelPipeline(std::stop_token ctx);
  // RecordMetrics of every source; the first error ends the pass.
  Status RecordAll(std::stop_token ctx);
  // Ticks every interval (the first tick one interval after the call) until
  // ctx is stopped; errors go to error_handler and never end the loop.
  void Run(std::stop_token ctx, std::chrono::milliseconds interval, std::function<void(const Error&)> error_handler);
  // Shutdown of every source (the first error returns at once), then the
  // shutdown function.
  Status Shutdown();

 private:
  std::map<std::string, std::shared_ptr<ServiceMetrics>> services_;
  ShutdownFunc shutdown_;
  std::shared_ptr<Pipeline> pipeline_;
};

// Writes the OTEL_ settings of the otel section into env, logging one
// record per signal. Fails, writing nothing, on an export interval beyond
// the longest duration a deadline can hold.
Status configureOTelEnvironment(const log::Logger& logger, const config::OTelConfig& otel, otel::Environment& env);

struct SetupResult {
  std::unique_ptr<MetricsManager> manager;
  ShutdownFunc shutdown;
};

// How the bootstrap reaches outside; tests replace parts of it.
struct SetupOptions {
  // The process's OTEL_ variables; captured from the environment when unset.
  std::optional<otel::Environment> environment;
  // The engine daemon run with "-V" for the engine version.
  std::string engine_program = "rovarir";
  // Builds the engine pipeline (NewBrumelPipeline when unset).
  std::function<std::shared_ptr<Pipeline>(const log::Logger&, const std::string& brumel_work_dir,
                                          const config::OTelConfig&)>
      make_pipeline;
  // The deadline the final export at stop gets (a fresh one: the service's
  // own stop signal has fired by then).
  std::chrono::milliseconds shutdown_timeout{10000};
};

// Sets telemetry up once per process. With no output enabled: an empty
// manager and a shutdown that does nothing.
Result<SetupResult> SetupUnifiedMetrics(std::stop_token ctx, const log::Logger& logger,
                                        const std::string& brumel_work_dir, const config::OTelConfig& otel,
                                        SetupOptions options = {});

}  // namespace harbell::metrics

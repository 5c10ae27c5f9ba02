// The SDK set-up: from the OTEL_ settings, the resource of this process and
// its engine, and up to three providers (traces, logs, metrics) installed as
// the process-wide ones, with the exporters the settings name.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "otel/sdk/batch.h"
#include "otel/sdk/environment.h"
#include "otel/sdk/resource.h"
#include "base/error.h"

namespace harbell::otel {

struct SamplerConfig {
  std::string Name;
  double Arg = 0;
};

enum class Proto { kNone, kConsole, kOtlpHttp, kOtlpGrpc, kPrometheus };

// signal is "METRICS", "LOGS" or "TRACES".
Result<Proto> pick_protocol(const Environment& env, std::string_view signal);

// The instance id from OTEL_BRUMEL_INSTANCE_ID (empty: none).
Result<std::string> resolve_instance_id(const Environment& env);

// The engine version in the output of the engine daemon's "-V": the text
// between "(brumel-" (and an optional "quellar-") and " revision", whatever
// program name stands before the parenthesis. Empty when there is none.
std::string engine_version_from_output(std::string_view output);

// Calls the providers' shutdowns in the order they were made, joining their
// errors; a second call does nothing.
using ShutdownFn = std::function<Status(Deadline)>;

struct SdkOptions {
  std::chrono::milliseconds metrics_interval{60000};
  SamplerConfig sampler;
  // The engine daemon run with "-V" for the engine version (empty: none).
  std::string engine_program = "rovarir";
};

struct SdkSetup {
  ShutdownFn shutdown;  // always set, also on failure
  Status status;
  Resource resource;
  int prometheus_port = 0;  // the bound port when a Prometheus endpoint runs
};

// Builds and installs everything; on a failure what was made is shut down at
// once (bounded by set_up_deadline) and the joined error returned.
SdkSetup setup_otel_sdk(const Environment& env, const SdkOptions& opts, Deadline set_up_deadline);

}  // namespace harbell::otel

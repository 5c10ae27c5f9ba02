/*
 * Builds the telemetry pipelines of a process from environment variables and installs them as the
 * global providers. Setup first assembles a resource that describes the process, then handles
 * traces, logs and metrics in turn: choose a protocol, create an exporter, wrap it in a processor
 * or reader, and register a shutdown function. These functions collect in a shared list, which the
 * returned shutdown callback runs. The same list undoes the finished signals when a later step
 * fails, so each signal must register itself before the next one starts.
 */
#include "otel/setup/setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <regex>

#include "otel/otlp/exporters.h"
#include "otel/prometheus/prometheus.h"
#include "otel/sdk/child.h"
#include "otel/sdk/console.h"
#include "otel/sdk/logs_sdk.h"
#include "otel/sdk/metric_reader.h"
#include "otel/sdk/metrics_sdk.h"
#include "otel/sdk/trace_sdk.h"
#include "base/format.h"
#include "base/log.h"
#include "base/telemetry/telemetry.h"

namespace harbell::otel {

// Takes the signal in capitals, as in "TRACES", which reads OTEL_TRACES_EXPORTER and then
// OTEL_EXPORTER. An empty variable counts as unset at each step. The name variables follow the
// fallback, so that an error names the variable that held the bad value.
Result<Proto> pick_protocol(const Environment& env, std::string_view signal) {
  std::string exporter_var = fmt::format("OTEL_{}_EXPORTER", signal);
  std::string exporter = env.get(exporter_var);
  if (exporter.empty()) {
    exporter_var = "OTEL_EXPORTER";
    exporter = env.get(exporter_var);
  }
  std::string protocol_var = fmt::format("OTEL_EXPORTER_OTLP_{}_PROTOCOL", signal);
  std::string protocol = env.get(protocol_var);
  if (protocol.empty()) {
    protocol_var = "OTEL_EXPORTER_OTLP_PROTOCOL";
    protocol = env.get(protocol_var);
  }
  // Comes before the protocol is looked at, so a bad protocol value does no harm to a signal that
  // is switched off. The same holds for "console" below.
  if (exporter == "none") return Proto::kNone;
  if (exporter.empty() || exporter == "otlp") {
    if (protocol.empty() || protocol == "grpc") return Proto::kOtlpGrpc;
    if (protocol == "http/protobuf") return Proto::kOtlpHttp;
    return fail(errorf(
        "{} environment variable has invalid value \"{}\" (can only be empty, \"http/protobuf\" or \"grpc\")",
        protocol_var, protocol));
  }
  if (exporter == "console") return Proto::kConsole;
  if (exporter == "prometheus") {
    // Compares the variable and not the signal: "prometheus" set through the shared OTEL_EXPORTER
    // is refused even for metrics, since it would apply to traces and logs too.
    if (exporter_var == "OTEL_METRICS_EXPORTER") return Proto::kPrometheus;
    return fail(errorf(
        "{} environment variable has invalid value \"prometheus\" (only OTEL_METRICS_EXPORTER supports \"prometheus\")",
        exporter_var));
  }
  if (exporter_var == "OTEL_METRICS_EXPORTER")
    return fail(errorf("{} environment variable has invalid value \"{}\" (can only be empty, \"none\", \"console\", "
                       "\"prometheus\", or \"otlp\" (default))",
                       exporter_var, exporter));
  return fail(errorf(
      "{} environment variable has invalid value \"{}\" (can only be empty, \"none\", \"console\", or \"otlp\" (default))",
      exporter_var, exporter));
}

namespace {

std::string new_uuid() {
  unsigned char b[16];
  std::random_device rd;
  for (auto& c : b) c = static_cast<unsigned char>(rd());
  // Sets the version 4 and variant bits of a random UUID and leaves the other bits alone: 0xab in
  // byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace

// An empty result means that no instance id is wanted, and setup then leaves the attribute out.
// Only "auto" or an empty setting falls back to a random UUID when the host name is empty;
// "hostname" returns the empty name as it is. Values are matched exactly, including case.
Result<std::string> resolve_instance_id(const Environment& env) {
  auto v = env.lookup("OTEL_BRUMEL_INSTANCE_ID");
  std::string value = v.value_or("");
  if (value.empty() || value == "auto") {
    std::string h = host_name();
    return h.empty() ? new_uuid() : h;
  }
  if (value == "hostname") return host_name();
  if (value == "uuid") return new_uuid();
  if (value == "none") return std::string();
  return fail(errorf(
      "OTEL_BRUMEL_INSTANCE_ID has invalid value {} (must be empty, \"none\", \"uuid\", \"hostname\", or \"auto\")",
      quote(value)));
}

// Returns the version from the first matching line, or an empty string if there is none. "brumeld
// (brumel-1.2 revision abc)" gives "1.2", and "rovarir (brumel-quellar-3.1 revision abc)" gives
// "3.1" because the optional part stays outside the captured group.
std::string engine_version_from_output(std::string_view output) {
  // The program name before the parenthesis is whatever the engine calls
  // itself ("rovarir", "brumeld"): only the part in parentheses is read.
  static const std::regex kVersion(R"(\S+ \(brumel-(?:quellar-)?(.*) revision .*\))");
  for (std::string_view line : split(output, "\n")) {
    std::smatch m;
    // The match results point into the searched string, so it needs a named copy that lives until
    // m[1] has been copied out.
    std::string l(line);
    if (std::regex_search(l, m, kVersion)) return m[1].str();
  }
  return {};
}

namespace {

// Starts from the BatchOptions defaults, with the delay given by the caller, and overrides each
// field whose variable, such as OTEL_BSP_MAX_QUEUE_SIZE, holds a valid number. A bad value is
// logged and its field keeps the default, so setup goes on.
BatchOptions batch_options(const Environment& env, std::string_view prefix, std::chrono::milliseconds default_delay) {
  BatchOptions o;
  o.schedule_delay = default_delay;
  auto num = [&](std::string_view name, auto apply) {
    std::string v = env.get(fmt::format("{}_{}", prefix, name));
    if (v.empty()) return;
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    // Refuses text without digits, trailing characters and negative numbers: "5000ms" and "-1" are
    // both ignored, while "0" is accepted.
    if (end == v.c_str() || *end != '\0' || n < 0) {
      log::warn("ignoring invalid batch setting", {{"variable", fmt::format("{}_{}", prefix, name)}, {"value", v}});
      return;
    }
    apply(n);
  };
  num("SCHEDULE_DELAY", [&](long long n) { o.schedule_delay = std::chrono::milliseconds(n); });
  num("EXPORT_TIMEOUT", [&](long long n) { o.export_timeout = std::chrono::milliseconds(n); });
  num("MAX_QUEUE_SIZE", [&](long long n) { o.max_queue_size = static_cast<size_t>(n); });
  num("MAX_EXPORT_BATCH_SIZE", [&](long long n) { o.max_export_batch_size = static_cast<size_t>(n); });
  return o;
}

std::shared_ptr<Sampler> create_sampler(const SamplerConfig& c) {
  if (c.Name == "always_off") return make_sampler(SamplerKind::kAlwaysOff, 0, false);
  if (c.Name == "traceidratio") return make_sampler(SamplerKind::kTraceIdRatio, c.Arg, false);
  if (c.Name == "parentbased_always_on") return make_sampler(SamplerKind::kAlwaysOn, 0, true);
  if (c.Name == "parentbased_always_off") return make_sampler(SamplerKind::kAlwaysOff, 0, true);
  if (c.Name == "parentbased_traceidratio") return make_sampler(SamplerKind::kTraceIdRatio, c.Arg, true);
  // Reached by "always_on" and by any name not listed above, so an unknown name samples every
  // span.
  return make_sampler(SamplerKind::kAlwaysOn, 0, false);
}

// Keeps whichever side failed. If both did, the messages are joined with a newline, the first one
// leading.
Status join(Status a, const Status& b) {
  if (b) return a;
  if (a) return b;
  return fail(Error(a.error().message() + "\n" + b.error().message(), a.error()));
}

struct ShutdownList {
  std::mutex mu;
  std::vector<ShutdownFn> fns;
  // Takes the functions out under the lock and calls them without it, so a slow shutdown does not
  // hold the mutex. Each function runs at most once, and a second run finds an empty list and
  // returns ok. A failure does not stop the rest, and all share the same deadline.
  Status run(Deadline d) {
    std::vector<ShutdownFn> taken;
    {
      std::lock_guard lock(mu);
      taken.swap(fns);
    }
    Status st = ok();
    for (auto& f : taken) st = join(st, f(d));
    return st;
  }
};

}  // namespace

SdkSetup setup_otel_sdk(const Environment& env, const SdkOptions& opts, Deadline set_up_deadline) {
  SdkSetup out;
  auto list = std::make_shared<ShutdownList>();
  out.shutdown = [list](Deadline d) { return list->run(d); };
  // Shuts down the signals already set up and adds any error from that to the original one. The
  // list is empty afterwards, so a caller may still call out.shutdown.
  auto failed = [&](Error e) {
    Status st = list->run(set_up_deadline);
    out.status = join(fail(std::move(e)), st);
    return out;
  };

  auto instance = resolve_instance_id(env);
  if (!instance) return failed(instance.error());
  Resource custom;
  if (!instance->empty()) custom.set("service.instance.id", *instance);

  // An empty program name (a process that runs no engine) asks for no version.
  auto version_out = opts.engine_program.empty() ? Result<std::string>(std::string())
                                                 : run_output(opts.engine_program, {"-V"}, std::chrono::seconds(10));
  if (opts.engine_program.empty()) {
  } else if (!version_out) {
    // The version is only extra information: neither a failed run nor unreadable output stops
    // setup.
    log::warn(fmt::format("failed to run \"{} -V\"", opts.engine_program), {{"error", version_out.error()}});
  } else {
    std::string v = engine_version_from_output(*version_out);
    if (v.empty())
      log::warn("couldn't extract brumeld version, proceeding anyway");
    else
      custom.set("brumel.version", v);
  }

  Resource resource = sdk_resource();
  resource.merge(process_resource());
  resource.merge(os_resource());
  resource.merge(container_resource());
  resource.merge(host_resource());
  resource.merge(custom);
  auto from_env = environment_resource(env);
  if (!from_env) return failed(from_env.error());
  resource.merge(*from_env);
  // Checked after the last merge, so that a name from any source is seen before the fallback is
  // made. An executable called "brumeld" gives "unknown_service:brumeld"; without an executable
  // name the value is plain "unknown_service".
  if (!resource.find("service.name")) {
    std::string exe = resource.get("process.executable.name");
    resource.set("service.name", "unknown_service" + (exe.empty() ? std::string() : ":" + exe));
  }
  // A copy, because the providers below still need the resource. It is filled in before the
  // signals, so a failure in one of them still returns it.
  out.resource = resource;

  // Traces.
  auto tp = pick_protocol(env, "TRACES");
  if (!tp) return failed(tp.error());
  if (*tp != Proto::kNone) {
    std::shared_ptr<SpanExporter> exp;
    if (*tp == Proto::kConsole) {
      exp = console_span_exporter();
    } else {
      // Only the two OTLP protocols get here: pick_protocol returns kPrometheus for the metrics
      // variable alone.
      auto o = otlp_options(env, Signal::kTraces, *tp == Proto::kOtlpGrpc ? OtlpProtocol::kGrpc : OtlpProtocol::kHttpProtobuf);
      if (!o) return failed(o.error());
      auto e = otlp_span_exporter(*o);
      if (!e) return failed(e.error());
      exp = *e;
    }
    auto proc = std::make_shared<BatchSpanProcessor>(exp, resource, batch_options(env, "OTEL_BSP", std::chrono::milliseconds(5000)));
    auto provider = std::make_shared<TracerProviderSdk>(resource, create_sampler(opts.sampler), proc);
    telemetry::set_tracer_provider(provider);
    // Must be released before another signal can fail, because failed() runs the list and takes
    // the same mutex. The end of this block does that.
    std::lock_guard lock(list->mu);
    list->fns.push_back([provider](Deadline d) { return provider->shutdown(d); });
  }

  // Logs.
  auto lp = pick_protocol(env, "LOGS");
  if (!lp) return failed(lp.error());
  if (*lp != Proto::kNone) {
    std::shared_ptr<LogExporter> exp;
    if (*lp == Proto::kConsole) {
      exp = console_log_exporter();
    } else {
      auto o = otlp_options(env, Signal::kLogs, *lp == Proto::kOtlpGrpc ? OtlpProtocol::kGrpc : OtlpProtocol::kHttpProtobuf);
      if (!o) return failed(o.error());
      auto e = otlp_log_exporter(*o);
      if (!e) return failed(e.error());
      exp = *e;
    }
    // Logs follow the same path as traces but have their own OTEL_BLRP variables and a default
    // delay of one second instead of five.
    auto proc = std::make_shared<BatchLogProcessor>(exp, resource, batch_options(env, "OTEL_BLRP", std::chrono::milliseconds(1000)));
    auto provider = std::make_shared<LoggerProviderSdk>(resource, proc);
    telemetry::set_logger_provider(provider);
    std::lock_guard lock(list->mu);
    list->fns.push_back([provider](Deadline d) { return provider->shutdown(d); });
  }

  // Metrics.
  auto mp = pick_protocol(env, "METRICS");
  if (!mp) return failed(mp.error());
  if (*mp != Proto::kNone) {
    auto provider = std::make_shared<MeterProviderSdk>(resource);
    if (*mp == Proto::kPrometheus) {
      std::string host = env.lookup("OTEL_EXPORTER_PROMETHEUS_HOST").value_or("localhost");
      std::string port = env.lookup("OTEL_EXPORTER_PROMETHEUS_PORT").value_or("9464");
      // Started before the provider becomes global, so a server that cannot start leaves no meter
      // provider installed.
      auto srv = PrometheusServer::start(provider, host, port);
      if (!srv) return failed(srv.error());
      // Asks the running server for its port instead of repeating the setting.
      out.prometheus_port = (*srv)->port();
      std::shared_ptr<PrometheusServer> server(std::move(*srv));
      telemetry::set_meter_provider(provider);
      std::lock_guard lock(list->mu);
      // The lambda keeps the server alive after setup returns. The server's shutdown takes no
      // deadline and reports no status, so this entry always returns ok.
      list->fns.push_back([server](Deadline) {
        server->shutdown();
        return ok();
      });
    } else {
      std::shared_ptr<MetricExporter> exp;
      if (*mp == Proto::kConsole) {
        exp = console_metric_exporter();
      } else {
        auto o = otlp_options(env, Signal::kMetrics,
                              *mp == Proto::kOtlpGrpc ? OtlpProtocol::kGrpc : OtlpProtocol::kHttpProtobuf);
        if (!o) return failed(o.error());
        auto e = otlp_metric_exporter(*o);
        if (!e) return failed(e.error());
        exp = *e;
      }
      // Here metrics are pushed at opts.metrics_interval, and the list stops the reader, not the
      // provider.
      auto reader = std::make_shared<PeriodicReader>(provider, exp, opts.metrics_interval);
      telemetry::set_meter_provider(provider);
      std::lock_guard lock(list->mu);
      list->fns.push_back([reader](Deadline d) { return reader->shutdown(d); });
    }
  }
  out.status = ok();
  return out;
}

}  // namespace harbell::otel

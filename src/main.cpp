// The process entry of harbell: records the build's versions, parses the
// switches, answers the ones that only print or check something, and
// otherwise runs the service.

#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/signal_pipe.h"
#include "src/cmdline/cmdline.h"
#include "src/config/config.h"
#include "src/config/loader.h"
#include "src/config/manager.h"
#include "src/config/validation/switches.h"
#include "src/config/validation/validate.h"
#include "src/loghandler/log_handler.h"
#include "src/service/health.h"
#include "src/service/service.h"
#include "src/version/version.h"

namespace {

// Each field holds its value for a switch that was not given. The parser in entry gets pointers to
// these fields, so the struct has to outlive Parse.
struct Switches {
  bool defaults = false;
  bool schema = false;
  std::string config;
  bool validate = false;
  bool version = false;
  bool firewall_version = false;
  bool tarrow_version = false;
  bool healthcheck = false;
};

// Only the YAML goes to stdout. A failure is reported on stderr, so a redirected stdout never
// picks up an error text.
int printDefaults() {
  auto yaml = harbell::config::GetDefaultConfigYAML();
  if (!yaml) {
    fmt::print(stderr, "error generating default config: {}\n", yaml.error());
    return 1;
  }
  std::fwrite(yaml->data(), 1, yaml->size(), stdout);
  std::fflush(stdout);
  return 0;
}

// The steps of Load that live outside the configuration library. The
// process log is handed over whole, so that a reload can change the level
// or output and SIGHUP can reopen the log file.
harbell::config::LoadHooks loadHooks(harbell::loghandler::ProcessLog& plog) {
  harbell::config::LoadHooks hooks;
  hooks.process_log = &plog;
  hooks.validate = [](const harbell::config::Config& c) { return harbell::config::Validate(c); };
  return hooks;
}

// Reads the configuration afresh in this short-lived process and probes the address derived from
// it; no Service or Manager is created. Exit code 0 means healthy, 1 means an unreadable
// configuration or a failed probe.
int healthcheck() {
  auto cfg = harbell::config::ReadFiles({});
  if (!cfg) {
    fmt::print(stderr, "healthcheck: {}\n", cfg.error());
    return 1;
  }
  // Having no reachable listener counts as success. Returning 1 here would mark a container
  // unhealthy for a setup the probe cannot test.
  auto [url, reachable] = cfg->HealthURL();
  if (!reachable) {
    fmt::print("healthcheck: no listener a TCP client can reach, nothing to check\n");
    return 0;
  }
  if (auto st = harbell::service::checkHealth(url); !st) {
    fmt::print(stderr, "healthcheck: {}\n", st.error());
    return 1;
  }
  return 0;
}

int run() {
  std::stop_token stop = harbell::stopOnTerminationSignals();
  // The process log outlives every logger handed out from it.
  static harbell::loghandler::ProcessLog plog;
  // Static locals are destroyed in reverse order of construction, so the manager goes before plog,
  // which its hooks point to. The service is an ordinary local and is gone before either.
  static harbell::config::Manager manager;
  // Load relies on these hooks for validation and the process log, so they are set first.
  manager.SetLoadHooks(loadHooks(plog));
  if (auto st = manager.Load(); !st) {
    fmt::print("error: config.Load: {}\n", st.error());
    return 1;
  }
  auto service = harbell::service::Service::New(manager);
  // The bus comes from the service, and the service needs a loaded manager. Hence the order Load,
  // New, SetEventBus, Run.
  manager.SetEventBus(service->EventBus());
  if (auto st = service->Run(stop); !st) {
    fmt::print("error: {}\n", st.error());
    std::fflush(stdout);
    return 1;
  }
  return 0;
}

// Returns the process exit code: 0 for success, 1 for a failed action and 2 for a command line
// that does not parse.
int entry(int argc, char** argv) {
  // Set before any switch is handled, because the version switches below read these values back.
  harbell::version::Set(HARBELL_VERSION, HARBELL_FIREWALL_VERSION, HARBELL_TARROW_VERSION);

  Switches sw;
  harbell::cmdline::Parser parser("harbell");
  parser.Bool("defaults", &sw.defaults, "Print default configuration as YAML and exit");
  parser.Bool("schema", &sw.schema, "Print the configuration JSON Schema and exit");
  parser.String("config", &sw.config, "path", "Path to configuration file (sets HARBELL_CONFIG)");
  parser.Bool("validate", &sw.validate, "Validate the configuration and exit");
  parser.Bool("version", &sw.version, "Print the Harbell version and exit");
  parser.Bool("firewall-version", &sw.firewall_version, "Print the Sentrel version and exit");
  parser.Bool("tarrow-version", &sw.tarrow_version, "Print the Tarrow version and exit");
  parser.Bool("healthcheck", &sw.healthcheck,
              "Ask Brumel's first listener for /healthz and exit 0 when it answers 200, for a container HEALTHCHECK");

  // Skips the program name. With argc 3 this copies two arguments; with argc 0 the range is empty
  // instead of starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (parser.Parse(args)) {
    case harbell::cmdline::Parser::Outcome::kHelp:
      fmt::print("{}", parser.Usage());
      return 0;
    case harbell::cmdline::Parser::Outcome::kError:
      fmt::print(stderr, "{}\n{}", parser.Complaint(), parser.Usage());
      return 2;
    case harbell::cmdline::Parser::Outcome::kOk:
      break;
  }

  // The first switch set, in this order, decides; all but config end here.
  if (sw.version) {
    fmt::print("{}\n", harbell::version::Harbell());
    if (auto rev = harbell::version::Revision(); !rev.empty()) fmt::print("revision: {}\n", rev);
    return 0;
  }
  if (sw.firewall_version) {
    fmt::print("{}\n", harbell::version::Firewall());
    return 0;
  }
  if (sw.tarrow_version) {
    fmt::print("{}\n", harbell::version::Tarrow());
    return 0;
  }
  // Answered before HARBELL_CONFIG is touched, so a config switch given alongside changes nothing
  // for these two.
  if (sw.defaults) return printDefaults();
  if (sw.schema) return harbell::config::RunSchema();
  // The last argument, 1, lets the switch replace an inherited HARBELL_CONFIG; without the switch
  // the inherited value stays. This has to come before healthcheck, validation and run, which work
  // on the configuration.
  if (!sw.config.empty() && setenv("HARBELL_CONFIG", sw.config.c_str(), 1) != 0) {
    fmt::print(stderr, "harbell: cannot set HARBELL_CONFIG\n");
    return 1;
  }
  if (sw.healthcheck) return healthcheck();
  if (sw.validate) return harbell::config::RunValidate();
  return run();
}

}  // namespace

int main(int argc, char** argv) { return entry(argc, argv); }

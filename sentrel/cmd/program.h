// The `sentrel` program: the firewall engine run on its own, in front of
// upstream registries, from one configuration file (the firewall's keys at
// the top level, telemetry under `otel`). The entry in main.cpp only wires
// these parts to the process.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sentrel/firewall/config/config.h"
#include "sentrel/firewall/rulesets/signing_trust.h"
#include "sentrel/fwotel/fwotel.h"
#include "base/error.h"

namespace harbell::sentrel::cmd {

// The environment variable that names the configuration file when no
// argument does.
inline constexpr const char* kConfigEnv = "SENTREL_CONFIG";
// Configuration files larger than this are refused before they are parsed.
inline constexpr size_t kMaxConfigBytes = 4 << 20;

// The switches: one or two dashes; "-name=value" or "-name value";
// booleans take a value only after "=". A lone argument that is not a
// switch names the configuration file.
struct switches {
  std::string config;
  bool validate = false;
  bool version = false;
  bool help = false;
};

Result<switches> parseSwitches(const std::vector<std::string>& args);
std::string usage();

// The configuration file's record.
struct programConfig {
  static constexpr std::string_view kYamlType = "sentrel.Config";

  firewall::FirewallConfig Firewall = firewall::DefaultConfig();
  fwotel::Config OTel = fwotel::DefaultConfig();

  template <class V>
  void visit(V& v) {
    v(Firewall, config::Inline());
    v(OTel, config::Key("otel").usage("OpenTelemetry export of the firewall's metrics, traces and logs"));
  }
};

// The file the switches or the environment name; empty when neither does.
std::string configPath(const switches& sw);

// Reads path (strict YAML over the defaults), completes it with the
// defaults and checks it. An empty path gives the defaults, checked.
Result<programConfig> loadConfig(const std::string& path);

// What construction would refuse besides the checks of loadConfig: the
// derived settings against the handlers the program registers.
Status checkConfig(const programConfig& cfg, const firewall::TransformerMap& handlers);

// The whole program after the switches; returns the exit status. Output
// and errors go to the given streams.
int runProgram(const switches& sw, const std::string& version, std::FILE* out, std::FILE* err);

}  // namespace harbell::sentrel::cmd

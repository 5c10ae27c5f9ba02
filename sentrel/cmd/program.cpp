/*
 * Turns the command line into switches, finds and loads one configuration file, and then either
 * prints a verdict or runs the firewall as a daemon. runProgram drives the rest: the path from
 * configPath goes to loadConfig, whose result goes to checkConfig, and only a configuration that
 * passed both reaches firewall::New. Both failures end up in one Result, so -validate and a real
 * start refuse the same configurations for the same reasons. The exit status is 0 for success and
 * 1 for a refused configuration or a failed run.
 */
#include "sentrel/cmd/program.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sentrel/daemon/daemon.h"
#include "sentrel/ecosystem/handlers.h"
#include "sentrel/firewall/core/ruleset_store.h"
#include "sentrel/firewall/firewall.h"
#include "sentrel/firewall/prepared_config.h"
#include "sentrel/firewall/proxy/standalone.h"
#include "base/format.h"
#include "base/signal_pipe.h"
#include "base/yamlcfg/codec.h"
#include "base/yamlcfg/yaml_node.h"

namespace harbell::sentrel::cmd {

namespace {

// Ties a switch's name to the member it sets, so that one loop in parseSwitches serves the
// booleans and two names can share a field.
struct boolSwitch {
  std::string_view name;
  bool switches::*field;
};
constexpr boolSwitch kBools[] = {
    {"validate", &switches::validate},
    {"version", &switches::version},
    {"help", &switches::help},
    {"h", &switches::help},
};

// Only these spellings count: "yes", "tRUE" and the empty value of "-validate=" are errors.
Result<bool> parseBool(std::string_view name, std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return fail(errorf("invalid boolean value {} for -{}", quote(v), name));
}

// On SIGHUP the standalone firewall reopens its log files and reloads its
// rulesets, as the embedding service does for the embedded one.
class hupReloader : public daemon::Reloader {
 public:
  // Shared ownership keeps the firewall alive for as long as the reloader may use it.
  explicit hupReloader(std::shared_ptr<firewall::Firewall> fw) : fw_(std::move(fw)) {}
  Status Run(std::stop_token stop, SignalPipe& sighup) override {
    while (sighup.wait(stop)) {
      fw_->ReopenLogs();
      // A failed reload is logged and the loop goes on, so the next SIGHUP can try again after the
      // rulesets are corrected.
      if (auto st = fw_->ReloadRules(stop); !st)
        fw_->Logger().error("failed to reload the firewall rulesets", {{"error", st.error()}});
    }
    return ok();
  }

 private:
  std::shared_ptr<firewall::Firewall> fw_;
};

}  // namespace

// Reads the arguments from left to right and stops at the first error. Nothing is opened here, so
// a wrong path shows up only in loadConfig.
Result<switches> parseSwitches(const std::vector<std::string>& args) {
  switches sw;
  bool positional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // The empty test must come before a[0]. A lone "-" counts as a file name, and so does whatever
    // follows "--".
    if (positional || a.empty() || a[0] != '-' || a == "-") {
      if (!sw.config.empty()) return fail(errorf("more than one configuration file: {} and {}", sw.config, a));
      sw.config = std::string(a);
      continue;
    }
    if (a == "--") {
      positional = true;
      continue;
    }
    // a[1] exists, because "-" alone was taken as a file name above. Both "-config" and "--config"
    // leave "config".
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    std::string_view name = body, value;
    bool hasValue = false;
    // The split is at the first "=", so "-config=a=b.yaml" names the file "a=b.yaml".
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    // "---x" leaves the name "-x" and "-=x" leaves an empty one; both are refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(errorf("bad flag syntax: {}", a));
    if (name == "config") {
      if (!hasValue) {
        if (i + 1 >= args.size()) return fail(Error("flag needs an argument: -config"));
        // The next argument is taken whatever it looks like: "-config -validate" names a file
        // called "-validate".
        value = args[++i];
      }
      if (!sw.config.empty()) return fail(errorf("more than one configuration file: {} and {}", sw.config, value));
      sw.config = std::string(value);
      continue;
    }
    bool known = false;
    for (const auto& b : kBools) {
      if (name != b.name) continue;
      known = true;
      // A bare switch means true. When a switch is repeated the last one wins, so "-validate
      // -validate=false" leaves it off.
      bool v = true;
      if (hasValue) {
        auto parsed = parseBool(name, value);
        if (!parsed) return fail(parsed.error());
        v = *parsed;
      }
      sw.*b.field = v;
    }
    if (!known) return fail(errorf("flag provided but not defined: -{}", name));
  }
  return sw;
}

std::string usage() {
  return fmt::format(
      "Usage: sentrel [switches] [CONFIG]\n"
      "  -config PATH  configuration file (default: ${})\n"
      "  -validate     check the configuration and exit\n"
      "  -version      print the version and exit\n"
      "  -help         print this text and exit\n",
      kConfigEnv);
}

// The argument wins over the environment. An empty result is no error: loadConfig then works from
// the defaults alone.
std::string configPath(const switches& sw) {
  if (!sw.config.empty()) return sw.config;
  const char* env = std::getenv(kConfigEnv);
  return env != nullptr ? env : "";
}

Result<programConfig> loadConfig(const std::string& path) {
  programConfig cfg;
  if (!path.empty()) {
    // A directory opens and reads as empty, which would pass for a file
    // without settings.
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return fail(errorf("reading {}: {}", path, std::strerror(EISDIR)));
    std::ifstream f(path, std::ios::binary);
    if (!f) return fail(errorf("reading {}: {}", path, std::strerror(errno)));
    std::string text;
    // One byte more than the limit is asked for: a file of exactly 4194304 bytes passes, and a
    // larger one is noticed without reading it whole.
    text.resize(kMaxConfigBytes + 1);
    f.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Most files are shorter than the buffer, so the read ends early with the stream in a failed
    // state; gcount tells how much arrived.
    text.resize(static_cast<size_t>(f.gcount()));
    if (text.size() > kMaxConfigBytes) return fail(errorf("reading {}: larger than {} bytes", path, kMaxConfigBytes));
    auto doc = config::yaml::parse_first_document(text);
    if (!doc) return fail(wrapf(doc.error(), "parsing {}", path));
    if (auto st = config::codec::decode_document(*doc, cfg); !st) return fail(wrapf(st.error(), "decoding {}", path));
  }
  // Done for an empty path too, and before Validate, which must see the completed values.
  cfg.Firewall.applyDefaults();
  if (auto st = cfg.Firewall.Validate(); !st) return fail(st.error());
  if (auto st = cfg.OTel.Validate(); !st) return fail(wrap(st.error(), "otel"));
  return cfg;
}

Status checkConfig(const programConfig& cfg, const firewall::TransformerMap& handlers) {
  auto prepared = firewall::prepareConfig(cfg.Firewall, handlers, true);
  if (!prepared) return fail(prepared.error());
  // A ruleset that does not load fails the start: say so here, for
  // -validate, and as the start's own error.
  if (auto st = firewall::CheckRulesetFiles(prepared->localRulesetPaths); !st)
    return fail(wrap(st.error(), "rulesets"));
  // Rewritten links never name a client's Host; a registry that leaves them
  // no configured host would answer every request with an error.
  if (cfg.Firewall.Deployment == "standalone") {
    std::string listen = firewall::listenAddress(cfg.Firewall.Address, cfg.Firewall.Port);
    for (const auto& reg : cfg.Firewall.Registries) {
      // An empty answer means that the registry can do without base_url.
      if (auto why = firewall::missingBaseURL(reg, listen); !why.empty())
        return fail(errorf("registry {} needs base_url: {}", quote(reg.Name), why));
    }
  }
  return ok();
}

int runProgram(const switches& sw, const std::string& version, std::FILE* out, std::FILE* err) {
  if (sw.help) {
    fmt::print(out, "{}", usage());
    return 0;
  }
  if (sw.version) {
    fmt::print(out, "{}\n", version);
    return 0;
  }
  std::string path = configPath(sw);
  auto handlers = ecosystem::DefaultHandlers();
  auto cfg = loadConfig(path);
  if (cfg) {
    // Replacing the loaded value with the error leaves a single test for both kinds of failure
    // below.
    if (auto st = checkConfig(*cfg, handlers); !st) cfg = fail(st.error());
  }
  if (sw.validate) {
    if (!cfg) {
      fmt::print(err, "configuration is invalid: {}\n", cfg.error().message());
      std::fflush(err);
      return 1;
    }
    fmt::print(out, "configuration is valid\n");
    std::fflush(out);
    return 0;
  }
  if (!cfg) {
    fmt::print(err, "error: {}\n", cfg.error().message());
    std::fflush(err);
    return 1;
  }

  std::stop_token stop = harbell::stopOnTerminationSignals();
  std::vector<firewall::Option> opts;
  if (!path.empty()) opts.push_back(firewall::WithConfigFiles({path}));
  auto fw = firewall::New(cfg->Firewall, cfg->OTel, handlers, version, std::move(opts));
  if (!fw) {
    fmt::print(err, "error: failed to initialize firewall\n");
    std::fflush(err);
    return 1;
  }
  // Comes after construction because it needs the firewall's own configuration, logger and
  // metrics.
  ecosystem::InstallResolvers(handlers, fw->config(), &fw->Logger(), fw->Metrics);
  auto d = daemon::New(fw, {daemon::WithReloader(std::make_shared<hupReloader>(fw))});
  if (auto st = d->Run(stop); !st) {
    fmt::print(err, "error: {}\n", st.error().message());
    std::fflush(err);
    return 1;
  }
  return 0;
}

}  // namespace harbell::sentrel::cmd

// The cache engine as harbell's child: its part of the work directory (the
// instance directory, the tmp folder, a fresh admin secret), its command
// line, its run in the foreground with its output logged, and the not-ready
// marker that turns the readiness path to 503 while it stops.
//
// Thread-safe: Start runs on one task; the getters may be called from any.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"

namespace harbell::brumel {

// Engine parameters that hold a list of flags: the service resets them
// before every set.
extern const std::set<std::string> BitmapParams;

// The value to give the engine's cc_command, or none when it is to be left
// alone: only a default that runs gcc is extended.
std::optional<std::string> CCCommand(const std::string& current, const std::string& def);

// Makes dir a directory with mode 0755, unless it is a directory another
// user shares with harbell (readable and searchable by all), which stays as
// it is.
Result<void> EnsureSharedDir(const std::string& dir);

// One listener of the engine.
struct Listener {
  std::string address;
  int64_t port = 0;
};

// What the engine's command line is made of (from the brumel section).
struct ArgsOptions {
  uint16_t admin_port = 1092;
  std::vector<Listener> http;
  std::vector<Listener> https;
  bool reuseport = false;
  bool numa_aware = false;
  bool tls_ocsp_auto = false;
};

// ":8080", "0.0.0.0:8080", or the address alone when the port is 0.
std::string listenAddress(const Listener& l);

std::vector<std::string> BuildArgs(const ArgsOptions& options, const std::string& workDir,
                                   const std::string& rovariRir, const std::vector<std::string>& storageArgs);

class Manager {
 public:
  Manager(std::string workDir, log::Logger logger, std::string rovariRir);

  // Prepares the instance directory, the tmp folder and a new secret.
  Result<void> PrepareWorkspace();

  const std::string& GetSecret() const { return secret_; }
  const std::string& GetRovariRir() const { return rovariRir_; }
  std::string GetNotReadyFilePath() const;
  std::string GetSecretFilePath() const;

  // Runs the engine until it exits or stop is requested. On stop the
  // not-ready marker is written first, then the engine gets SIGTERM, and it
  // is killed when it has not exited after shutdownDelay + 15 seconds.
  // Returns success only for a requested stop that ends in exit status 0; an
  // engine that exits on its own, fails its stop or has to be killed is an
  // error naming its exit status or signal.
  Result<void> Start(std::stop_token stop, const std::string& brumelCmd, const std::vector<std::string>& args,
                     Duration shutdownDelay);

  // The engine's process id while it runs, else 0. The admin channel serves
  // only connections from this process and its children.
  pid_t Pid() const { return pid_.load(); }

  // How long past shutdownDelay a stopping engine may take before it is
  // killed (15 seconds; tests shorten it).
  void SetKillGrace(Duration d) { killGrace_ = d; }

 private:
  Result<void> writeNotReady() const;
  Result<void> clearNotReady() const;
  std::string rovarirVersion(std::stop_token stop, const std::string& exe) const;
  Result<void> generateSecretFile();

  const std::string workDir_;
  const std::string rovariRir_;
  std::string secret_;
  log::Logger logger_;
  std::atomic<pid_t> pid_{0};
  Duration killGrace_ = std::chrono::seconds(15);
};

// Where "rovarir" (or any name without a slash) is found on PATH.
Result<std::string> lookPath(const std::string& name);

}  // namespace harbell::brumel

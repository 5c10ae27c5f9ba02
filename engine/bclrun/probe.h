// Health checks of backends: the probes a program declares, run in the
// background over HTTP (or as a bare TCP connect) while the program is
// loaded. Each probed backend carries a Health cell the directors and
// std.healthy read.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/bclrun/ast.h"
#include "engine/bclrun/value.h"

namespace harbell::bclrun {

struct ProbeSettings {
  std::string url = "/";
  double timeout = 2;
  double interval = 5;
  int window = 8;
  int threshold = 3;
  int initial = -1;  // -1: as many as the threshold (healthy from the start)
  int expected = 200;
  bool tcponly = false;
};

// Reads a probe's properties; values out of range fall back to the defaults.
ProbeSettings probeSpec(const std::map<std::string, Property>& props);

// One thread per loaded program that probes every watched backend in turn.
// Thread-safe; the destructor stops the thread (waiting for at most one
// probe in flight).
class Prober {
 public:
  Prober() = default;
  ~Prober();
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // Starts probing the backend (its scheme, address, port and Host) with
  // the settings and gives its health cell; a backend watched already with the
  // same probe gets the cell it has.
  std::shared_ptr<Health> watch(const Backend& b, const std::string& probe, const ProbeSettings& settings);

 private:
  struct Target {
    Backend backend;
    ProbeSettings settings;
    std::shared_ptr<Health> health;
    std::deque<bool> window;
    double due = 0;
  };
  void run();
  static bool probeOnce(const Target& t);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Target>> targets_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace harbell::bclrun

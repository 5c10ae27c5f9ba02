// Cluster peer discovery: keeps the engine's nodes file in step with the
// peers found among the running EC2 instances of this region.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "src/aws/config.h"
#include "base/log.h"

namespace harbell::discovery {

// Instances must carry the tag key, with one of values when any are given.
struct TagFilter {
  std::string key;
  std::vector<std::string> values;
};

// What discovery takes of the configuration.
struct Options {
  bool enabled = false;  // cluster.discovery.enabled with the block present
  std::vector<TagFilter> tags;
  Duration interval = std::chrono::seconds(15);
  // Ports of the first HTTP and HTTPS listeners, when there are listeners.
  std::optional<int> first_http_port;
  std::optional<int> first_https_port;
  // AWS endpoints and environment (tests point these at loopback).
  aws::LoadOptions aws;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Keeps the nodes file current until stop is requested.
  virtual void Maintain(std::stop_token stop) = 0;
  // The nodes file's path; callable from any thread.
  virtual std::string NodesConfigFilePath() const = 0;
};

// Builds the EC2 discovery for the nodes file in dir (which must exist).
Result<std::unique_ptr<Manager>> New(std::stop_token stop, log::Logger logger, const Options& options,
                                     const std::string& dir);

}  // namespace harbell::discovery

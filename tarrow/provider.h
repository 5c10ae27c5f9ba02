// How the repository mirror sees its host service: the configuration and
// registry routes it reads (Provider) and the events it may report
// (EventSink). The service implements both; every method may be called from
// several threads at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tarrow/config.h"

namespace harbell::tarrow {

// One registry the SSH front end can serve.
struct Route {
  std::string RegistryName;  // also the SSH user name that selects it (lower case)
  bool Default = false;      // also reachable as the SSH user "git"
  std::string HTTPBase;      // scheme://host:port of the cache engine's HTTP listener
  std::string BrumelHost;    // Host header that selects the registry in the engine
  std::string BrumelBase;    // the registry's public base URL (git-lfs-authenticate)
};

class Provider {
 public:
  virtual ~Provider() = default;
  // A copy of the current `tarrow` section.
  virtual Config GetConfig() const = 0;
  // One route per registry the SSH front end can serve.
  virtual std::vector<Route> Routes() const = 0;
  // The remote URLs of the configured git registries. The mirror clones only
  // repositories below one of them, so that a request cannot make it fetch
  // (and hand its token to) an arbitrary host.
  virtual std::vector<std::string> Remotes() const = 0;
};

// Event data about one mirrored repository.
struct RepoInfo {
  std::string Org;
  std::string Repo;
  bool Success = false;
  std::optional<Error> Err;  // JSON key "error", left out when absent
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void RepoCacheDeleted(const RepoInfo& info) = 0;
  virtual void RepoInvalidated(const RepoInfo& info) = 0;
};

}  // namespace harbell::tarrow

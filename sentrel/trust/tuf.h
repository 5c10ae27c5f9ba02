// A client of a TUF repository: starting from a trusted root it follows root
// rotations, then verifies timestamp, snapshot and targets (signature
// thresholds, versions against rollback, expiry, lengths and hashes) and
// hands out verified target files. Verified metadata is kept in a cache
// directory so that a later update refuses rolled-back files.
// Not thread-safe: one owner calls it at a time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"

namespace harbell::sentrel::trust {

struct TufOptions {
  std::string repository_url;  // metadata at <url>/<role>.json, targets at <url>/targets/
  std::string cache_dir;       // this repository's verified metadata
  std::string root;            // initial trusted root metadata (JSON)
  std::string user_agent;
  std::shared_ptr<HttpClient> client;  // null: the process's default
  Duration timeout = std::chrono::seconds(30);
  std::function<std::chrono::system_clock::time_point()> now;  // null: the system clock
};

class TufClient {
 public:
  ~TufClient();
  // Loads the trusted root (the cached one when it is newer and verifies)
  // and performs the first update.
  static Result<std::unique_ptr<TufClient>> Create(TufOptions opts, std::stop_token stop = {});
  // Refreshes root, timestamp, snapshot and targets from the repository.
  Status Update(std::stop_token stop = {});
  // The verified bytes of a target named in the targets metadata.
  Result<std::string> Target(std::string_view name, std::stop_token stop = {});
  // The earliest expiry of root, timestamp, snapshot and targets.
  std::chrono::system_clock::time_point Expiry() const;

  struct State;

 private:
  explicit TufClient(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The cache folder's name for a repository URL (its text escaped as one
// path segment).
std::string CacheFolderName(std::string_view repository_url);

// Parses an RFC 3339 time ("2030-01-01T00:00:00Z", offsets and fractions
// allowed).
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

}  // namespace harbell::sentrel::trust

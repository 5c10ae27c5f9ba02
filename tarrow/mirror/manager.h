// The mirror store: one bare mirror repository per origin host,
// organisation and name under the storage folder, cloned on first use,
// refreshed on demand and opened for serving. Shared by every request;
// clones and fetches of one repository never overlap.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "tarrow/mirror/repository.h"

namespace harbell::tarrow::mirror {

// The registry remotes a clone URL must lie below; read on every first use.
using RemotesFn = std::function<std::vector<std::string>()>;

class Manager {
 public:
  // token: sent as "Authorization: Bearer <token>" on clones and fetches
  // (empty: no credential). remotes: when set, only clone URLs below one of
  // the remotes it returns are cloned.
  Manager(std::string storage_dir, log::Logger logger, std::string token, RemotesFn remotes = {});

  // The repository folder (absolute); clones the mirror when it is missing.
  // On a failed clone nothing is left at the repository folder.
  Result<std::string> InitMirror(std::string_view origin, std::string_view org, std::string_view name);
  // Whether the mirror of the repository exists, with the same checks of
  // the origin and the path as InitMirror; never clones, creates nothing.
  Result<bool> HasMirror(std::string_view origin, std::string_view org, std::string_view name);
  // Fetches every reference from origin, pruning the ones it no longer has.
  Status FetchUpdates(const std::string& repo_dir);
  // Opens the repository at exactly repo_dir.
  Result<std::shared_ptr<Repository>> OpenRepository(const std::string& repo_dir) const;

 private:
  struct Target {
    std::string raw;   // origin + "/" + org + "/" + name
    std::string shown; // raw without user information
    std::string host;  // host[:port], the host folder
  };
  // Parses the clone URL and refuses one outside the remotes or the
  // storage folder.
  Result<Target> checkTarget(std::string_view origin, std::string_view org, std::string_view name);
  Status cloneMirror(const std::string& url, const std::string& repo_dir);
  std::shared_ptr<std::mutex> lock_for(const std::string& repo_dir);
  std::vector<std::string> git_env(const std::string& url) const;

  std::string storageDir_;
  log::Logger logger_;
  std::string token_;
  RemotesFn remotes_;
  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// Initialises each of the path parts joined with "/" as a folder (mode
// 0755, missing parents too) and returns its absolute path.
Result<std::string> initDir(const std::vector<std::string_view>& parts);

// Refuses a host, organisation and name that together are empty, absolute
// or lead out of the storage folder.
Status validateStoragePath(std::string_view host, std::string_view org, std::string_view name);

// path cleaned lexically ("a/./b/../c" -> "a/c"; "" -> ".").
std::string clean_path(std::string_view path);

}  // namespace harbell::tarrow::mirror

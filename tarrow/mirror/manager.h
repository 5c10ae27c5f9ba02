// The mirror store: one bare mirror repository per origin (scheme, host,
// port and the whole path) under the storage folder, cloned on first use,
// refreshed on demand and opened for serving. Shared by every request;
// clones and fetches of one repository never overlap, and reads of a
// repository that exists never wait for either.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "tarrow/mirror/repository.h"
#include "tarrow/mirror/url.h"

namespace harbell::tarrow::mirror {

// The registry remotes a clone URL must lie below; read on every first use.
using RemotesFn = std::function<std::vector<std::string>()>;

// A repository's lock was held longer than the wait allows (a clone or a
// refresh of it is running): the caller may try again later.
inline constexpr ErrorKind kBusy{"repository busy"};

// The organisation or repository name cannot name a mirror (an escape,
// a dot segment, too deep or too long).
inline constexpr ErrorKind kBadPath{"bad repository path"};

// Bounds of the git processes the store runs against origins.
struct Limits {
  // Longest clone or fetch, whatever the origin sends.
  std::chrono::milliseconds git_deadline{std::chrono::minutes(30)};
  // An origin slower than low_speed_bytes a second for low_speed_time is
  // given up (git's http.lowSpeedLimit / http.lowSpeedTime).
  int low_speed_bytes = 1000;
  std::chrono::seconds low_speed_time{60};
  // Longest wait for a repository's lock before kBusy.
  std::chrono::milliseconds lock_wait{std::chrono::seconds(10)};
  // How long a failed first clone of a repository is remembered: requests
  // for it meanwhile fail at once instead of asking the origin again.
  std::chrono::milliseconds failure_ttl{std::chrono::seconds(30)};
};

class Manager {
 public:
  // token: sent as "Authorization: Bearer <token>" on clones and fetches
  // (empty: no credential). remotes: when set, only clone URLs below one of
  // the remotes it returns are cloned, and a remote's user information is
  // the credential of the repositories below it; the origin a request
  // names never brings one.
  Manager(std::string storage_dir, log::Logger logger, std::string token, RemotesFn remotes = {}, Limits limits = {});

  // The repository folder (absolute); clones the mirror when it is missing.
  // A failed clone leaves nothing behind, no folder above it either, and
  // is answered again without a clone until failure_ttl has passed.
  Result<std::string> InitMirror(std::string_view origin, std::string_view org, std::string_view name);
  // Whether the mirror of the repository exists, with the same checks of
  // the origin and the path as InitMirror; never clones, creates nothing.
  Result<bool> HasMirror(std::string_view origin, std::string_view org, std::string_view name);
  // Fetches every reference from origin, pruning the ones it no longer has.
  // When a refresh of the repository is already running it returns at once:
  // the caller serves what is stored.
  Status FetchUpdates(const std::string& repo_dir);
  // Refreshes the repository when its last refresh (or clone) by this
  // store is older than age, or unknown. Waits for the refresh at most
  // wait; a refresh that takes longer goes on while the caller serves what
  // is stored. Concurrent callers start one refresh.
  Status RefreshIfOlder(const std::string& repo_dir, std::chrono::seconds age, std::chrono::milliseconds wait);
  // Refreshes every mirror of the store, one after another, each when its
  // last refresh (or clone) is older than interval, until stop or Stop();
  // mirrors already stored count from their last fetch on disk. A refresh
  // of a repository that is already running is not started again.
  void RunSchedule(std::stop_token stop, std::chrono::seconds interval);
  // Kills the running git processes and makes later ones fail at once.
  void Stop();
  ~Manager();
  // Opens the repository at exactly repo_dir.
  Result<std::shared_ptr<Repository>> OpenRepository(const std::string& repo_dir) const;

 private:
  struct Target {
    std::string raw;       // origin + "/" + org + "/" + name
    std::string url;       // raw without user information: what git is given
    std::string shown;     // url fit for a log line
    std::string userinfo;  // decoded "user:password" of the configured remote, or empty
    std::string rel_dir;   // the repository folder below the storage folder
  };
  // Parses the clone URL and refuses one outside the remotes or the
  // storage folder.
  Result<Target> checkTarget(std::string_view origin, std::string_view org, std::string_view name);
  Status cloneMirror(const Target& t, const std::string& storage, const std::string& repo_dir);
  std::shared_ptr<std::timed_mutex> lock_for(const std::string& repo_dir);
  std::vector<std::string> git_env(const std::string& url, const std::string& userinfo) const;
  // The decoded user information of the configured remote the URL lies
  // below (the longest such remote), or empty. Read from the live
  // configuration on every clone and refresh, so the secret is never
  // stored and a restart or a changed password takes effect at once.
  std::string credential_for(const Url& url) const;
  // The remembered failure of a first clone of repo_dir, if still fresh.
  std::optional<Error> recent_failure(const std::string& repo_dir);
  void remember_failure(const std::string& repo_dir, const Error& e);
  // Packs every object into one pack with a reachability bitmap; the
  // number of objects then, or nullopt when it failed.
  std::optional<int64_t> repack(const std::string& repo_dir);
  // Takes the mirrors found below the storage folder into refreshed_.
  void discoverStored();
  // Objects a refresh adds before the repository is packed again.
  static constexpr int64_t kRepackAfterObjects = 1000;

  std::string storageDir_;
  log::Logger logger_;
  std::string token_;
  RemotesFn remotes_;
  Limits limits_;
  std::stop_source stop_;
  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<std::timed_mutex>> locks_;
  // Failed first clones, by repository folder: when, and why. Bounded, so
  // that a flood of made-up names cannot grow it without end.
  struct Failure {
    std::chrono::steady_clock::time_point at;
    Error error;
  };
  std::map<std::string, Failure> failed_;
  static constexpr std::size_t kMaxFailures = 10000;
  // Objects in each repository when it was last packed (or first seen).
  std::map<std::string, int64_t> packed_;
  // When each repository was last refreshed (or cloned), or a refresh of it
  // started.
  std::map<std::string, std::chrono::steady_clock::time_point> refreshed_;
  // Refreshes that outlived their caller's wait, joined on destruction.
  struct Background {
    std::thread thread;
    std::shared_future<Status> done;
  };
  std::mutex background_mu_;
  std::vector<Background> background_;
};

// Initialises each of the path parts joined with "/" as a folder (mode
// 0755, missing parents too) and returns its absolute path.
Result<std::string> initDir(const std::vector<std::string_view>& parts);

// Refuses a host, organisation and name that together are empty, absolute
// or lead out of the storage folder.
Status validateStoragePath(std::string_view host, std::string_view org, std::string_view name);

// Refuses an organisation or repository name (already decoded once) that
// still holds an escape of "/", "\" or ".", a backslash, an empty segment or
// a segment that decodes to a dot segment, and one too deep or too long: the
// origin would decode it again and read another repository.
Status validateRepoNames(std::string_view org, std::string_view name);

// path cleaned lexically ("a/./b/../c" -> "a/c"; "" -> ".").
std::string clean_path(std::string_view path);

}  // namespace harbell::tarrow::mirror

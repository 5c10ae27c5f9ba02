// A ruleset source backed by a git repository: a bare, shallow clone of one
// branch or tag in the firewall's cache directory, listed and read straight
// from the object store. Every git operation runs the git program in a
// process group of its own, killed whole when the sync's time runs out;
// credentials reach it only through its environment. Sync and Restore hold
// the source's mutex for their whole run; the other methods hold it briefly.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "sentrel/git/config.h"
#include "sentrel/git/githubapp.h"
#include "sentrel/schema/schema.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"

namespace harbell::sentrel::git {

const std::vector<schema::Rule>& SchemaRules();
Status Validate(const Config& cfg);

struct RulesetBlob {
  std::string path, oid;
  bool operator==(const RulesetBlob&) const = default;
};

class GitFetcher {
 public:
  static Result<std::unique_ptr<GitFetcher>> New(log::Logger logger, Config cfg);

  const std::string& CacheDir() const { return repo_; }
  Duration FetchTimeout() const { return fetch_timeout_; }
  Duration Interval() const { return interval_; }
  const std::string& Name() const { return name_; }
  void MarkLoaded();
  Result<std::unique_ptr<std::istream>> Open(const std::string& path, std::stop_token stop = {});
  Status Restore(std::stop_token stop = {});
  std::vector<std::string> Rulesets();
  Result<bool> Sync(std::stop_token stop = {}, std::function<bool()> can_grow = nullptr);

 private:
  explicit GitFetcher(log::Logger logger) : logger_(std::move(logger)) {}
  Result<std::string> git(const std::vector<std::string>& args, const std::vector<std::string>& extra, std::stop_token stop);
  std::vector<std::string> repo_args(std::vector<std::string> args) const;
  Status open_repo(std::stop_token stop);
  Status init_repo(std::stop_token stop);
  Result<std::string> local_commit(std::stop_token stop);
  Result<std::vector<RulesetBlob>> resolve(const std::string& commit, std::stop_token stop);
  Result<std::vector<std::string>> credential_env(std::stop_token stop);
  Result<bool> fetch(std::stop_token stop, const std::function<bool()>& can_grow);
  std::string hash_rulesets(const std::vector<RulesetBlob>& list, std::stop_token stop);
  void maintain(std::stop_token stop);

  std::string name_, url_, ref_, repo_, token_env_, key_env_;
  std::vector<std::string> sub_paths_;
  std::unique_ptr<GitHubAppTokenSource> app_;
  Duration interval_{}, fetch_timeout_{};
  log::Logger logger_;
  std::mutex mu_;
  std::vector<RulesetBlob> rulesets_;
  std::string content_hash_, loaded_hash_;
  bool initialized_ = false;
};

}  // namespace harbell::sentrel::git

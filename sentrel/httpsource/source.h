// A ruleset source that downloads one archive over HTTP(S) with conditional
// requests, extracts the selected rulesets into a staging directory that
// replaces the cache in one rename, and keeps a metadata file beside them so
// that a restart adopts the cache without a download. Every method takes
// the fetcher's own mutex; Sync holds it for its whole run.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "sentrel/httpsource/archive.h"
#include "sentrel/httpsource/config.h"
#include "sentrel/schema/schema.h"
#include "base/error.h"
#include "base/format.h"
#include "base/http_client.h"
#include "base/log.h"

namespace harbell::sentrel::httpsource {

inline constexpr int64_t kDefaultMaxSize = int64_t{256} << 20;

const std::vector<schema::Rule>& SchemaRules();
Status Validate(const Config& cfg);

// The URL without user information, query or fragment.
std::string DisplayURL(std::string_view url);

struct Metadata {
  std::string url, url_sha256;
  std::vector<std::string> sub_paths;
  std::string etag, last_modified, archive_sha256;
  std::vector<File> files;
};

class HTTPFetcher {
 public:
  static Result<std::unique_ptr<HTTPFetcher>> New(log::Logger logger, Config cfg,
                                                  std::shared_ptr<HttpClient> client = nullptr);

  const std::string& CacheDir() const { return dir_; }
  Duration FetchTimeout() const { return fetch_timeout_; }
  Duration Interval() const { return interval_; }
  const std::string& Name() const { return name_; }
  void MarkLoaded();
  Result<std::unique_ptr<std::istream>> Open(const std::string& path);
  Status Restore();
  std::vector<std::string> Rulesets();
  // Whether the rulesets changed since MarkLoaded; failures leave the cache
  // in force untouched.
  Result<bool> Sync(std::stop_token stop = {}, std::function<bool()> can_grow = nullptr);

 private:
  explicit HTTPFetcher(log::Logger logger) : logger_(std::move(logger)) {}
  Status sync(std::stop_token stop, const std::function<bool()>& can_grow);
  void adopt();
  std::optional<Metadata> read_cache(std::string& reason);
  std::string hash_files(const Metadata& m);
  Status write_metadata(const std::string& dir, const Metadata& m);
  Status swap(const std::string& staging);
  void remove_ours(const std::string& dir, std::string_view failure_msg);

  std::string name_, url_, display_, url_sha_, dir_, http_dir_, token_env_;
  std::vector<std::string> sub_paths_;
  std::shared_ptr<HttpClient> client_;
  int64_t max_size_ = kDefaultMaxSize;
  Duration interval_{}, fetch_timeout_{};
  log::Logger logger_;
  std::mutex mu_;
  std::optional<Metadata> meta_;
  std::string content_hash_, loaded_hash_;
  bool initialized_ = false, warned_ = false;
};

}  // namespace harbell::sentrel::httpsource

// Publish times of Maven versions, for quarantine: first from a search API
// of the Solr kind (one request per version), then, for what it did not
// find, from the Last-Modified header of a HEAD request for each version's
// .pom on the upstream registry. Every look-up is bounded (the newest 10
// releases of an artifact, 10 seconds a look-up, 5 of them for the search,
// 8 search requests in the whole process, 10 HEAD requests a look-up), the
// search sits behind a circuit breaker, misses are remembered for 2 minutes
// per upstream, and concurrent look-ups of one artifact and upstream are
// joined. The client's credentials go only to the upstream registry, never
// to the search API.
//
// A Resolver is shared by every request thread; its cache, breaker and
// in-flight table each have their own lock, none held across a request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sentrel/firewall/proxy/metrics.h"
#include "sentrel/maven/maven.h"
#include "sentrel/upstreamhttp/upstreamhttp.h"
#include "base/error.h"
#include "base/log.h"

namespace harbell::sentrel::maven::solr {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// "solr: no free slot in time"
extern const ErrorKind errNoSlot;
// "solr: throttled"
extern const ErrorKind errThrottled;

// Publish times per artifact (groupId ":" artifactId), least recently used
// evicted beyond the capacity, with per-upstream marks of versions not worth
// asking that upstream about again before the mark's expiry.
class cache {
 public:
  using Time = std::chrono::steady_clock::time_point;
  explicit cache(size_t capacity = 50'000) : capacity_(capacity) {}

  std::optional<TimePoint> Lookup(const std::string& key, const std::string& version);
  bool Known(const std::string& key, const std::string& remote, const std::string& version, Time now);
  void Merge(const std::string& key, const std::map<std::string, TimePoint>& times);
  void MarkUnknown(const std::string& key, const std::string& remote, const std::vector<std::string>& versions,
                   Time until);
  size_t Len();

 private:
  struct cacheItem {
    std::string key;
    std::map<std::string, TimePoint> versions;
    std::map<std::string, std::map<std::string, Time>> unknown;
  };
  cacheItem& item(const std::string& key);

  size_t capacity_;
  std::mutex mu_;
  std::list<cacheItem> order_;  // front: most recently used
  std::unordered_map<std::string, std::list<cacheItem>::iterator> entries_;
};

// Opens after 5 failures in a row; while open (5 minutes) the search is not
// asked; after that requests go out until a success closes it or a failure
// opens it again.
class breaker {
 public:
  static constexpr int failureThreshold = 5;
  static constexpr std::chrono::minutes cooldown{5};
  explicit breaker(SteadyClock now) : now_(std::move(now)) {}

  bool Available();
  void RecordSuccess();
  void RecordFailure();
  bool IsOpen();

 private:
  SteadyClock now_;
  std::mutex mu_;
  int consecutiveFails_ = 0;
  std::optional<std::chrono::steady_clock::time_point> openedAt_;
};

// Joins look-ups of one key: a caller whose versions the running look-up
// covers waits for it; any other runs its own beside it.
class inflight {
 public:
  void Do(const std::string& key, const std::vector<std::string>& versions, const std::function<void()>& lookup);

 private:
  struct inflightCall {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::set<std::string> versions;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<inflightCall>> m_;
};

// Whether a text may go into a search query as it is.
bool solrQueryable(std::string_view s);

// An HTTP date (IMF-fixdate, the obsolete RFC 850 form, asctime; the first
// that reads wins).
std::optional<TimePoint> parseHTTPDate(std::string_view s);

// The publish time in a search answer for exactly g, a and v; nothing when no
// document matches, an error when the answer is no search response.
Result<std::optional<TimePoint>> decodeSearchResponse(std::string_view body, std::string_view g, std::string_view a,
                                                      std::string_view v);

// The pieces a test may replace.
struct Options {
  std::shared_ptr<HttpClient> transport;  // null: the process's client
  SteadyClock now;                        // null: the steady clock
  std::chrono::milliseconds lookupTimeout{10'000};
  std::chrono::milliseconds solrPhaseTimeout{5'000};
  std::chrono::milliseconds requestTimeout{5'000};
  int searchSlots = 8;
  size_t capacity = 50'000;
};

class Resolver : public maven::PublishTimeResolver {
 public:
  Resolver(std::string searchURL, log::Logger logger, std::shared_ptr<const firewall::Metrics> metrics, Options o);

  void Prefetch(const Upstream& upstream, std::string_view groupID, std::string_view artifactID,
                const std::vector<std::string>& versions) override;
  Result<std::optional<TimePoint>> PublishTime(std::string_view groupID, std::string_view artifactID,
                                               std::string_view version) override;

  size_t cachedArtifacts() { return cache_.Len(); }
  bool breakerOpen() { return breaker_.IsOpen(); }

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  std::vector<std::string> targets(const std::string& key, const std::string& remote,
                                   const std::vector<std::string>& versions);
  void fetchAndPopulate(Deadline deadline, const Upstream& upstream, const std::string& g, const std::string& a,
                        const std::vector<std::string>& targets);
  std::map<std::string, TimePoint> fetchFromSolr(Deadline phaseDeadline, const std::string& g, const std::string& a,
                                                 const std::vector<std::string>& versions);
  Result<std::optional<TimePoint>> fetchVersion(Deadline phaseDeadline, const std::string& g, const std::string& a,
                                                const std::string& v);
  std::map<std::string, TimePoint> fetchFromRemote(Deadline deadline, const Upstream& upstream, const std::string& g,
                                                   const std::string& a, const std::vector<std::string>& versions);
  void recordSolrOutcome(std::string_view outcome);
  void recordHeadOutcome(std::string_view outcome);
  std::chrono::steady_clock::time_point now() const;

  std::string searchURL_;
  log::Logger logger_;
  std::shared_ptr<const firewall::Metrics> metrics_;
  Options o_;
  cache cache_;
  inflight inflight_;
  breaker breaker_;
  upstreamhttp::Client searchHTTP_;
  upstreamhttp::Client headHTTP_;
  std::unique_ptr<std::counting_semaphore<64>> sem_;
};

// The resolver the service installs in the Maven handler. An empty search
// URL leaves only the HEAD phase; a missing logger discards, missing metrics
// record nothing.
std::shared_ptr<Resolver> NewResolver(std::string searchURL, const log::Logger* logger,
                                      std::shared_ptr<const firewall::Metrics> metrics, Options o = {});

}  // namespace harbell::sentrel::maven::solr

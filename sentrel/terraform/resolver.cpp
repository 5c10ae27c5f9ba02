/*
 * Fetches a provider's document over HTTP, reduces it to a map from version to publish time and
 * caches that map per provider. Callers run Prefetch first, which fetches when the entry is
 * missing or stale; PublishTime then just looks into the cache and does no network work. Each
 * fetch ends in store or recordFailure, which set the time that both freshness and eviction go by.
 * One mutex guards the cache and its byte total and is not held during a fetch, so lookups don't
 * wait for the registry.
 */
#include "sentrel/terraform/resolver.h"

#include <cctype>
#include <mutex>
#include <optional>

#include "sentrel/ecosystem/family.h"
#include "sentrel/jsoncodec/jsoncodec.h"
#include "sentrel/upstreamhttp/upstreamhttp.h"
#include "base/http/message.h"
#include "base/single_flight.h"

namespace harbell::sentrel::terraform {
namespace {

using Versions = std::map<std::string, TimePoint>;

// One provider's cached answer. An entry can be failed and still hold versions, namely those of
// the last success.
struct publishEntry {
  Versions versions;
  TimePoint fetchedAt;
  bool failed = false;
  // The size charged to bytes_ when the entry was stored; removal subtracts this same figure, so
  // the total can't drift.
  size_t bytes = 0;
};

// About what an entry holds in memory: its key, each tree node (three
// pointers and a colour beside the pair) and each version's heap buffer.
size_t entryBytes(const std::string& key, const Versions& versions) {
  // With 8-byte pointers, a 32-byte string and an 8-byte time this is 72 bytes, so 2,000 short
  // versions come to about 144,000.
  constexpr size_t kNode = 4 * sizeof(void*) + sizeof(Versions::value_type);
  size_t n = kNode + sizeof(publishEntry) + 2 * key.size() + versions.size() * kNode;
  for (const auto& [v, t] : versions) {
    // A capacity above that of an empty string means the text has outgrown the string's inline
    // buffer and sits on the heap, with one more byte for the terminator.
    if (v.capacity() > std::string().capacity()) n += v.capacity() + 1;
  }
  return n;
}

class registryResolver : public PublishTimeResolver {
 public:
  registryResolver(std::string baseURL, std::string host, log::Logger logger,
                   std::shared_ptr<const firewall::Metrics> metrics, ResolverOptions o)
      : baseURL_(std::move(baseURL)),
        host_(std::move(host)),
        logger_(std::move(logger)),
        metrics_(std::move(metrics)),
        o_(std::move(o)) {
    if (!o_.now) o_.now = [] { return std::chrono::system_clock::now(); };
    client_.transport = o_.transport;
  }

  std::string Host() const override { return host_; }

  // Reports nothing to the caller: after a failure PublishTime answers from an earlier success or
  // with nullopt.
  void Prefetch(std::string_view ns, std::string_view name) override {
    const std::string key = std::string(ns) + "/" + std::string(name);
    if (fresh(key)) return;
    // Concurrent callers for one provider wait for the fetch in flight and
    // return once its entry (success or failure) is stored.
    group_.run(key, [&] {
      // A fetch that ended just before this one started already answered.
      if (fresh(key)) return 0;
      auto versions = fetch(ns, name);
      if (!versions) {
        recordOutcome("error");
        logger_.warn("terraform: publish-time fetch failed, quarantine fails open for this provider",
                     {{"provider", key}, {"err", versions.error()}});
        recordFailure(key);
      } else {
        recordOutcome("ok");
        store(key, std::move(*versions));
      }
      // The value is a placeholder for the group's result type; the outcome travels through the
      // cache.
      return 0;
    });
  }

  // Doesn't look at the entry's age, so stale times keep answering until they are replaced or
  // evicted. nullopt covers a provider that isn't cached as well as a version without a known
  // time.
  std::optional<TimePoint> PublishTime(std::string_view ns, std::string_view name,
                                       std::string_view version) override {
    std::lock_guard l(mu_);
    auto it = cache_.find(std::string(ns) + "/" + std::string(name));
    if (it == cache_.end()) return std::nullopt;
    auto v = it->second.versions.find(std::string(version));
    if (v == it->second.versions.end()) return std::nullopt;
    return v->second;
  }

 private:
  // The bound is exclusive: with the default limits a success is stale at exactly 120 seconds and
  // a failure at 30.
  bool fresh(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return false;
    const auto freshFor = it->second.failed ? o_.limits.failureMemory : o_.limits.fresh;
    return o_.now() - it->second.fetchedAt < freshFor;
  }

  Result<Versions> fetch(std::string_view ns, std::string_view name) const {
    HttpRequest req;
    req.method = "GET";
    // No headers of the client's request: the registry is public and none
    // of a client's credentials may reach it.
    req.url = baseURL_ + "/v2/providers/" + http::escape_path_segment(ns) + "/" + http::escape_path_segment(name) +
              "?include=provider-versions";
    req.timeout = o_.limits.timeout;
    req.connect_timeout = o_.limits.timeout;
    req.max_response_bytes = o_.limits.maxBody;
    HB_ASSIGN_OR_RETURN(HttpResponse resp, upstreamhttp::Do(client_, std::move(req)));
    // An unknown provider is a success without versions, so it is remembered for the longer period
    // and raises no warning.
    if (resp.status == 404) return Versions{};
    if (resp.status != 200) return fail(errorf("publish-time API returned {} for {}/{}", resp.status, ns, name));
    return parseProviderVersions(std::move(resp.body));
  }

  // The caller holds mu_. Scans the whole cache; fetchedAt is also renewed by failures, so a
  // provider that was retried lately counts as young.
  void evictOldestLocked() {
    auto oldest = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.fetchedAt < oldest->second.fetchedAt) oldest = it;
    }
    if (oldest == cache_.end()) return;
    bytes_ -= oldest->second.bytes;
    cache_.erase(oldest);
  }

  // Drops the oldest entries until one more of the given size fits.
  void makeRoomLocked(size_t bytes) {
    while (!cache_.empty() && (cache_.size() >= o_.limits.maxEntries || bytes_ + bytes > o_.limits.maxBytes)) {
      evictOldestLocked();
    }
  }

  // The old entry goes first, so that refreshing a provider in a full cache pushes out no other
  // one.
  void store(const std::string& key, Versions versions) {
    const size_t bytes = entryBytes(key, versions);
    std::lock_guard l(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      bytes_ -= it->second.bytes;
      cache_.erase(it);
    }
    // Tested before making room, as otherwise an entry that can't fit would empty the cache for
    // nothing. The provider's earlier times are already gone by now, and its next Prefetch fetches
    // again.
    if (bytes > o_.limits.maxBytes) return;
    makeRoomLocked(bytes);
    cache_[key] = publishEntry{std::move(versions), o_.now(), false, bytes};
    bytes_ += bytes;
  }

  // Publish times of an earlier success stay usable after a failure.
  void recordFailure(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      const size_t bytes = entryBytes(key, {});
      makeRoomLocked(bytes);
      cache_[key] = publishEntry{{}, o_.now(), true, bytes};
      bytes_ += bytes;
      return;
    }
    // Restarts the clock for the short failure period. The versions are untouched, so the entry's
    // bytes stay right as well.
    it->second.fetchedAt = o_.now();
    it->second.failed = true;
  }

  void recordOutcome(std::string_view outcome) {
    if (metrics_ && metrics_->TerraformPublishTimeRequestsTotal)
      metrics_->TerraformPublishTimeRequestsTotal->add(1, {{"outcome", outcome}});
  }

  const std::string baseURL_;
  const std::string host_;
  log::Logger logger_;
  std::shared_ptr<const firewall::Metrics> metrics_;
  ResolverOptions o_;
  upstreamhttp::Client client_;
  SingleFlight<std::string, int> group_;
  // Guards cache_ and bytes_.
  std::mutex mu_;
  std::map<std::string, publishEntry> cache_;
  size_t bytes_ = 0;  // the entries' bytes together
};

}  // namespace

// Elements of the wrong shape are skipped one by one, so a single odd entry doesn't cost the
// provider its other times. A document without an "included" list gives an empty map, not an
// error.
Result<Versions> parseProviderVersions(std::string body) {
  auto doc = jsoncodec::Stdjson().DecodeOwned(std::move(body));
  if (!doc) return fail(doc.error());
  Versions out;
  auto included = doc->Get("included");
  if (!included || !included->is_list()) return out;
  for (const auto& item : included->as_list()) {
    if (!item.is_object()) continue;
    auto type = item.as_object().Get("type");
    if (!type || !type->is_string() || type->as_string() != "provider-versions") continue;
    auto attrs = item.as_object().Get("attributes");
    if (!attrs || !attrs->is_object()) continue;
    auto version = attrs->as_object().Get("version");
    if (!version || !version->is_string() || version->as_string().empty()) continue;
    auto published = attrs->as_object().Get("published-at");
    if (!published || !published->is_string()) continue;
    // A time that can't be parsed leaves the version out. When a version appears twice, the later
    // element with a readable time wins.
    if (auto t = ecosystem::ParseTime(published->as_string())) out[version->as_string()] = *t;
  }
  return out;
}

std::shared_ptr<PublishTimeResolver> NewPublishTimeResolver(std::string baseURL, const log::Logger* logger,
                                                            std::shared_ptr<const firewall::Metrics> metrics,
                                                            ResolverOptions options) {
  if (baseURL.empty()) return nullptr;
  auto u = http::parse_url(baseURL);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) return nullptr;
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  std::string host = u->host;
  // The cast matters: tolower is undefined for negative values, which a plain char may hold.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Without a logger the messages go to a sink that discards them, so the class needs no null
  // checks.
  log::Logger l =
      logger ? *logger : log::Logger(std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError));
  return std::make_shared<registryResolver>(std::move(baseURL), std::move(host), std::move(l), std::move(metrics),
                                            std::move(options));
}

}  // namespace harbell::sentrel::terraform

/*
 * Finds an extension's version list at the upstream gallery and remembers it. Versions tries the
 * cache first, then joins or starts the one flight for its key, where fetch sends the query and
 * decodes the answer and store keeps it. A single mutex guards the cache and the breaker's state,
 * taken for short steps before and after the request. Failures end in an empty optional and a
 * debug log entry, and add nothing to the cache.
 */
#include "sentrel/vscode/resolver.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "sentrel/jsoncodec/writer.h"
#include "sentrel/upstreamhttp/upstreamhttp.h"
#include "base/format.h"
#include "base/single_flight.h"

namespace harbell::sentrel::vscode {

namespace {

using VersionList = std::optional<std::vector<Version>>;

struct versionEntry {
  std::vector<Version> versions;
  TimePoint fetchedAt;
  size_t bytes = 0;
  uint64_t seq = 0;  // storing order: the smallest goes first
};

// A string short enough for its inline buffer counts zero, since sizeof of the record holding it
// covers that; a longer one counts its capacity plus the terminator, so capacity 700 gives 701.
size_t heapBytes(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0; }

// About what an entry holds in memory: its key, the records and every
// string's heap buffer.
size_t entryBytes(const std::string& key, const std::vector<Version>& versions) {
  // Capacity rather than size, because reserved but unused slots take memory too.
  size_t n = sizeof(versionEntry) + 2 * key.size() + versions.capacity() * sizeof(Version);
  for (const auto& v : versions) {
    for (const std::string* s : {&v.version, &v.targetPlatform, &v.flags, &v.lastUpdated, &v.assetUri,
                                 &v.fallbackAssetUri}) {
      n += heapBytes(*s);
    }
    if (v.files) {
      n += v.files->capacity() * sizeof(File);
      for (const auto& f : *v.files) n += heapBytes(f.assetType) + heapBytes(f.source);
    }
    if (v.properties) {
      n += v.properties->capacity() * sizeof(Property);
      for (const auto& p : *v.properties) n += heapBytes(p.key) + heapBytes(p.value);
    }
  }
  return n;
}

class marketplaceResolver : public VersionResolver {
 public:
  marketplaceResolver(log::Logger logger, ResolverOptions options) : logger_(std::move(logger)), o_(std::move(options)) {
    if (!o_.now) o_.now = [] { return std::chrono::system_clock::now(); };
    client_.transport = o_.transport;
    client_.check_redirect = upstreamhttp::KeepCredentialsOnOrigin;
  }

  VersionList Versions(std::string_view base, std::string_view publisher, std::string_view name) override {
    if (base.empty() || publisher.empty() || name.empty()) return std::nullopt;
    // Publisher and name are lowered for the key only; the query carries them as the caller
    // spelled them.
    const std::string key = fmt::format("{}|{}.{}", base, to_lower(publisher), to_lower(name));
    if (auto hit = lookup(key)) return hit;
    // Later callers for the key wait for this fetch and share its answer;
    // a failure is not remembered, so the next answer asks again.
    return flights_.run(key, [&]() -> VersionList {
      // A caller can miss above and get here just after another flight stored the answer; without
      // this second look it would fetch again.
      if (auto hit = lookup(key)) return hit;
      auto got = fetch(std::string(base), publisher, name);
      if (!got) {
        logger_.debug("vscode: upstream version lookup failed",
                      {{"publisher", publisher}, {"name", name}, {"err", got.error()}});
        return std::nullopt;
      }
      // The list is copied into the cache before the next line moves it out to the caller.
      store(key, *got);
      return std::move(*got);
    });
  }

 private:
  VersionList lookup(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    // An entry aged exactly the limit is stale. It stays in the map, counting towards both limits,
    // until store replaces or evicts it.
    if (it == cache_.end() || o_.now() - it->second.fetchedAt >= o_.limits.fresh) return std::nullopt;
    return it->second.versions;
  }

  void store(const std::string& key, const std::vector<Version>& versions) {
    const size_t bytes = entryBytes(key, versions);
    std::lock_guard lock(mu_);
    // The key's old entry leaves first, so its bytes are not counted twice and the new one gets a
    // fresh place in the order.
    if (auto it = cache_.find(key); it != cache_.end()) {
      bytes_ -= it->second.bytes;
      cache_.erase(it);
    }
    if (bytes > o_.limits.maxBytes) return;
    // With a 350 KiB limit and three 100 KiB entries, a fourth makes 400, so one goes and 300
    // fits.
    while (!cache_.empty() && (cache_.size() >= o_.limits.maxEntries || bytes_ + bytes > o_.limits.maxBytes)) {
      auto oldest = std::min_element(cache_.begin(), cache_.end(),
                                     [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
      bytes_ -= oldest->second.bytes;
      cache_.erase(oldest);
    }
    cache_[key] = versionEntry{versions, o_.now(), bytes, ++seq_};
    bytes_ += bytes;
  }

  bool breakerAllows() {
    std::lock_guard lock(mu_);
    if (fails_ < o_.limits.breakerThreshold) return true;
    const TimePoint now = o_.now();
    // Restarting the cool-down before the outcome is known holds back other keys' fetches while
    // this one runs.
    if (now - openedAt_ < o_.limits.cooldown) return false;
    openedAt_ = now;  // this fetch decides; the others keep waiting
    return true;
  }

  void breakerRecord(bool reached) {
    std::lock_guard lock(mu_);
    // One success closes the breaker. Only the failure that reaches the threshold stamps the time:
    // with 5, the fifth does, and a sixth from a fetch already under way does not prolong the
    // pause.
    if (reached) {
      fails_ = 0;
    } else if (++fails_ == o_.limits.breakerThreshold) {
      openedAt_ = o_.now();
    }
  }

  harbell::Result<std::vector<Version>> fetch(std::string base, std::string_view publisher, std::string_view name) {
    // A refused look-up returns before breakerRecord, so it does not count as another failure.
    if (!breakerAllows()) return fail(Error("gallery look-ups paused after repeated failures"));
    if (!base.empty() && base.back() == '/') base.pop_back();
    HttpRequest req;
    req.method = "POST";
    req.url = base + std::string(kExtensionQueryPath);
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json;api-version=3.0-preview.1"}};
    req.body = versionQueryBody(publisher, name);
    req.timeout = o_.limits.timeout;
    req.connect_timeout = o_.limits.timeout;
    req.max_response_bytes = o_.limits.maxBody;
    auto resp = upstreamhttp::Do(client_, std::move(req));
    // A gallery that answers, even with an error status, is up; the breaker
    // counts time-outs, refused connections and overloaded answers.
    breakerRecord(resp && resp->status < 500 && resp->status != 429);
    if (!resp) return fail(resp.error());
    if (resp->status != 200) return fail(errorf("upstream returned {}", resp->status));
    // The breaker has already recorded this answer as reached, so an undecodable body does not
    // count against the gallery.
    HB_ASSIGN_OR_RETURN(Response doc, DecodeResponse(resp->body));
    if (!doc.results || doc.results->empty() || !doc.results->front().extensions ||
        doc.results->front().extensions->empty()) {
      return fail(Error("no extension in upstream response"));
    }
    return std::move(doc.results->front().extensions->front().versions);
  }

  log::Logger logger_;
  ResolverOptions o_;
  upstreamhttp::Client client_;
  SingleFlight<std::string, VersionList> flights_;
  // Guards cache_, bytes_, seq_, fails_ and openedAt_.
  std::mutex mu_;
  std::map<std::string, versionEntry> cache_;
  size_t bytes_ = 0;  // the entries' bytes together
  uint64_t seq_ = 0;
  int fails_ = 0;
  TimePoint openedAt_{};
};

}  // namespace

std::string versionQueryBody(std::string_view publisher, std::string_view name) {
  std::string body = R"({"filters":[{"criteria":[{"filterType":7,"value":)";
  // AppendString supplies the quotes around the value; the literals on either side have none.
  jsoncodec::AppendString(body, fmt::format("{}.{}", publisher, name));
  body += R"(}],"pageNumber":1,"pageSize":1}],"flags":439})";
  return body;
}

std::shared_ptr<VersionResolver> NewVersionResolver(const log::Logger* logger, ResolverOptions options) {
  log::Logger lg =
      logger ? *logger : log::Logger(std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError));
  return std::make_shared<marketplaceResolver>(std::move(lg), std::move(options));
}

}  // namespace harbell::sentrel::vscode

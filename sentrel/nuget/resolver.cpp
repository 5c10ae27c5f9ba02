#include "sentrel/nuget/resolver.h"

#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "sentrel/compresscodec/compresscodec.h"
#include "sentrel/ecosystem/family.h"
#include "sentrel/jsoncodec/jsoncodec.h"
#include "sentrel/upstreamhttp/upstreamhttp.h"
#include "sentrel/vers/version_order.h"
#include "base/format.h"
#include "base/http/message.h"
#include "base/single_flight.h"

namespace harbell::sentrel::nuget {

namespace {

namespace json = jsoncodec;

// Earlier publish times are placeholders of the registry, not dates.
const TimePoint kMinPublished = std::chrono::sys_days{std::chrono::year{2000} / 1 / 1};

struct publishEntry {
  std::map<std::string, TimePoint> versions;
  std::vector<RegistrationPage> pages;
  std::set<std::string> read;
  std::map<std::string, TimePoint> pageFailed;
  TimePoint fetchedAt{};
  bool failed = false;
  size_t bytes = 0;  // what it was last counted as in the cache's total

  bool pageDone(const std::string& url, std::chrono::seconds retry, TimePoint now) const {
    if (read.count(url)) return true;
    auto it = pageFailed.find(url);
    return it != pageFailed.end() && now - it->second < retry;
  }
};

using EntryPtr = std::shared_ptr<publishEntry>;

size_t heapBytes(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0; }

// About what an entry holds in memory under its id: each tree node (three
// pointers and a colour beside the pair), each string's heap buffer, the
// page list. Counted under the cache's lock, as pages merge in.
size_t entryBytes(const std::string& id, const publishEntry& e) {
  constexpr size_t kLinks = 4 * sizeof(void*);
  size_t n = kLinks + sizeof(EntryPtr) + sizeof(std::string) + heapBytes(id) + sizeof(publishEntry);
  for (const auto& [v, t] : e.versions) n += kLinks + sizeof(std::pair<const std::string, TimePoint>) + heapBytes(v);
  n += e.pages.capacity() * sizeof(RegistrationPage);
  for (const auto& p : e.pages) n += heapBytes(p.url) + heapBytes(p.lower) + heapBytes(p.upper);
  for (const auto& u : e.read) n += kLinks + sizeof(std::string) + heapBytes(u);
  for (const auto& [u, t] : e.pageFailed) n += kLinks + sizeof(std::pair<const std::string, TimePoint>) + heapBytes(u);
  return n;
}

// The leaf times of one list of leaves, added to versions.
Status leafTimes(const json::List& leaves, std::map<std::string, TimePoint>& versions) {
  for (const auto& l : leaves) {
    if (!l.is_object()) return fail(errorf("registration leaf is {}, expected object", json::KindName(l.kind())));
    auto entry = l.as_object().Get("catalogEntry");
    if (!entry || entry->is_null()) continue;
    if (!entry->is_object()) {
      return fail(errorf("registration catalogEntry is {}, expected object", json::KindName(entry->kind())));
    }
    auto version = entry->as_object().Get("version");
    auto published = entry->as_object().Get("published");
    if (!version || !version->is_string() || version->as_string().empty()) continue;
    if (!published || !published->is_string()) continue;
    auto t = ecosystem::ParseTime(published->as_string());
    if (!t || *t < kMinPublished) continue;
    versions[normalizeVersion(version->as_string())] = *t;
  }
  return ok();
}

// The "items" of a document: a list, or nothing when absent or null.
Result<std::optional<json::List>> itemsOf(const json::Object& o) {
  auto items = o.Get("items");
  if (!items || items->is_null()) return std::optional<json::List>();
  if (!items->is_list()) return fail(errorf("registration items is {}, expected list", json::KindName(items->kind())));
  return std::optional<json::List>(items->as_list());
}

std::string stringMember(const json::Object& o, std::string_view key) {
  auto v = o.Get(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

class breaker {
 public:
  breaker(int threshold, std::chrono::seconds cooldown) : threshold_(threshold), cooldown_(cooldown) {}
  // Whether a request may go out at now; while open, one request per
  // cooldown is let through to try the service again.
  bool allow(TimePoint now) {
    std::lock_guard lock(mu_);
    if (fails_ < threshold_) return true;
    if (now - openedAt_ < cooldown_) return false;
    openedAt_ = now;  // this probe decides; the others keep waiting
    return true;
  }
  void record(bool success, TimePoint now) {
    std::lock_guard lock(mu_);
    if (success) {
      fails_ = 0;
      return;
    }
    if (++fails_ == threshold_) openedAt_ = now;
  }

 private:
  std::mutex mu_;
  int threshold_;
  std::chrono::seconds cooldown_;
  int fails_ = 0;
  TimePoint openedAt_{};
};

class registrationResolver : public PublishTimeResolver {
 public:
  registrationResolver(std::string base, log::Logger logger, ResolverOptions options)
      : baseURL_(std::move(base)),
        logger_(std::move(logger)),
        o_(std::move(options)),
        breaker_(o_.limits.breakerThreshold, o_.limits.retry) {
    if (!o_.now) o_.now = [] { return std::chrono::system_clock::now(); };
    client_.transport = o_.transport;
    client_.check_redirect = upstreamhttp::KeepCredentialsOnOrigin;
  }

  void Prefetch(std::string_view rawID, const std::vector<std::string>& versions) override {
    const std::string id = to_lower(rawID);
    // "." and ".." name no package; as a path segment they would move the
    // look-up off the registration base.
    if (id.empty() || id == "." || id == ".." || !needsFetch(id, versions)) return;
    // The fetch runs on this request's thread; other requests for the same
    // index or page wait for it and share its result.
    EntryPtr entry = indexGroup_.run("index " + id, [&] { return index(id); });
    if (!entry) return;
    for (const auto& page : pagesFor(entry, versions)) {
      const std::string key = fmt::format("page {} {}", static_cast<const void*>(entry.get()), page.url);
      pageGroup_.run(key, [&] {
        fetchPage(id, entry, page.url);
        return true;
      });
    }
  }

  std::optional<TimePoint> PublishTime(std::string_view id, std::string_view version) override {
    std::lock_guard lock(mu_);
    auto it = cache_.find(to_lower(id));
    if (it == cache_.end()) return std::nullopt;
    auto v = it->second->versions.find(normalizeVersion(version));
    if (v == it->second->versions.end()) return std::nullopt;
    return v->second;
  }

 private:
  bool young(const publishEntry& e, TimePoint now) const {
    return now - e.fetchedAt < (e.failed ? std::chrono::seconds(o_.limits.retry) : o_.limits.fresh);
  }

  bool needsFetch(const std::string& id, const std::vector<std::string>& versions) {
    EntryPtr entry;
    {
      std::lock_guard lock(mu_);
      auto it = cache_.find(id);
      if (it == cache_.end()) return true;
      entry = it->second;
      if (!young(*entry, o_.now())) return true;
    }
    return !pagesFor(entry, versions).empty();
  }

  std::vector<RegistrationPage> pagesFor(const EntryPtr& entry, const std::vector<std::string>& versions) {
    std::vector<std::string> undated;
    std::vector<RegistrationPage> candidates;
    {
      std::lock_guard lock(mu_);
      if (entry->failed) return {};
      for (const auto& v : versions) {
        if (!entry->versions.count(normalizeVersion(v))) undated.push_back(v);
      }
      const TimePoint now = o_.now();
      for (auto it = entry->pages.rbegin(); it != entry->pages.rend(); ++it) {
        if (!entry->pageDone(it->url, o_.limits.retry, now)) candidates.push_back(*it);
      }
    }
    std::vector<RegistrationPage> chosen;
    if (undated.empty()) return chosen;
    for (auto& page : candidates) {
      if (chosen.size() >= o_.limits.maxPages) break;
      for (const auto& v : undated) {
        if (vers::compare_nuget(page.lower, v) <= 0 && vers::compare_nuget(v, page.upper) <= 0) {
          chosen.push_back(std::move(page));
          break;
        }
      }
    }
    return chosen;
  }

  EntryPtr index(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      auto it = cache_.find(id);
      if (it != cache_.end() && young(*it->second, o_.now())) {
        // A failure less than the retry period ago is not repeated.
        return it->second->failed ? nullptr : it->second;
      }
    }
    auto entry = std::make_shared<publishEntry>();
    Status st = [&]() -> Status {
      HB_ASSIGN_OR_RETURN(std::string body, get(baseURL_ + "/" + http::escape_path_segment(id) + "/index.json"));
      HB_ASSIGN_OR_RETURN(RegistrationRead read, readRegistrationIndex(std::move(body)));
      entry->versions = std::move(read.versions);
      // Pages are read only from the registration base's own origin: the
      // index is outside input and must not send the firewall elsewhere.
      for (auto& page : read.pages) {
        if (upstreamhttp::Origin(page.url) == origin()) entry->pages.push_back(std::move(page));
      }
      return ok();
    }();
    // A partly read index is no better than none.
    if (!st) *entry = publishEntry{};
    entry->fetchedAt = o_.now();
    entry->failed = !st;
    store(id, entry);
    if (!st) {
      logger_.warn("no publish times from nuget.registration_url for a NuGet package, so its undated versions are "
                   "withheld while a quarantine window applies",
                   {{"name", id}, {"err", st.error()}});
      return nullptr;
    }
    return entry;
  }

  void fetchPage(const std::string& id, const EntryPtr& entry, const std::string& url) {
    {
      std::lock_guard lock(mu_);
      if (entry->pageDone(url, o_.limits.retry, o_.now())) return;
    }
    std::map<std::string, TimePoint> times;
    Status st = [&]() -> Status {
      HB_ASSIGN_OR_RETURN(std::string body, get(url));
      HB_ASSIGN_OR_RETURN(RegistrationRead read, readRegistrationPage(std::move(body)));
      times = std::move(read.versions);
      return ok();
    }();
    {
      std::lock_guard lock(mu_);
      if (!st) {
        entry->pageFailed[url] = o_.now();
      } else {
        for (auto& [v, t] : times) entry->versions[v] = t;
        entry->read.insert(url);
      }
      recount(id, entry);
    }
    if (!st) {
      logger_.warn("no publish times from a nuget.registration_url page, so its undated versions are withheld while a "
                   "quarantine window applies",
                   {{"name", id}, {"url", url_for_display(url)}, {"err", st.error()}});
    }
  }

  Result<std::string> get(const std::string& url) {
    if (!breaker_.allow(o_.now())) {
      return fail(Error("registration look-ups paused after repeated failures"));
    }
    bool reached = false;
    auto r = send(url, reached);
    breaker_.record(reached, o_.now());
    return r;
  }

  // reached tells whether the service answered as a working one would: a
  // package it does not know (404) is an answer, a time-out or a 5xx is not.
  Result<std::string> send(const std::string& url, bool& reached) {
    HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.headers = {{"Accept", "application/json"}, {"Accept-Encoding", "gzip"}};
    req.timeout = o_.limits.timeout;
    req.connect_timeout = o_.limits.timeout;
    req.max_response_bytes = o_.limits.maxBody;
    HB_ASSIGN_OR_RETURN(HttpResponse resp, upstreamhttp::Do(client_, std::move(req)));
    reached = resp.status < 500 && resp.status != 429;
    if (resp.status != 200) return fail(errorf("registration returned {}", resp.status));
    std::string body = std::move(resp.body);
    if (auto enc = resp.header("Content-Encoding"); enc && to_lower(*enc) == "gzip") {
      HB_ASSIGN_OR_RETURN(body, compresscodec::DecompressAll(compresscodec::Gzip(), body, o_.limits.maxBody));
    }
    return body;
  }

  void store(const std::string& id, EntryPtr entry) {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(id); it != cache_.end()) {
      bytes_ -= it->second->bytes;
      cache_.erase(it);
    }
    entry->bytes = 0;
    auto it = cache_.emplace(id, std::move(entry)).first;
    recount(id, it->second);
  }

  // Counts entry again after it changed and keeps the cache within its
  // bounds: the entry itself goes when it alone is over the byte bound,
  // else the oldest others go. An entry no longer in the cache (evicted
  // while its pages were read) counts for nothing. Called under mu_.
  void recount(const std::string& id, const EntryPtr& entry) {
    auto self = cache_.find(id);
    if (self == cache_.end() || self->second != entry) return;
    const size_t bytes = entryBytes(id, *entry);
    bytes_ = bytes_ - entry->bytes + bytes;
    entry->bytes = bytes;
    if (bytes > o_.limits.maxBytes) {
      bytes_ -= bytes;
      cache_.erase(self);
      return;
    }
    while (cache_.size() > o_.limits.maxIDs || bytes_ > o_.limits.maxBytes) {
      auto oldest = cache_.end();
      for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it != self && (oldest == cache_.end() || it->second->fetchedAt < oldest->second->fetchedAt)) oldest = it;
      }
      if (oldest == cache_.end()) break;
      bytes_ -= oldest->second->bytes;
      cache_.erase(oldest);
    }
  }

  // The base's origin, worked out on the first look-up, which fetches
  // anyway: reading a URL loads libcurl, which an idle firewall never needs.
  const std::string& origin() {
    std::call_once(originOnce_, [this] { origin_ = upstreamhttp::Origin(baseURL_); });
    return origin_;
  }

  const std::string baseURL_;
  std::once_flag originOnce_;
  std::string origin_;
  log::Logger logger_;
  ResolverOptions o_;
  upstreamhttp::Client client_;
  breaker breaker_;
  SingleFlight<std::string, EntryPtr> indexGroup_;
  SingleFlight<std::string, bool> pageGroup_;
  std::mutex mu_;
  std::map<std::string, EntryPtr> cache_;
  size_t bytes_ = 0;  // the cached entries' bytes together
};

}  // namespace

Result<RegistrationRead> readRegistrationIndex(std::string body) {
  HB_ASSIGN_OR_RETURN(json::Object doc, json::Stdjson().DecodeOwned(std::move(body)));
  RegistrationRead out;
  HB_ASSIGN_OR_RETURN(std::optional<json::List> pages, itemsOf(doc));
  if (!pages) return out;
  for (const auto& p : *pages) {
    if (!p.is_object()) return fail(errorf("registration page is {}, expected object", json::KindName(p.kind())));
    HB_ASSIGN_OR_RETURN(std::optional<json::List> leaves, itemsOf(p.as_object()));
    if (leaves) {
      if (auto s = leafTimes(*leaves, out.versions); !s) return fail(s.error());
      continue;
    }
    out.pages.push_back({stringMember(p.as_object(), "@id"), stringMember(p.as_object(), "lower"),
                         stringMember(p.as_object(), "upper")});
  }
  return out;
}

Result<RegistrationRead> readRegistrationPage(std::string body) {
  HB_ASSIGN_OR_RETURN(json::Object doc, json::Stdjson().DecodeOwned(std::move(body)));
  RegistrationRead out;
  HB_ASSIGN_OR_RETURN(std::optional<json::List> leaves, itemsOf(doc));
  if (leaves) {
    if (auto s = leafTimes(*leaves, out.versions); !s) return fail(s.error());
  }
  return out;
}

std::string normalizeVersion(std::string_view version) {
  std::string v = to_lower(trim(version));
  if (size_t plus = v.find('+'); plus != std::string::npos) v.resize(plus);
  std::string_view release = v;
  std::string_view pre;
  const size_t dash = v.find('-');
  if (dash != std::string::npos) {
    release = std::string_view(v).substr(0, dash);
    pre = std::string_view(v).substr(dash + 1);
  }
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t dot = release.find('.', start);
    std::string_view part = release.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || p != part.data() + part.size()) return v;
    parts.push_back(std::to_string(n));
    if (parts.size() > 4) return v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  while (parts.size() < 3) parts.push_back("0");
  if (parts.size() == 4 && parts[3] == "0") parts.pop_back();
  std::string out = join(parts, ".");
  if (dash != std::string::npos) out += "-" + std::string(pre);
  return out;
}

std::shared_ptr<PublishTimeResolver> NewPublishTimeResolver(std::string_view baseURL, const log::Logger* logger,
                                                            ResolverOptions options) {
  log::Logger lg = logger ? *logger : log::Logger(std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError));
  if (baseURL.empty()) {
    lg.info(
        "nuget.registration_url is empty, so NuGet versions without a published date are withheld while a quarantine "
        "window applies");
    return nullptr;
  }
  auto u = http::parse_url(baseURL);
  if (!u || u->host.empty()) {
    lg.warn("nuget.registration_url is not a URL, so NuGet versions without a published date are withheld while a "
            "quarantine window applies",
            {{"url", url_for_display(baseURL)}});
    return nullptr;
  }
  std::string base(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::make_shared<registrationResolver>(std::move(base), std::move(lg), std::move(options));
}

}  // namespace harbell::sentrel::nuget

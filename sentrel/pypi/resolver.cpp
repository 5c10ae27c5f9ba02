/*
 * Finds out when a PyPI version was published and gives that date to the firewall's quarantine
 * check. PyPITransformer derives a name, version and registry address, and datedInWindow consults
 * the resolver only where a window applies. In the resolver, Prefetch downloads and stores a
 * project's times while PublishTime merely reads what is stored, so a caller that wants current
 * data calls them in that order. A failed download is not reported by Prefetch; it shows as a
 * missing time, which datedInWindow turns into a refusal.
 */
#include "sentrel/pypi/resolver.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>


#include "sentrel/firewall/logs/identity.h"
#include "sentrel/firewall/repos/artifactory.h"
#include "sentrel/jsoncodec/jsoncodec.h"
#include "sentrel/pypi/evaluate.h"
#include "sentrel/pypi/names.h"
#include "sentrel/ecosystem/family.h"
#include "sentrel/vers/version_order.h"
#include "base/format.h"
#include "base/redact.h"
#include "base/single_flight.h"

namespace harbell::sentrel::pypi {
namespace {

using Clock = std::chrono::system_clock;
using Versions = std::map<std::string, Clock::time_point>;

// A date and time without zone, read as UTC: 2024-01-02T03:04:05 with up
// to nine fraction digits.
std::optional<Clock::time_point> parseNaiveTime(std::string_view s) {
  // 2024-01-02T03:04:05 is 19 characters, and a dot with nine digits makes 29. Anything outside
  // that range is rejected before the "Z" is appended.
  if (s.size() < 19 || s.size() > 29) return std::nullopt;
  auto t = ecosystem::ParseTime(std::string(s) + "Z");
  if (!t) return std::nullopt;
  if (s.size() > 19 && s.size() - 20 > 9) return std::nullopt;
  return *t;
}

// One project's times as of one fetch. bytes keeps the size computed when the entry was stored, so
// removing the entry subtracts exactly what was added to the total.
struct publishEntry {
  Versions versions;
  Clock::time_point fetchedAt;
  size_t bytes = 0;

  std::optional<Clock::time_point> publishTime(std::string_view version) const {
    // The exact spelling is a cheap tree search. Only when it misses are all versions compared
    // under PEP 440, which lets "1.0" find an entry stored as "1.0.0".
    if (auto it = versions.find(std::string(version)); it != versions.end()) return it->second;
    for (const auto& [v, t] : versions) {
      if (vers::compare_pep440(v, version) == 0) return t;
    }
    return std::nullopt;
  }
};

// About what an entry holds in memory: its key, each tree node (three
// pointers and a colour beside the pair) and each version's heap buffer.
size_t entryBytes(const std::string& key, const Versions& versions) {
  constexpr size_t kNode = 4 * sizeof(void*) + sizeof(Versions::value_type);
  size_t n = kNode + sizeof(publishEntry) + 2 * key.size() + versions.size() * kNode;
  for (const auto& [v, t] : versions) {
    // A capacity above that of an empty string means the text has outgrown the string object and
    // lives in its own heap buffer; the 1 is for the terminating null.
    if (v.capacity() > std::string().capacity()) n += v.capacity() + 1;
  }
  return n;
}

// One place to ask, in the form that lookups builds and run works through. client points at a
// member of the resolver, so a lookup must not outlive it. key names the entry in both cache_ and
// failed_.
struct lookup {
  std::string source;  // "registry" or "fallback"
  std::string url;
  http::Headers header;
  const upstreamhttp::Client* client;
  std::string key;
};

// Keeps times and failures in memory behind one mutex, which is released while a download runs.
// The helpers that touch the maps take mu_ themselves, and std::mutex is not recursive, so none of
// them may be called with the lock held.
class resolver : public PublishTimeResolver {
 public:
  resolver(std::string fallback, log::Logger logger, std::shared_ptr<const firewall::Metrics> metrics,
           ResolverOptions o)
      : fallback_(std::move(fallback)), logger_(std::move(logger)), metrics_(std::move(metrics)), o_(std::move(o)) {
    // Makes "/pypi/" and "/pypi" give the same project URL, which also matters where lookups
    // compares that URL with the registry's.
    if (!fallback_.empty() && fallback_.back() == '/') fallback_.pop_back();
    if (!o_.now) o_.now = [] { return Clock::now(); };
    registryClient_.transport = o_.transport;
    // Only this client sends the caller's headers, so only it needs a rule for what a redirect may
    // carry along.
    registryClient_.check_redirect = upstreamhttp::KeepCredentialsOnOrigin;
    fallbackClient_.transport = o_.transport;
  }

  void Prefetch(std::string_view name, const Registry& registry) override {
    auto ls = lookups(name, registry);
    if (ls.empty()) return;
    {
      std::lock_guard l(mu_);
      // Only the first place's entry ends the call here. When the registry failed and a fallback
      // entry is serving, run makes the decision instead.
      auto it = cache_.find(ls[0].key);
      if (it != cache_.end() && o_.now() - it->second.fetchedAt < o_.limits.fresh) return;
    }
    // Calls are grouped by the first place's key. The returned 0 carries nothing: each caller
    // picks up the outcome from cache_ through PublishTime.
    group_.run(ls[0].key, [&] {
      run(name, registry, ls);
      return 0;
    });
  }

  std::optional<Clock::time_point> PublishTime(std::string_view name, std::string_view version,
                                               const Registry& registry) override {
    auto ls = lookups(name, registry);
    std::lock_guard l(mu_);
    for (const auto& lk : ls) {
      // The first entry held decides, whatever its age. If the registry's entry lacks the version,
      // the answer is empty and the fallback's entry is not consulted.
      if (auto it = cache_.find(lk.key); it != cache_.end()) return it->second.publishTime(version);
    }
    return std::nullopt;
  }

 private:
  std::string fallbackURL(std::string_view name) const {
    if (fallback_.empty()) return {};
    return fallback_ + "/" + http::escape_path_segment(jsonName(name)) + "/json";
  }

  std::vector<lookup> lookups(std::string_view name, const Registry& registry) const {
    std::vector<lookup> out;
    if (!registry.URL.empty()) {
      // The key depends on the credentials as well as the URL, so what one client was shown is not
      // handed to a client with other credentials.
      out.push_back({"registry", registry.URL, registry.Header, &registryClient_,
                     ecosystem::CredentialKeyedURL(registry.URL, registry.Header)});
    }
    std::string fb = fallbackURL(name);
    // The fallback's key is its bare URL, since it is asked without headers and its answer is the
    // same entry for all clients. It is left out when it would repeat the registry's address.
    if (!fb.empty() && fb != registry.URL) out.push_back({"fallback", fb, {}, &fallbackClient_, fb});
    return out;
  }

  bool failedRecently(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = failed_.find(key);
    // At exactly failureMemory the failure no longer counts, which matches the >= that markFailed
    // uses to drop old ones.
    return it != failed_.end() && o_.now() - it->second < o_.limits.failureMemory;
  }

  bool fresh(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = cache_.find(key);
    return it != cache_.end() && o_.now() - it->second.fetchedAt < o_.limits.fresh;
  }

  bool held(const std::string& key) {
    std::lock_guard l(mu_);
    return cache_.count(key) > 0;
  }

  // Tries the places in order and stops at the first that yields times. A place that failed
  // recently is passed over silently, so the warnings appear only in a run that really asked and
  // failed, not for each page in between.
  void run(std::string_view name, const Registry& registry, const std::vector<lookup>& ls) {
    std::optional<Error> lastErr;
    for (const auto& lk : ls) {
      // Even a stale registry entry is preferred to the fallback, because PublishTime would read
      // the registry's entry first anyway.
      if (lk.source == "fallback" && !registry.URL.empty() && held(ls[0].key)) {
        if (lastErr) {
          logger_.warn(
              "kept a PyPI package's last publish times from its registry, which could not be refreshed, so newer "
              "releases are withheld while a quarantine window applies",
              {{"name", name}, {"err", *lastErr}});
        }
        return;
      }
      if (failedRecently(lk.key)) continue;
      // Freshness is checked here for the fallback alone; Prefetch has already checked the first
      // place.
      if (lk.source == "fallback" && fresh(lk.key)) return;
      auto versions = fetch(lk);
      // An answer without a single usable time becomes an error, so it cannot replace a filled
      // entry, and the next place is tried.
      if (versions && versions->empty()) versions = fail(Error("publish-time API returned no usable publish times"));
      if (versions) {
        recordOutcome(lk.source, "ok");
        store(lk.key, std::move(*versions));
        return;
      }
      recordOutcome(lk.source, "error");
      markFailed(lk.key);
      logger_.debug("pypi publish-time lookup failed", {{"name", name},
                                                        {"source", lk.source},
                                                        {"url", redact_url(lk.url)},
                                                        {"err", versions.error()}});
      lastErr = versions.error();
    }
    if (lastErr) {
      logger_.warn("no publish times for a PyPI package, so its versions are withheld while a quarantine window applies",
                   {{"name", name}, {"err", *lastErr}});
    }
  }

  Result<Versions> fetch(const lookup& lk) const {
    HttpRequest req;
    req.method = "GET";
    req.url = lk.url;
    for (const auto& f : lk.header.fields()) req.headers.push_back({f.name, f.value});
    // The caller's own Accept, in whatever letter case, is removed first. Otherwise the request
    // would carry two, and the registry might choose a format other than JSON.
    req.headers.erase(std::remove_if(req.headers.begin(), req.headers.end(),
                                     [](const HttpHeader& h) { return http::iequals(h.name, "Accept"); }),
                      req.headers.end());
    req.headers.push_back({"Accept", "application/json"});
    req.timeout = o_.limits.timeout;
    req.connect_timeout = o_.limits.timeout;
    req.max_response_bytes = o_.limits.maxBody;
    HB_ASSIGN_OR_RETURN(HttpResponse resp, upstreamhttp::Do(*lk.client, std::move(req)));
    if (resp.status != 200) return fail(errorf("publish-time API returned {}", resp.status));
    return parseReleases(std::move(resp.body));
  }

  void store(const std::string& key, Versions versions) {
    // Measured before the lock is taken and before the map is moved into the entry.
    const size_t bytes = entryBytes(key, versions);
    std::lock_guard l(mu_);
    // The old entry goes first, so that its bytes and its slot are free again and a refresh does
    // not push out another project needlessly.
    if (auto it = cache_.find(key); it != cache_.end()) {
      bytes_ -= it->second.bytes;
      cache_.erase(it);
    }
    // Times too large for the whole budget are dropped here; going on would empty the cache
    // without making enough room.
    if (bytes > o_.limits.maxBytes) return;
    // Evicts until the newcomer fits both limits. With maxEntries 3 and three entries held, one
    // goes and the count returns to three. Each round scans the whole map for the earliest fetch.
    while (!cache_.empty() && (cache_.size() >= o_.limits.maxEntries || bytes_ + bytes > o_.limits.maxBytes)) {
      auto oldest = cache_.begin();
      for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->second.fetchedAt < oldest->second.fetchedAt) oldest = it;
      }
      bytes_ -= oldest->second.bytes;
      cache_.erase(oldest);
    }
    cache_[key] = publishEntry{std::move(versions), o_.now(), bytes};
    bytes_ += bytes;
  }

  void markFailed(const std::string& key) {
    std::lock_guard l(mu_);
    auto now = o_.now();
    // Room is needed only for a new key. Expired failures go first; if none had expired, the first
    // in key order goes, which costs at most an earlier retry of that place.
    if (!failed_.count(key) && failed_.size() >= o_.limits.maxFailures) {
      for (auto it = failed_.begin(); it != failed_.end();) {
        it = now - it->second >= o_.limits.failureMemory ? failed_.erase(it) : std::next(it);
      }
      if (failed_.size() >= o_.limits.maxFailures) failed_.erase(failed_.begin());
    }
    failed_[key] = now;
  }

  void recordOutcome(const std::string& source, std::string_view outcome) {
    if (metrics_ && metrics_->PyPIPublishTimeRequestsTotal) {
      metrics_->PyPIPublishTimeRequestsTotal->add(1, {{"source", source}, {"outcome", outcome}});
    }
  }

  std::string fallback_;
  log::Logger logger_;
  std::shared_ptr<const firewall::Metrics> metrics_;
  ResolverOptions o_;
  upstreamhttp::Client registryClient_;
  upstreamhttp::Client fallbackClient_;
  SingleFlight<std::string, int> group_;
  std::mutex mu_;
  std::map<std::string, publishEntry> cache_;
  // Changes together with cache_ under mu_; an insert or erase that skips it would make store
  // evict too much or too little.
  size_t bytes_ = 0;  // the entries' bytes together
  std::map<std::string, Clock::time_point> failed_;
};

}  // namespace


Result<Versions> parseReleases(std::string body) {
  auto doc = jsoncodec::Stdjson().DecodeOwned(std::move(body));
  if (!doc) return fail(doc.error());
  Versions out;
  auto releases = doc->Get("releases");
  // A missing or oddly typed "releases" gives an empty map rather than an error; run then treats
  // the empty map as a failure.
  if (!releases || !releases->is_object()) return out;
  releases->as_object().All([&](std::string_view version, const jsoncodec::Value& files) {
    if (!files.is_list()) return true;
    std::optional<Clock::time_point> earliest;
    for (const auto& f : files.as_list()) {
      if (!f.is_object()) continue;
      std::optional<Clock::time_point> t;
      if (auto iso = f.as_object().Get("upload_time_iso_8601"); iso && iso->is_string()) {
        t = ecosystem::ParseTime(iso->as_string());
      }
      // Reached when the ISO field is absent, not a string or not parsable, so one bad field does
      // not lose a file whose other field is good.
      if (!t) {
        if (auto plain = f.as_object().Get("upload_time"); plain && plain->is_string()) t = parseNaiveTime(plain->as_string());
      }
      // The earliest file dates the release, so a wheel added later does not make an old version
      // look new.
      if (t && (!earliest || *t < *earliest)) earliest = t;
    }
    // A release with no dated file is left out, which makes it undated to PublishTime.
    if (earliest) out[std::string(version)] = *earliest;
    return true;
  });
  return out;
}

namespace {

// The check of a file of name==version, whoever names it: asked only where a
// window applies (the look-up costs the registry a request, and a version
// without a window is served whatever its age), and inside one a file that
// cannot be dated is refused: it may be of the very version the window
// holds back. registry is built only once a window applies.
Result<firewall::PublishTimeAnswer> datedInWindow(const PublishTimeResolverPtr& resolver, const std::string& name,
                                                  const std::string& version,
                                                  const std::function<Registry()>& registryOf,
                                                  firewall::FirewallRequestContext& ctx, firewall::DateLookup lookup,
                                                  model::RulePtr* ruleOut = nullptr) {
  firewall::FirewallRequestContext probe = ctx;
  probe.Evaluation = ctx.Evaluation.Fork();
  model::RulePtr rule = pypiEvaluatePackage(probe, name, version);
  // Set before any return, so the caller has the rule that belongs to this name and version even
  // when the answer is empty.
  if (ruleOut) *ruleOut = rule;
  if (model::QuarantineWindow(rule.get(), ecosystem::DefaultQuarantineDays(ctx)) <= 0) {
    return firewall::PublishTimeAnswer{};
  }
  std::optional<Clock::time_point> published;
  if (resolver) {
    Registry registry = registryOf();
    if (lookup == firewall::DateLookup::kFetch) resolver->Prefetch(name, registry);
    published = resolver->PublishTime(name, version, registry);
    // Kept apart from the refusal below: here nothing was asked, so a caller can still try again
    // with kFetch.
    if (!published && lookup == firewall::DateLookup::kHeld) return fail(Error(firewall::ErrPublishTimeNotHeld));
  }
  if (!published) {
    return fail(errorf("pypi: no publish time for {}=={} inside a quarantine window", name, version));
  }
  return firewall::PublishTimeAnswer{*published, true};
}

}  // namespace

Result<firewall::PublishTimeAnswer> PyPITransformer::PublishTime(const http::Request& request,
                                                                 firewall::FirewallRequestContext& ctx) const {
  auto ref = ExtractArtifactInfo(request);
  if (!ref || ref->Version.empty()) return firewall::PublishTimeAnswer{};
  auto dated = [&](const firewall::PackageRef& reading, model::RulePtr* rule) {
    auto registryOf = [&] {
      Registry registry{registryJSONURL(ctx, reading.Name), {}};
      if (auto creds = firewall::UpstreamCredentials(&request.headers)) registry.Header = std::move(*creds);
      return registry;
    };
    return datedInWindow(resolver_, reading.Name, reading.Version, registryOf, ctx, firewall::DateLookup::kFetch,
                         rule);
  };
  // Taken once, so all readings of the file are judged against the same moment.
  const Clock::time_point now = Clock::now();
  const int64_t defaultDays = ecosystem::DefaultQuarantineDays(ctx);
  model::RulePtr rule;
  auto first = dated(*ref, &rule);
  // A refusal or a version still in its window settles the request, and the other readings are not
  // looked up.
  if (!first || (first->Known && model::IsQuarantined(rule.get(), first->Time, defaultDays, now))) return first;
  // A legacy name that splits in more than one place may be any of its
  // readings: one its window holds back, or cannot date inside it, refuses
  // the file as the first would.
  for (firewall::PackageRef& other : OtherArtifactReadings(request)) {
    auto answer = dated(other, &rule);
    if (!answer) return answer;
    if (answer->Known && model::IsQuarantined(rule.get(), answer->Time, defaultDays, now)) {
      // Tells the caller which reading held the file back, since it is not the one taken from the
      // request first.
      answer->Reading = std::move(other);
      return answer;
    }
  }
  return first;
}

Result<firewall::PublishTimeAnswer> PyPITransformer::PublishTimeOf(const firewall::VersionDownload& download,
                                                                   firewall::FirewallRequestContext& ctx,
                                                                   firewall::DateLookup lookup) const {
  const std::string name = pypiNormalizeName(download.Package.Name);
  if (name.empty() || download.Package.Version.empty()) return firewall::PublishTimeAnswer{};
  auto registryOf = [&] {
    // The JSON API the project's page would be dated from through the same
    // remote: the page's path below the remote, with a repository
    // manager's prefix found in it as the page's own fetch finds it.
    firewall::FirewallRequestContext page = ctx;
    http::Request r;
    // For remote path "/artifactory/api/pypi/pypi-remote" and project "demo" this is
    // "/artifactory/api/pypi/pypi-remote/simple/demo/". The prefix is stripped against the copy in
    // page, so ctx keeps its own values.
    r.path = download.RemotePath + "/simple/" + http::escape_path_segment(name) + "/";
    r.target = r.path;
    firewall::stripRepoManagerPrefix(r, page);
    // The headers stay empty, as no client request is at hand to take credentials from.
    return Registry{registryJSONURL(page, name), {}};
  };
  return datedInWindow(resolver_, name, download.Package.Version, registryOf, ctx, lookup);
}

PublishTimeResolverPtr NewPublishTimeResolver(std::string fallback, const log::Logger* logger,
                                              std::shared_ptr<const firewall::Metrics> metrics,
                                              ResolverOptions options) {
  log::Logger l = logger ? *logger : log::Logger(std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError));
  if (fallback.empty()) {
    l.info("pypi.api_url is empty, so PyPI publish times come only from each registry's own JSON API");
  }
  return std::make_shared<resolver>(std::move(fallback), std::move(l), std::move(metrics), std::move(options));
}

}  // namespace harbell::sentrel::pypi

/*
 * Finds the publish times of Maven versions and keeps them in a bounded cache. Prefetch picks the
 * newest releases not yet known and lets callers with the same need share one look-up. That
 * look-up asks the search service first, then sends HEAD requests for .pom files to the upstream,
 * and marks what neither found as unknown for a while. PublishTime only reads the cache, so
 * Prefetch has to run before it. Cache, breaker and in-flight table are shared between threads,
 * each under its own mutex.
 */
#include "sentrel/maven/solr/solr.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "sentrel/vers/version_order.h"
#include "base/http/message.h"
#include "base/telemetry/telemetry.h"

namespace harbell::sentrel::maven::solr {

// fetchFromSolr tells these kinds apart: a missing slot leaves the breaker alone, while throttling
// counts as a failure and has its own metric outcome.
const ErrorKind errNoSlot{"solr: no free slot in time"};
const ErrorKind errThrottled{"solr: throttled"};

namespace {

constexpr std::string_view kSnapshotSuffix = "-SNAPSHOT";
constexpr std::string_view kMetadataSuffix = "/maven-metadata.xml";
// Caps the releases one Prefetch considers, and with them the threads a look-up starts in each
// phase.
constexpr size_t kMaxTargets = 10;
constexpr int kHeadParallel = 10;
// How long a version found nowhere is left alone before the same upstream is asked about it again.
constexpr auto kMissTTL = std::chrono::minutes(2);
// A search answer for one version is a few documents; anything much larger
// is not one.
constexpr size_t kMaxSearchResponse = size_t{1} << 20;

bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// "com.acme" and "lib" give "com.acme:lib", the cache key. It names no upstream, so a time found
// through one serves all.
std::string gaKey(std::string_view g, std::string_view a) {
  std::string k(g);
  k += ':';
  k += a;
  return k;
}

// application/x-www-form-urlencoded, as query values are written.
std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values and the shift
  // below indexes kHex. A colon, 0x3A, becomes %3A.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A version text that would change the path of the HEAD request it goes into
// (another folder, a query, a fragment) instead of naming one file.
bool unsafePathVersion(std::string_view v) {
  // The search for ".." is a plain substring test, so a version such as 1..2 is refused too.
  return v.find('/') != v.npos || v.find('?') != v.npos || v.find('#') != v.npos || v.find("..") != v.npos;
}

// The result is at least 1 ms, even when the deadline has passed, so a request never gets a zero
// or negative time-out. With a cap of 500 ms, 800 ms left gives 500 and a deadline 20 ms ago gives
// 1.
Duration timeLeft(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now,
                  std::chrono::milliseconds cap) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  if (left > cap) left = cap;
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  return left;
}

// A copy of the client whose redirects keep to the deadline: each further
// step gets only the time left, and none starts once it has passed (every
// step would otherwise get the first request's whole time-out).
upstreamhttp::Client untilDeadline(const upstreamhttp::Client& base, std::chrono::steady_clock::time_point deadline,
                                   std::function<std::chrono::steady_clock::time_point()> now,
                                   std::chrono::milliseconds cap) {
  // Works on a copy because the base client is shared by several request threads and must not
  // change under them.
  upstreamhttp::Client c = base;
  c.check_redirect = [rule = base.check_redirect, deadline, now = std::move(now), cap](
                         HttpRequest& next, const std::vector<HttpRequest>& via) -> Status {
    // The base client's own rule speaks first and its refusal stands. Only a client without one
    // falls back to the limit of ten earlier requests.
    if (rule) {
      HB_TRY(rule(next, via));
    } else if (via.size() >= 10) {
      return fail(Error("stopped after 10 redirects"));
    }
    const auto at = now();
    if (at >= deadline) return fail(Error("look-up time over"));
    // The redirected request is changed in place, so this hop runs with the time that is left at
    // this moment.
    next.timeout = timeLeft(deadline, at, cap);
    next.connect_timeout = next.timeout;
    return ok();
  };
  return c;
}

int monthIndex(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i;
  }
  // Callers pass this straight to civil, which refuses a negative month.
  return -1;
}

bool isDayName(std::string_view d, bool longForm) {
  static constexpr std::string_view kShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kLong[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};
  for (int i = 0; i < 7; ++i) {
    if (d == (longForm ? kLong[i] : kShort[i])) return true;
  }
  return false;
}

// Needs exactly n ASCII digits, so signs, spaces and short fields fail. The callers ask for at
// most four digits, which keeps the sum far from overflow. On failure out may hold a partial
// value.
bool digits(std::string_view s, size_t n, int& out) {
  if (s.size() != n) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// The length is tested first because the fixed positions after it rely on eight characters. A leap
// second, :60, is refused.
bool clock(std::string_view s, int& h, int& m, int& sec) {
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && digits(s.substr(0, 2), 2, h) && digits(s.substr(3, 2), 2, m) &&
         digits(s.substr(6, 2), 2, sec) && h < 24 && m < 60 && sec < 60;
}

std::optional<TimePoint> civil(int year, int month0, int day, int h, int m, int s) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // timegm would quietly turn 31 April into 1 May, so impossible days must be refused before it is
  // called.
  if (month0 < 0 || day < 1 || day > kDays[month0]) return std::nullopt;
  // The table allows 29 days in February; this settles the year: 2000 and 2024 pass, 1900 and 2023
  // do not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month0 == 1 && day == 29 && !leap) return std::nullopt;
  std::tm tm{};
  // tm counts years from 1900, so 1994 is stored as 94; the month already starts at zero.
  tm.tm_year = year - 1900;
  tm.tm_mon = month0;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // The clock holds about 292 years either side of 1970; a date beyond
  // that is as unreadable as a malformed one.
  const auto t = timegm(&tm);
  constexpr auto kLast = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count();
  constexpr auto kFirst = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::min()).count();
  // from_time_t converts to the clock's finer unit, which would overflow outside these bounds.
  if (t > kLast || t < kFirst) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// Splits on runs of spaces and yields no empty parts. The parts are views into s and last only as
// long as its text does.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Tries the three date layouts of HTTP in turn; a layout that does not fit falls through to the
// next, and empty means none did. Lengths are tested before fixed positions are read. The weekday
// must be a real name but is not compared with the date.
std::optional<TimePoint> parseHTTPDate(std::string_view s) {
  int day = 0, year = 0, h = 0, m = 0, sec = 0;
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && isDayName(s.substr(0, 3), false) && s[7] == ' ' &&
      s[11] == ' ' && s[16] == ' ' && s[25] == ' ' && s.substr(26) == "GMT" && digits(s.substr(5, 2), 2, day) &&
      digits(s.substr(12, 4), 4, year) && clock(s.substr(17, 8), h, m, sec)) {
    if (auto t = civil(year, monthIndex(s.substr(8, 3)), day, h, m, sec)) return t;
  }
  // "Sunday, 06-Nov-94 08:49:37 GMT"
  if (const size_t comma = s.find(", "); comma != s.npos && isDayName(s.substr(0, comma), true)) {
    const std::string_view rest = s.substr(comma + 2);
    if (rest.size() == 22 && rest[2] == '-' && rest[6] == '-' && rest[9] == ' ' && rest[18] == ' ' &&
        digits(rest.substr(0, 2), 2, day) && digits(rest.substr(7, 2), 2, year) && clock(rest.substr(10, 8), h, m, sec) &&
        rest.substr(19) == "GMT") {
      // Two-digit years from 69 to 99 fall in the 1900s and the others in the 2000s: 94 is 1994
      // and 68 is 2068.
      year += year >= 69 ? 1900 : 2000;
      if (auto t = civil(year, monthIndex(rest.substr(3, 3)), day, h, m, sec)) return t;
    }
  }
  // "Sun Nov  6 08:49:37 1994"
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && isDayName(s.substr(0, 3), false)) {
    // The split must give exactly day, time and year, which refuses extra gaps inside the fixed
    // columns.
    auto f = fields(s.substr(8));
    int d = 0;
    const std::string_view dayText = s.substr(8, 2);
    // A day below ten is padded with a space, as in "Nov  6", so only the second column is read
    // then; "06" passes through the two-digit branch.
    const bool dayOK = dayText[0] == ' ' ? digits(dayText.substr(1), 1, d) : digits(dayText, 2, d);
    if (dayOK && s[10] == ' ' && f.size() == 3 && clock(s.substr(11, 8), h, m, sec) && s[19] == ' ' &&
        digits(s.substr(20, 4), 4, year)) {
      if (auto t = civil(year, monthIndex(s.substr(4, 3)), d, h, m, sec)) return t;
    }
  }
  return std::nullopt;
}

bool solrQueryable(std::string_view s) {
  // A leading minus negates a term in Solr's syntax. Inside the text it is harmless, so 1.0-beta
  // can be asked for.
  if (s.empty() || s.front() == '-') return false;
  for (char c : s) {
    // Operators, quotes, wildcards and white space could add terms to the query or widen it. Such
    // text is refused rather than escaped, and its version is left to the HEAD requests.
    if (std::string_view("+&|!(){}[]^\"~*?:\\/ \t\r\n").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// An error means the answer cannot be read; an empty value means it was read but holds no time for
// this version. A missing or null response or docs counts as the second.
Result<std::optional<TimePoint>> decodeSearchResponse(std::string_view body, std::string_view g, std::string_view a,
                                                      std::string_view v) {
  if (body.size() > kMaxSearchResponse) return fail("search response of " + std::to_string(body.size()) + " bytes");
  // With exceptions switched off, malformed text comes back as a discarded value, tested next.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return fail("invalid JSON");
  if (!doc.is_object()) return fail("search response is not an object");
  auto response = doc.find("response");
  if (response == doc.end() || response->is_null()) return std::optional<TimePoint>{};
  if (!response->is_object()) return fail("response is not an object");
  auto docs = response->find("docs");
  if (docs == response->end() || docs->is_null()) return std::optional<TimePoint>{};
  if (!docs->is_array()) return fail("response.docs is not an array");
  // Every document is read before one is chosen: a member of the wrong type
  // anywhere makes the answer unreadable.
  struct solrDoc {
    std::string g, a, v;
    int64_t timestamp = 0;
  };
  std::vector<solrDoc> read;
  for (const auto& d : *docs) {
    if (d.is_null()) {
      // A null document is kept as an empty one. Its timestamp stays 0, so it can never be chosen.
      read.emplace_back();
      continue;
    }
    if (!d.is_object()) return fail("response.docs holds a non-object");
    solrDoc sd;
    for (auto [key, field] : {std::pair<const char*, std::string*>{"g", &sd.g}, {"a", &sd.a}, {"v", &sd.v}}) {
      auto it = d.find(key);
      // A missing or null member leaves the string empty, which is not an error.
      if (it == d.end() || it->is_null()) continue;
      if (!it->is_string()) return fail(std::string("response.docs.") + key + " is not a string");
      *field = it->get<std::string>();
    }
    if (auto it = d.find("timestamp"); it != d.end() && !it->is_null()) {
      if (!it->is_number_integer()) return fail("response.docs.timestamp is not an integer");
      // Milliseconds the clock (nanoseconds in 64 bits) can hold, about
      // 292 years either side of 1970; anything further is no publish time.
      constexpr int64_t kMaxMillis = INT64_MAX / 1000000;
      // Must come before the signed read: a value above INT64_MAX would turn negative there and
      // could slip past the range test.
      if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(kMaxMillis)) {
        return fail("response.docs.timestamp out of range");
      }
      sd.timestamp = it->get<int64_t>();
      if (sd.timestamp > kMaxMillis || sd.timestamp < -kMaxMillis) return fail("response.docs.timestamp out of range");
    }
    read.push_back(std::move(sd));
  }
  for (const auto& d : read) {
    // The coordinates are compared again, so a document for anything else in the answer is passed
    // over. A timestamp of 0 counts as none, and the first match wins.
    if (d.g == g && d.a == a && d.v == v && d.timestamp != 0) {
      return std::optional<TimePoint>{TimePoint{} + std::chrono::milliseconds(d.timestamp)};
    }
  }
  return std::optional<TimePoint>{};
}

// --- cache ---

cache::cacheItem& cache::item(const std::string& key) {
  // Call with mu_ held. Returns the entry for the key, created if needed, and moves it to the
  // front of the usage order. splice relinks the node, so the iterators stored in entries_ stay
  // valid.
  if (auto it = entries_.find(key); it != entries_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    return *it->second;
  }
  order_.push_front(cacheItem{key, {}, {}});
  entries_[key] = order_.begin();
  while (order_.size() > capacity_) {
    // The index entry goes first, because its key is read from the node that pop_back destroys.
    // The back is the entry unused for longest.
    entries_.erase(order_.back().key);
    order_.pop_back();
  }
  return order_.front();
}

std::optional<TimePoint> cache::Lookup(const std::string& key, const std::string& version) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Being asked for keeps an entry from eviction, even when the version turns out to be absent.
  order_.splice(order_.begin(), order_, it->second);
  auto v = it->second->versions.find(version);
  if (v == it->second->versions.end()) return std::nullopt;
  return v->second;
}

// True when no look-up is needed. A found time counts for every remote, a mark only for the remote
// that missed and only until it expires. Unlike Lookup, this does not change the usage order.
bool cache::Known(const std::string& key, const std::string& remote, const std::string& version, Time now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  const cacheItem& ci = *it->second;
  if (ci.versions.count(version)) return true;
  auto r = ci.unknown.find(remote);
  if (r == ci.unknown.end()) return false;
  auto v = r->second.find(version);
  return v != r->second.end() && v->second > now;
}

void cache::Merge(const std::string& key, const std::map<std::string, TimePoint>& times) {
  if (times.empty()) return;
  std::lock_guard lock(mu_);
  cacheItem& ci = item(key);
  for (const auto& [version, t] : times) {
    // The first publish time found stays: a later answer cannot move it.
    ci.versions.emplace(version, t);
    // A time from one source settles the version, so the marks of all remotes for it are dropped.
    for (auto& [remote, marks] : ci.unknown) marks.erase(version);
  }
}

void cache::MarkUnknown(const std::string& key, const std::string& remote, const std::vector<std::string>& versions,
                        Time until) {
  if (versions.empty()) return;
  std::lock_guard lock(mu_);
  cacheItem& ci = item(key);
  auto& marks = ci.unknown[remote];
  for (const auto& v : versions) {
    // Another look-up may have found the time meanwhile, and a known version must not be marked.
    // An older mark is overwritten with the new expiry.
    if (!ci.versions.count(v)) marks[v] = until;
  }
}

size_t cache::Len() {
  std::lock_guard lock(mu_);
  return order_.size();
}

// --- breaker ---

bool breaker::Available() {
  std::lock_guard lock(mu_);
  // Once the cooldown is over calls pass again although openedAt_ is still set; only RecordSuccess
  // clears it.
  return !openedAt_ || now_() - *openedAt_ >= cooldown;
}

void breaker::RecordSuccess() {
  std::lock_guard lock(mu_);
  consecutiveFails_ = 0;
  openedAt_.reset();
}

void breaker::RecordFailure() {
  std::lock_guard lock(mu_);
  // Only a success resets the count. The first failure after a cooldown is therefore still at or
  // above the threshold and opens the breaker again at once.
  if (++consecutiveFails_ >= failureThreshold) openedAt_ = now_();
}

bool breaker::IsOpen() {
  std::lock_guard lock(mu_);
  return openedAt_ && now_() - *openedAt_ < cooldown;
}

// --- inflight ---

void inflight::Do(const std::string& key, const std::vector<std::string>& versions,
                  const std::function<void()>& lookup) {
  // The first caller for a key registers and runs the look-up. A later one waits for it when all
  // its versions are covered and otherwise runs its own, unregistered. Waiters get no result; they
  // read the cache afterwards.
  std::unique_lock lock(mu_);
  if (auto it = m_.find(key); it != m_.end()) {
    // This copy of the shared pointer keeps the call alive after its owner removes it from the
    // map.
    auto call = it->second;
    lock.unlock();
    // Needs no lock: the set is filled before the call enters the map and is not changed after
    // that.
    const bool covers = std::all_of(versions.begin(), versions.end(),
                                    [&](const std::string& v) { return call->versions.count(v) > 0; });
    if (covers) {
      std::unique_lock cl(call->mu);
      // The predicate covers spurious wake-ups and an owner that finished before the wait began.
      call->cv.wait(cl, [&] { return call->done; });
      return;
    }
    lookup();
    return;
  }
  auto call = std::make_shared<inflightCall>();
  call->versions.insert(versions.begin(), versions.end());
  m_.emplace(key, call);
  lock.unlock();
  // Done in a destructor so that waiters wake even if lookup throws. The key is removed before
  // done is set, so a caller arriving later starts afresh. The two mutexes are held one after the
  // other, never together.
  struct finish {
    inflight* self;
    const std::string& key;
    std::shared_ptr<inflightCall> call;
    ~finish() {
      {
        std::lock_guard l(self->mu_);
        self->m_.erase(key);
      }
      std::lock_guard cl(call->mu);
      call->done = true;
      call->cv.notify_all();
    }
  } done{this, key, call};
  lookup();
}

// --- Resolver ---

Resolver::Resolver(std::string searchURL, log::Logger logger, std::shared_ptr<const firewall::Metrics> metrics,
                   Options o)
    : searchURL_(std::move(searchURL)),
      logger_(std::move(logger)),
      metrics_(std::move(metrics)),
      o_(std::move(o)),
      cache_(o_.capacity),
      breaker_([this] { return now(); }) {
  searchHTTP_.transport = o_.transport;
  headHTTP_.transport = o_.transport;
  // HEAD requests carry the upstream's headers, while search requests send only an Accept header.
  headHTTP_.check_redirect = upstreamhttp::KeepCredentialsOnOrigin;
  // The semaphore's type allows at most 64 slots, and with none every search would wait until its
  // deadline.
  sem_ = std::make_unique<std::counting_semaphore<64>>(std::clamp(o_.searchSlots, 1, 64));
}

std::chrono::steady_clock::time_point Resolver::now() const {
  // The clock can be replaced through the options; deadlines, mark expiry and the breaker's
  // cooldown all read it here.
  return o_.now ? o_.now() : std::chrono::steady_clock::now();
}

void Resolver::recordSolrOutcome(std::string_view outcome) {
  if (metrics_ && metrics_->MavenSolrRequestsTotal) {
    metrics_->MavenSolrRequestsTotal->add(1, {{"outcome", std::string(outcome)}});
  }
}

void Resolver::recordHeadOutcome(std::string_view outcome) {
  if (metrics_ && metrics_->MavenHeadRequestsTotal) {
    metrics_->MavenHeadRequestsTotal->add(1, {{"outcome", std::string(outcome)}});
  }
}

Result<std::optional<TimePoint>> Resolver::PublishTime(std::string_view groupID, std::string_view artifactID,
                                                       std::string_view version) {
  // Never an error: a version not looked up yet and one that was not found both give an empty
  // value.
  return cache_.Lookup(gaKey(groupID, artifactID), std::string(version));
}

std::vector<std::string> Resolver::targets(const std::string& key, const std::string& remote,
                                           const std::vector<std::string>& versions) {
  std::vector<std::string> releases;
  for (const auto& v : versions) {
    // Snapshots are never looked up, neither by search nor by HEAD.
    if (!endsWith(v, kSnapshotSuffix)) releases.push_back(v);
  }
  // Newest first, so that the cut below drops the oldest releases.
  std::stable_sort(releases.begin(), releases.end(),
                   [](const std::string& x, const std::string& y) { return vers::compare_maven(x, y) > 0; });
  // The cut comes before the cache check. With 12 releases and 3 of the newest ten known, 7 are
  // returned and the two oldest are never asked for.
  if (releases.size() > kMaxTargets) releases.resize(kMaxTargets);
  std::vector<std::string> out;
  const auto at = now();
  for (auto& v : releases) {
    if (!cache_.Known(key, remote, v, at)) out.push_back(std::move(v));
  }
  return out;
}

void Resolver::Prefetch(const Upstream& upstream, std::string_view groupID, std::string_view artifactID,
                        const std::vector<std::string>& versions) {
  const std::string g(groupID), a(artifactID);
  const std::string key = gaKey(g, a);
  // Unlike the cache key this includes the metadata URL, because the HEAD requests and unknown
  // marks belong to one upstream.
  const std::string lookupKey = key + " " + upstream.MetadataURL;
  const auto first = targets(key, upstream.MetadataURL, versions);
  if (first.empty()) return;
  // Capturing by reference is sound because Do runs the function, if at all, on this thread before
  // it returns.
  inflight_.Do(lookupKey, first, [&] {
    // The cache may have filled while this caller waited to start.
    const auto again = targets(key, upstream.MetadataURL, versions);
    if (again.empty()) return;
    // The look-up does not end with the client's request: what it finds
    // serves the next one. Its own bound is the only one.
    fetchAndPopulate(now() + o_.lookupTimeout, upstream, g, a, again);
  });
}

void Resolver::fetchAndPopulate(Deadline deadline, const Upstream& upstream, const std::string& g,
                                const std::string& a, const std::vector<std::string>& targets) {
  const std::string key = gaKey(g, a);
  // Starts as all targets, so without a search URL everything goes to the upstream.
  std::vector<std::string> missing = targets;
  if (!searchURL_.empty()) {
    // The search phase has its own limit but never outlasts the whole look-up.
    const Deadline phase = std::min(deadline, now() + o_.solrPhaseTimeout);
    auto found = fetchFromSolr(phase, g, a, targets);
    // Merged before the HEAD phase, so other callers can read these times while that phase runs.
    cache_.Merge(key, found);
    missing.clear();
    for (const auto& v : targets) {
      if (!found.count(v)) missing.push_back(v);
    }
  }
  if (!missing.empty()) {
    auto found = fetchFromRemote(deadline, upstream, g, a, missing);
    cache_.Merge(key, found);
    std::vector<std::string> still;
    for (const auto& v : missing) {
      if (!found.count(v)) still.push_back(v);
    }
    missing = std::move(still);
  }
  // What remains includes versions whose requests failed or ran out of time, not just those
  // answered with not found. The mark holds for this upstream alone.
  cache_.MarkUnknown(key, upstream.MetadataURL, missing, now() + kMissTTL);
}

std::map<std::string, TimePoint> Resolver::fetchFromSolr(Deadline phaseDeadline, const std::string& g,
                                                         const std::string& a,
                                                         const std::vector<std::string>& versions) {
  std::mutex mu;
  std::map<std::string, TimePoint> found;
  // Declared after mu and found, so that when the scope unwinds the threads are joined before what
  // they use is destroyed.
  std::vector<std::jthread> tasks;
  for (const auto& v : versions) {
    // Skipped without a metric; such versions stay missing and go on to the HEAD requests.
    if (!solrQueryable(g) || !solrQueryable(a) || !solrQueryable(v)) continue;
    // Checked as each thread is started, so a batch can be fully under way before its first
    // failure is recorded.
    if (!breaker_.Available()) {
      recordSolrOutcome("breaker_open");
      continue;
    }
    tasks.emplace_back([&, v] {
      auto r = fetchVersion(phaseDeadline, g, a, v);
      if (!r) {
        // Waiting in vain for a slot says nothing about the search service's health, so the
        // breaker is not told.
        if (is(r.error(), errNoSlot)) {
          recordSolrOutcome("error");
          logger_.debug("solr request not made in time",
                        {{"namespace", g}, {"name", a}, {"version", v}, {"err", r.error()}});
          return;
        }
        breaker_.RecordFailure();
        const std::string_view outcome = is(r.error(), errThrottled) ? "throttled" : "error";
        recordSolrOutcome(outcome);
        logger_.debug("solr request failed",
                      {{"namespace", g}, {"name", a}, {"version", v}, {"outcome", outcome}, {"err", r.error()}});
        return;
      }
      // An answer without a match still shows that the service works, so it counts as a success.
      breaker_.RecordSuccess();
      if (!r->has_value()) {
        recordSolrOutcome("not_found");
        return;
      }
      recordSolrOutcome("success");
      std::lock_guard lock(mu);
      found.emplace(v, **r);
    });
  }
  // Must come before the return: the threads write to found, and after the join it can be read
  // without the lock.
  tasks.clear();  // joins
  return found;
}

Result<std::optional<TimePoint>> Resolver::fetchVersion(Deadline phaseDeadline, const std::string& g,
                                                        const std::string& a, const std::string& v) {
  // Keeps the rule whoever the caller is. formEscape protects only the URL; it does not stop a
  // character from having a meaning in the query.
  if (!solrQueryable(g) || !solrQueryable(a) || !solrQueryable(v)) {
    return fail(fmt::format("solr: refusing query with special characters: g={} a={} v={}", quote(g), quote(a),
                            quote(v)));
  }
  // The slots bound the search requests of the whole process.
  if (!sem_->try_acquire_until(phaseDeadline)) return fail(Error(errNoSlot));
  // Exists only once a slot is held, so each return below gives back exactly one.
  struct release {
    std::counting_semaphore<64>* s;
    ~release() { s->release(); }
  } slot{sem_.get()};

  HttpRequest req;
  req.method = "GET";
  // For com.acme, lib and 1.0 the q value becomes g%3Acom.acme+AND+a%3Alib+AND+v%3A1.0.
  req.url = searchURL_ + "?core=gav&q=" + formEscape("g:" + g + " AND a:" + a + " AND v:" + v) + "&rows=10&wt=json";
  req.headers.push_back({"Accept", "application/json"});
  // Worked out after the wait for a slot, so time spent waiting is taken off the request.
  req.timeout = timeLeft(phaseDeadline, now(), o_.requestTimeout);
  req.connect_timeout = req.timeout;
  req.max_response_bytes = kMaxSearchResponse;
  auto resp = upstreamhttp::Do(untilDeadline(searchHTTP_, phaseDeadline, [this] { return now(); }, o_.requestTimeout),
                               std::move(req));
  if (!resp) return fail(wrap(resp.error(), "solr: request"));
  // Separate from the other statuses so that the caller can record it as throttled.
  if (resp->status == 429) return fail(Error(errThrottled));
  if (resp->status >= 500) return fail(fmt::format("solr: server status {}", resp->status));
  if (resp->status != 200) return fail(fmt::format("solr: status {}", resp->status));
  auto t = decodeSearchResponse(resp->body, g, a, v);
  if (!t) return fail(wrap(t.error(), "solr: decode"));
  return *t;
}

std::map<std::string, TimePoint> Resolver::fetchFromRemote(Deadline deadline, const Upstream& upstream,
                                                           const std::string& g, const std::string& a,
                                                           const std::vector<std::string>& versions) {
  std::map<std::string, TimePoint> found;
  const std::string& url = upstream.MetadataURL;
  // The folder of the artifact is derived from this URL, so without the expected ending no .pom
  // address can be built.
  if (url.size() <= 18 || !endsWith(url, kMetadataSuffix)) {
    recordHeadOutcome("no_url");
    logger_.debug("maven pom lookup has no metadata url to start from",
                  {{"namespace", g}, {"name", a}, {"url", url_for_display(url)}});
    return found;
  }
  // A URL ending in /com/acme/lib/maven-metadata.xml leaves a base ending in /com/acme/lib, and
  // version 1.0 is then asked for at /1.0/lib-1.0.pom below it.
  const std::string base = url.substr(0, url.size() - kMetadataSuffix.size());

  struct headResult {
    std::string version, url, outcome;
    int status = 0;
    std::optional<Error> err;
    TimePoint published{};
    bool asked = false;
  };
  // Sized up front: each thread writes only its own element, so no lock is needed and no element
  // moves while a thread refers to it.
  std::vector<headResult> results(versions.size());
  std::counting_semaphore<kHeadParallel> places(kHeadParallel);
  std::vector<std::jthread> tasks;
  for (size_t i = 0; i < versions.size(); ++i) {
    const std::string& v = versions[i];
    results[i].version = v;
    // The version comes from the upstream's document and the request carries
    // the client's credentials: it must name a file below base, nothing else.
    if (unsafePathVersion(v)) {
      logger_.debug("maven pom lookup skipped a version that is no path segment",
                    {{"namespace", g}, {"name", a}, {"version", v}});
      continue;
    }
    results[i].asked = true;
    results[i].url = base + "/" + http::escape_path_segment(v) + "/" + http::escape_path_segment(a) + "-" +
                     http::escape_path_segment(v) + ".pom";
    // Taken before the thread is created, so the loop itself waits when all places are in use. The
    // thread gives the place back when it ends.
    places.acquire();
    tasks.emplace_back([&, i] {
      struct giveBack {
        std::counting_semaphore<kHeadParallel>& p;
        ~giveBack() { p.release(); }
      } place{places};
      headResult& r = results[i];
      HttpRequest req;
      req.method = "HEAD";
      req.url = r.url;
      for (const auto& f : upstream.Header.fields()) req.headers.push_back({f.name, f.value});
      req.timeout = timeLeft(deadline, now(), o_.requestTimeout);
      req.connect_timeout = req.timeout;
      req.max_response_bytes = 64 * 1024;
      auto resp =
          upstreamhttp::Do(untilDeadline(headHTTP_, deadline, [this] { return now(); }, o_.requestTimeout), std::move(req));
      if (!resp) {
        r.outcome = "error";
        r.err = resp.error();
        return;
      }
      r.status = resp->status;
      if (resp->status == 200) {
        auto lm = resp->header("Last-Modified");
        // A 200 without a readable Last-Modified gives no time; the version stays missing.
        auto t = lm ? parseHTTPDate(*lm) : std::nullopt;
        if (t) {
          r.outcome = "ok";
          r.published = *t;
        } else {
          r.outcome = "no_last_modified";
        }
      } else if (resp->status == 401 || resp->status == 403) {
        r.outcome = "unauthorized";
      } else if (resp->status == 404) {
        r.outcome = "not_found";
      } else {
        r.outcome = "status";
      }
    });
  }
  // The results may only be read once all threads have ended.
  tasks.clear();  // joins
  for (const auto& r : results) {
    // A version that was never requested has no outcome to count, but it is still absent from
    // found and so ends up marked unknown.
    if (!r.asked) continue;
    recordHeadOutcome(r.outcome);
    if (r.outcome == "ok") {
      found.emplace(r.version, r.published);
      continue;
    }
    logger_.debug("maven pom lookup failed", {{"namespace", g},
                                              {"name", a},
                                              {"version", r.version},
                                              {"url", url_for_display(r.url)},
                                              {"outcome", r.outcome},
                                              {"status", r.status},
                                              {"err", r.err ? r.err->message() : std::string()}});
  }
  return found;
}

std::shared_ptr<Resolver> NewResolver(std::string searchURL, const log::Logger* logger,
                                      std::shared_ptr<const firewall::Metrics> metrics, Options o) {
  // Without a logger the messages go to a sink that discards them, so the resolver can log without
  // testing for one.
  log::Logger l = logger ? *logger : log::Logger(std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError));
  if (!metrics) {
    auto noop = firewall::NewMetrics(*telemetry::noop_meter());
    // Falls back to an empty Metrics if even the no-op set cannot be built; the record functions
    // test each counter before using it.
    metrics = noop ? *noop : std::make_shared<const firewall::Metrics>();
  }
  return std::make_shared<Resolver>(std::move(searchURL), std::move(l), std::move(metrics), std::move(o));
}

}  // namespace harbell::sentrel::maven::solr

#include "sentrel/golang/resolver.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>


#include "sentrel/ecosystem/family.h"
#include "sentrel/jsoncodec/jsoncodec.h"
#include "sentrel/upstreamhttp/upstreamhttp.h"
#include "base/format.h"
#include "base/redact.h"
#include "base/single_flight.h"

namespace harbell::sentrel::golang {
namespace {

using Clock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

// The address, and with credentials a digest over them, so that answers
// fetched with different credentials are kept apart and no credential is
// kept in a key.
std::string cacheKey(const std::string& url, const http::Headers& header) {
  if (header.empty()) return url;
  std::vector<std::string> lines;
  for (const auto& f : header.fields()) {
    std::string name = f.name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lines.push_back(name + ": " + f.value + "\n");
  }
  std::sort(lines.begin(), lines.end());
  std::string material;
  for (const auto& l : lines) material += l;
  return url + "#" + ecosystem::HexSHA256(material);
}

Result<InfoTime> parseInfo(std::string body) {
  auto doc = jsoncodec::Stdjson().DecodeOwned(std::move(body));
  if (!doc) return fail(wrap(doc.error(), "module info is not JSON"));
  InfoTime out;
  out.Known = true;
  if (auto t = doc->Get("Time"); t && t->is_string()) out.Time = ecosystem::ParseTime(t->as_string());
  return out;
}

class resolver : public PublishTimeResolver {
 public:
  resolver(log::Logger logger, ResolverOptions o) : logger_(std::move(logger)), o_(std::move(o)) {
    client_.transport = o_.transport;
    client_.check_redirect = upstreamhttp::KeepCredentialsOnOrigin;
    if (o_.limits.concurrency == 0) o_.limits.concurrency = 1;
  }

  std::vector<InfoTime> PublishTimes(const InfoSource& source, const std::vector<std::string>& versions) override {
    std::vector<InfoTime> out(versions.size());
    struct pending {
      size_t index;
      std::string url;
      std::string key;
    };
    std::vector<pending> todo;
    {
      std::lock_guard l(mu_);
      const auto now = Steady::now();
      for (size_t i = 0; i < versions.size(); ++i) {
        std::string url = source.VersionDir + escapeVersion(versions[i]) + ".info";
        std::string key = cacheKey(url, source.Header);
        if (auto it = times_.find(key); it != times_.end()) {
          out[i] = it->second;
          continue;
        }
        if (auto it = failed_.find(key); it != failed_.end() && now - it->second < o_.limits.failureMemory) continue;
        if (todo.size() < o_.limits.maxLookups) todo.push_back({i, std::move(url), std::move(key)});
      }
    }
    if (todo.empty()) return out;

    const auto deadline = Steady::now() + o_.limits.deadline;
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (;;) {
        const size_t k = next.fetch_add(1);
        if (k >= todo.size()) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
        if (left.count() <= 0) return;
        const pending& p = todo[k];
        out[p.index] = flights_.run(p.key, [&] { return lookup(p.url, p.key, source.Header, std::min(left, o_.limits.timeout)); });
      }
    };
    const size_t n = std::min(o_.limits.concurrency, todo.size());
    {
      std::vector<std::jthread> workers;
      workers.reserve(n - 1);
      for (size_t i = 1; i < n; ++i) workers.emplace_back(work);
      work();
    }
    return out;
  }

 private:
  InfoTime lookup(const std::string& url, const std::string& key, const http::Headers& header,
                  std::chrono::milliseconds timeout) {
    auto got = fetch(url, header, timeout);
    if (!got) {
      logger_.debug("golang publish-time lookup failed", {{"url", redact_url(url)}, {"err", got.error()}});
      markFailed(key);
      return {};
    }
    store(key, *got);
    return *got;
  }

  Result<InfoTime> fetch(const std::string& url, const http::Headers& header, std::chrono::milliseconds timeout) const {
    HttpRequest req;
    req.method = "GET";
    req.url = url;
    for (const auto& f : header.fields()) req.headers.push_back({f.name, f.value});
    req.timeout = timeout;
    req.connect_timeout = timeout;
    req.max_response_bytes = o_.limits.maxBody;
    HB_ASSIGN_OR_RETURN(HttpResponse resp, upstreamhttp::Do(client_, std::move(req)));
    if (resp.status != 200) return fail(errorf("module info answered {}", resp.status));
    return parseInfo(std::move(resp.body));
  }

  void store(const std::string& key, const InfoTime& t) {
    std::lock_guard l(mu_);
    if (times_.count(key)) return;
    while (!order_.empty() && times_.size() >= o_.limits.maxEntries) {
      times_.erase(order_.front());
      order_.pop_front();
    }
    if (o_.limits.maxEntries == 0) return;
    times_.emplace(key, t);
    order_.push_back(key);
    failed_.erase(key);
  }

  void markFailed(const std::string& key) {
    std::lock_guard l(mu_);
    const auto now = Steady::now();
    if (!failed_.count(key) && failed_.size() >= o_.limits.maxFailures) {
      for (auto it = failed_.begin(); it != failed_.end();) {
        it = now - it->second >= o_.limits.failureMemory ? failed_.erase(it) : std::next(it);
      }
      if (failed_.size() >= o_.limits.maxFailures) failed_.erase(failed_.begin());
    }
    failed_[key] = now;
  }

  log::Logger logger_;
  ResolverOptions o_;
  upstreamhttp::Client client_;
  SingleFlight<std::string, InfoTime> flights_;
  std::mutex mu_;
  std::map<std::string, InfoTime> times_;
  std::deque<std::string> order_;  // the keys of times_, oldest first
  std::map<std::string, Steady::time_point> failed_;
};

}  // namespace

std::string escapeVersion(std::string_view version) {
  std::string cased;
  cased.reserve(version.size());
  for (char c : version) {
    if (c >= 'A' && c <= 'Z') {
      cased.push_back('!');
      cased.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      cased.push_back(c);
    }
  }
  return http::escape_path_segment(cased);
}

PublishTimeResolverPtr NewPublishTimeResolver(const log::Logger* logger, ResolverOptions options) {
  log::Logger l = logger ? *logger : log::Logger(std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError));
  return std::make_shared<resolver>(std::move(l), std::move(options));
}

}  // namespace harbell::sentrel::golang

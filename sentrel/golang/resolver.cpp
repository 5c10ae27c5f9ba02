/*
 * Answers publish-time questions from a cache that a job queue and worker threads fill.
 * PublishTimes takes what is held, queues what is missing and sleeps on done_; a worker wakes on
 * work_, fetches without the lock and files the result as a time or a failure. A key sits in
 * queued_ from queueing until its result is filed, which keeps concurrent lists from asking twice.
 * mu_ guards the queue, the key set and both caches, while the options and the client are fixed at
 * construction and read without it.
 */
#include "sentrel/golang/resolver.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "sentrel/ecosystem/family.h"
#include "sentrel/jsoncodec/jsoncodec.h"
#include "sentrel/upstreamhttp/upstreamhttp.h"
#include "base/format.h"
#include "base/redact.h"

namespace harbell::sentrel::golang {
namespace {

using Clock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

// Only a body that does not decode is a failure. A missing or non-string "Time" still gives Known,
// without a time.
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
    // With no workers, queued look-ups would sit until the deadline.
    if (o_.limits.concurrency == 0) o_.limits.concurrency = 1;
  }

  ~resolver() override {
    {
      // Set under the lock, or a worker that has just found the queue empty could miss it and
      // sleep on. The lock is released before the join, since a finishing worker needs it to file
      // its result.
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    work_.notify_all();
    done_.notify_all();
    // A worker in a look-up ends with it (bounded by limits.timeout).
    workers_.clear();
  }

  std::vector<InfoTime> PublishTimes(const InfoSource& source, const std::vector<std::string>& versions,
                                     Wait wait) override {
    std::vector<InfoTime> out(versions.size());
    struct waiting {
      size_t index;
      std::string key;
    };
    std::vector<waiting> pending;
    {
      // One lock over the whole pass, so two lists naming the same version see each other's queued
      // keys.
      std::lock_guard l(mu_);
      const auto now = Steady::now();
      size_t queuedNow = 0;
      for (size_t i = 0; i < versions.size(); ++i) {
        std::string url = source.VersionDir + escapeVersion(versions[i]) + ".info";
        // The key covers the credential headers too, so an answer is not shared between clients
        // that sent different ones.
        std::string key = ecosystem::CredentialKeyedURL(url, source.Header);
        if (auto it = times_.find(key); it != times_.end()) {
          out[i] = it->second;
          continue;
        }
        if (auto it = failed_.find(key); it != failed_.end() && now - it->second < o_.limits.failureMemory) continue;
        // A key queued by another list, or a duplicate in this one, costs no new look-up but is
        // still waited for.
        if (!queued_.count(key)) {
          // Skips instead of stopping, as later versions may already be held or queued.
          if (queuedNow >= o_.limits.maxLookups || queue_.size() >= o_.limits.maxQueued) continue;
          queue_.push_back({std::move(url), key, source.Header});
          queued_.insert(key);
          ++queuedNow;
        }
        out[i].Pending = true;
        pending.push_back({i, std::move(key)});
      }
      if (queuedNow > 0) startWorkersLocked();
    }
    if (pending.empty()) return out;
    work_.notify_all();

    std::unique_lock l(mu_);
    // Takes what has been learned; true once nothing this call needs is
    // still on its way.
    auto settled = [&] {
      const auto now = Steady::now();
      std::erase_if(pending, [&](const waiting& w) {
        if (auto it = times_.find(w.key); it != times_.end()) {
          out[w.index] = it->second;
          return true;
        }
        if (auto it = failed_.find(w.key); it != failed_.end() && now - it->second < o_.limits.failureMemory) {
          // Clears the pending mark, so a failure reads as unknown.
          out[w.index] = {};
          return true;
        }
        return false;
      });
      return pending.empty() || stopping_;
    };
    if (wait == Wait::kUntilDeadline) {
      done_.wait_until(l, Steady::now() + o_.limits.deadline, settled);
    }
    // Needed for kNoWait, which has not looked since queueing. What is left keeps its pending
    // mark.
    settled();
    return out;
  }

 private:
  struct job {
    std::string url;
    std::string key;
    http::Headers header;
  };

  // Needs mu_ held. New threads block on it until the caller lets go.
  void startWorkersLocked() {
    while (workers_.size() < o_.limits.concurrency) workers_.emplace_back([this] { workLoop(); });
  }

  void workLoop() {
    for (;;) {
      job j;
      {
        std::unique_lock l(mu_);
        work_.wait(l, [&] { return stopping_ || !queue_.empty(); });
        // Checked before the queue, so jobs not yet begun are dropped at shutdown.
        if (stopping_) return;
        j = std::move(queue_.front());
        queue_.pop_front();
      }
      auto got = fetch(j.url, j.header, o_.limits.timeout);
      if (!got) logger_.debug("golang publish-time lookup failed", {{"url", redact_url(j.url)}, {"err", got.error()}});
      {
        std::lock_guard l(mu_);
        if (got) {
          storeLocked(j.key, *got);
        } else {
          markFailedLocked(j.key);
        }
        // In the same locked section as the result; otherwise another list could find the key
        // nowhere and queue it again.
        queued_.erase(j.key);
      }
      done_.notify_all();
    }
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

  // Evicts in order of arrival: with a bound of 2 and a, b held, storing c drops a. times_ and
  // order_ must change together.
  void storeLocked(const std::string& key, const InfoTime& t) {
    failed_.erase(key);
    if (times_.count(key) || o_.limits.maxEntries == 0) return;
    while (!order_.empty() && times_.size() >= o_.limits.maxEntries) {
      times_.erase(order_.front());
      order_.pop_front();
    }
    times_.emplace(key, t);
    order_.push_back(key);
  }

  // When full, expired failures go first; if none has expired, the one with the smallest key goes,
  // and that version may be asked again early.
  void markFailedLocked(const std::string& key) {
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
  std::mutex mu_;
  std::condition_variable work_;  // a job was queued, or stopping
  std::condition_variable done_;  // a look-up ended, or stopping
  bool stopping_ = false;
  std::deque<job> queue_;
  std::set<std::string> queued_;  // keys queued or being looked up
  std::map<std::string, InfoTime> times_;
  std::deque<std::string> order_;  // the keys of times_, oldest first
  std::map<std::string, Steady::time_point> failed_;
  // Last, so that the workers end before what they use goes.
  std::vector<std::jthread> workers_;
};

}  // namespace

// "v2.0.0-Beta" becomes "v2.0.0-!beta". The case step runs first, as percent-escaping leaves
// letters as they are.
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
  // Without a logger, output goes to a discarding sink, so the workers can log unconditionally.
  log::Logger l = logger ? *logger : log::Logger(std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError));
  return std::make_shared<resolver>(std::move(l), std::move(options));
}

}  // namespace harbell::sentrel::golang

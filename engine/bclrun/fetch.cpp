/*
 * Runs one HTTP request per call through libcurl, either to its end or handing the body over while
 * it arrives. Both ways go through perform, which sets up the curl handle and lets onHeader and
 * onBody write into a Sink. For a streamed answer a worker thread runs perform and shares a
 * BodyStream with the reader: a mutex guards the chunk queue and the flags, and one condition
 * variable wakes both sides. The caller waits for the head, takes chunks with next, and asks
 * complete once next has returned false.
 */
#include "engine/bclrun/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "base/format.h"

namespace harbell::bclrun {
namespace {

// A limit in seconds as curl's milliseconds. Curl takes 0 for "none", so a
// positive limit stays at least 1 ms; one past what a duration holds is held
// there (a plain cast of it is undefined); NaN or a negative one is none.
long curlMillis(double secs) {
  // Written as a negated test because NaN fails every comparison, so it lands here together with
  // zero and negative limits.
  if (!(secs > 0)) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(clamped_seconds(secs)).count();
  return std::max<long>(1, static_cast<long>(ms));
}

// The same in whole seconds, at least 1.
long curlSeconds(double secs) {
  return std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(clamped_seconds(secs)).count()));
}

// Curl holds a plain pointer to this during the transfer, so it and the response it points to must
// outlive perform.
struct Sink {
  FetchResponse* resp;
  bool too_large = false;
  int code = 0;  // of the last status line
  // Set for a streamed answer: takes the head once complete and each body
  // chunk; false stops the transfer.
  std::function<void()> on_head = nullptr;
  std::function<bool(const char*, size_t)> on_body = nullptr;
};

// Curl passes one header line per call, without a terminating zero. Any return value but size * n
// would abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue): start over.
    sink->resp->headers = Headers();
    // "HTTP/1.1 404 Not Found" gives code 404 and reason "Not Found"; a line without a second
    // space leaves the reason empty.
    auto sp = line.find(' ');
    auto sp2 = sp == std::string::npos ? std::string::npos : line.find(' ', sp + 1);
    sink->resp->reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
    sink->code = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
    return size * n;
  }
  // The blank line ends a head. Codes below 200 are interim, so on_head waits for the final one.
  // The status is set here because perform asks curl for it only after the body.
  if (line.empty() && sink->code >= 200 && sink->on_head) {
    sink->resp->status = sink->code;
    sink->on_head();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    size_t b = value.find_first_not_of(" \t");
    value = b == std::string::npos ? "" : value.substr(b);
    sink->resp->headers.add(line.substr(0, colon), value);
  }
  return size * n;
}

// Returning 0 for a chunk makes curl fail the transfer, which is how both a cancelled stream and
// an oversized body stop it. The size is checked before appending, so a collected body never
// exceeds kMaxFetchBody.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->on_body) return sink->on_body(data, size * n) ? size * n : 0;
  if (sink->resp->body.size() + size * n > kMaxFetchBody) {
    sink->too_large = true;
    return 0;
  }
  sink->resp->body.append(data, size * n);
  return size * n;
}

FetchResponse perform(const FetchRequest& req, Sink& sink);

}  // namespace

FetchResponse fetch(const FetchRequest& req) {
  FetchResponse resp;
  Sink sink{&resp};
  return perform(req, sink);
}

namespace {

FetchResponse perform(const FetchRequest& req, Sink& sink) {
  static std::once_flag once;
  // Curl's global setup must run before the first handle, and just once however many threads fetch
  // at the same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  FetchResponse& resp = *sink.resp;
  CURL* c = curl_easy_init();
  if (c == nullptr) {
    resp.error = "cannot start a transfer";
    return resp;
  }
  curl_slist* headers = nullptr;
  // Without these curl would add headers of its own.
  headers = curl_slist_append(headers, "Expect:");
  bool has_accept = false;
  for (const auto& [k, v] : req.headers.fields()) {
    // Curl frames the body itself from the size given below; a copied length or encoding could
    // contradict what is sent.
    if (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding") || iequals(k, "Connection")) continue;
    if (iequals(k, "Accept")) has_accept = true;
    // In curl's header list "Name:" removes a header, while "Name;" sends it with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (!has_accept) headers = curl_slist_append(headers, "Accept:");
  curl_slist* resolve = nullptr;
  if (!req.resolve.empty()) resolve = curl_slist_append(nullptr, req.resolve.c_str());
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (resolve != nullptr) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  // Keeps curl from using signals for timeouts, which does not work in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, curlMillis(req.connect_timeout));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, curlMillis(req.timeout));
  if (req.stall_timeout > 0) {
    // Less than 1 byte per second over the whole stall time ends the transfer.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, curlSeconds(req.stall_timeout));
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Test upstreams with their own certificate authority.
  if (const char* ca = std::getenv("ROVARIR_CA_FILE"); ca != nullptr && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  // An answer to HEAD may announce a length without sending a body; NOBODY keeps curl from waiting
  // for one.
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // POST, PUT and PATCH take this path even when empty, so that they announce a length of 0.
    // Curl does not copy the body, which req keeps alive until the transfer ends.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
  } else {
    resp.status = 0;
    resp.error = sink.too_large ? "answer too large" : curl_easy_strerror(rc);
    resp.body.clear();
  }
  // Curl uses both lists in place, so they are freed only after the transfer.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(c);
  return resp;
}

}  // namespace

// The worker holds a plain pointer to this object, so it has to be joined before the members go.
// Setting the flag under the mutex keeps a worker about to wait for room from missing the wake-up.
BodyStream::~BodyStream() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool BodyStream::next(std::string& chunk) {
  std::unique_lock lock(mu_);
  // Chunks queued before the end are still handed out after done_ is set; false comes only once
  // the queue is empty.
  cv_.wait(lock, [&] { return !chunks_.empty() || done_; });
  if (chunks_.empty()) return false;
  chunk = std::move(chunks_.front());
  chunks_.pop_front();
  buffered_ -= chunk.size();
  cv_.notify_all();
  return true;
}

bool BodyStream::complete() const {
  std::lock_guard lock(mu_);
  return complete_;
}

FetchResponse fetchStreaming(const FetchRequest& req, std::shared_ptr<BodyStream>& stream) {
  std::shared_ptr<BodyStream> s(new BodyStream());
  BodyStream* p = s.get();
  // The request is copied because the transfer outlives this call. The thread gets a plain
  // pointer, since a shared one would keep the stream alive and its destructor from running.
  s->thread_ = std::thread([p, req] {
    FetchResponse resp;
    Sink sink{&resp};
    sink.on_head = [p, &resp] {
      std::lock_guard lock(p->mu_);
      p->head_ = resp;
      // Transfer-Encoding overrides Content-Length, so the length then stays -1, as it does for
      // text such as "12x".
      if (const std::string* cl = resp.headers.get("Content-Length"); cl && !resp.headers.get("Transfer-Encoding")) {
        char* end = nullptr;
        long long v = std::strtoll(cl->c_str(), &end, 10);
        if (end != cl->c_str() && *end == '\0' && v >= 0) p->length_ = v;
      }
      p->head_done_ = true;
      p->cv_.notify_all();
    };
    // Room is tested before the chunk is added, so the buffer can pass kBuffered by up to one
    // chunk.
    sink.on_body = [p](const char* data, size_t n) {
      std::unique_lock lock(p->mu_);
      // The reader takes chunks as the client accepts them; wait for room.
      p->cv_.wait(lock, [&] { return p->cancelled_ || p->buffered_ < BodyStream::kBuffered; });
      if (p->cancelled_) return false;
      p->chunks_.emplace_back(data, n);
      p->buffered_ += n;
      p->cv_.notify_all();
      return true;
    };
    perform(req, sink);
    std::lock_guard lock(p->mu_);
    if (!p->head_done_) {
      // No head arrived (or an answer without one): report what happened.
      p->head_ = resp;
      p->head_done_ = true;
    }
    // A transfer that breaks after its head ends with status 0 in resp, while head_ keeps the
    // status already reported.
    p->complete_ = resp.status != 0;
    p->done_ = true;
    p->cv_.notify_all();
  });
  FetchResponse head;
  {
    std::unique_lock lock(s->mu_);
    s->cv_.wait(lock, [&] { return s->head_done_; });
    head = s->head_;
  }
  if (head.status == 0) {
    s.reset();
    stream = nullptr;
    return head;
  }
  stream = std::move(s);
  return head;
}

}  // namespace harbell::bclrun

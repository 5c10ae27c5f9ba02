// Outbound HTTP for backend fetches and the http module: one blocking
// request through libcurl, the answer read whole (bounded). Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/bclrun/value.h"

namespace harbell::bclrun {

// Answers larger than this are cut off and reported as a transport error.
inline constexpr size_t kMaxFetchBody = 512u << 20;

struct FetchRequest {
  std::string method = "GET";
  std::string url;      // scheme://host:port/path?query
  std::string resolve;  // "host:port:address" to pin the connection, or empty
  Headers headers;
  std::string body;
  double connect_timeout = 3.5;
  double timeout = 120;       // the whole transfer; 0: unbounded
  double stall_timeout = 0;   // give up after this long without a byte; 0: never
};

struct FetchResponse {
  int status = 0;  // 0: no answer (transport error)
  std::string reason;
  Headers headers;
  std::string body;
  std::string error;
};

FetchResponse fetch(const FetchRequest& req);

// The body of an answer still arriving, handed over in chunks through a
// small bounded buffer, so a large body passes in bounded memory. The
// transfer runs on a thread of its own; destroying the stream stops it.
class BodyStream {
 public:
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;
  // The next chunk, blocking until one arrives; false at the end.
  bool next(std::string& chunk);
  // After the end: whether the whole body arrived.
  bool complete() const;
  // The length the origin announced, or -1.
  int64_t length() const { return length_; }

 private:
  friend FetchResponse fetchStreaming(const FetchRequest& req, std::shared_ptr<BodyStream>& stream);
  BodyStream() = default;
  static constexpr size_t kBuffered = 1u << 20;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t buffered_ = 0;
  bool head_done_ = false, done_ = false, complete_ = false, cancelled_ = false;
  int64_t length_ = -1;
  FetchResponse head_;
  std::thread thread_;
};

// Sends the request and returns once the answer's head arrived (or the
// transfer failed: status 0). The body is left to `stream` (null on failure).
FetchResponse fetchStreaming(const FetchRequest& req, std::shared_ptr<BodyStream>& stream);

}  // namespace harbell::bclrun

// Outbound HTTP for backend fetches and the http module: one blocking
// request through libcurl, the answer read whole (bounded). Thread-safe.
#pragma once

#include <string>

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
  double timeout = 120;
};

struct FetchResponse {
  int status = 0;  // 0: no answer (transport error)
  std::string reason;
  Headers headers;
  std::string body;
  std::string error;
};

FetchResponse fetch(const FetchRequest& req);

}  // namespace harbell::bclrun

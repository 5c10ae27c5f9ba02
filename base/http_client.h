// A small outbound HTTP client over libcurl: one request, its whole response.
// Components that call remote services (cloud APIs, metadata services,
// archives) share it so time-outs, cancellation and size limits behave alike.
// send() may be called from several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace harbell {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order. A "Host" header replaces the one derived from url.
  std::vector<HttpHeader> headers;
  std::string body;
  // Limit for the whole exchange, connection included.
  Duration timeout = std::chrono::seconds(30);
  Duration connect_timeout = std::chrono::seconds(10);
  // A larger response body fails the request.
  std::size_t max_response_bytes = std::size_t{64} << 20;
  // False ignores proxy settings from the environment (link-local and
  // loopback services must never go through a proxy).
  bool use_proxy = true;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final response, in order
  std::string body;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Kind of the error when the response outgrew max_response_bytes.
inline constexpr ErrorKind kResponseTooLarge{"response too large"};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Any status counts as a response; only transport failures are errors
  // (of kind kTimeout on time-out, kCanceled when stop was requested).
  virtual Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {}) = 0;
};

// The process-wide libcurl client.
std::shared_ptr<HttpClient> default_http_client();

// The URL without its user information, query and fragment, for error
// messages and logs (each may carry passwords, signatures or tokens).
std::string url_for_display(std::string_view url);

}  // namespace harbell

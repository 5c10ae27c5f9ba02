// A streaming reverse proxy: the request goes upstream with its body read
// piece by piece from the client, and the answer comes back the same way,
// so a body of any size passes in constant memory. Hop-by-hop headers are
// dropped in both directions, and a request body on a method that has none
// (GET, HEAD, DELETE) is refused with 400. serve() may run on many threads
// at once.
#pragma once

#include <functional>
#include <memory>

#include "base/http/client.h"
#include "base/http/server.h"

namespace harbell::http {

struct ProxyOptions {
  // Sets the outbound request's URL (and may change anything else) before
  // it is sent. Required.
  std::function<void(Request& in, ClientRequest& out)> director;
  // Sees the upstream response before it is passed on; an error goes to
  // the error handler (the response body is closed).
  std::function<Status(Request& in, ClientResponse& resp)> modify_response;
  // Answers a failed exchange; 502 with the plain-text error by default.
  std::function<void(Request& in, ResponseWriter& w, const Error& err)> error_handler;
  std::size_t buffer_size = 32 * 1024;
};

class ReverseProxy {
 public:
  ReverseProxy(std::shared_ptr<RoundTripper> transport, ProxyOptions options);
  void serve(Request& in, ResponseWriter& w) const;

 private:
  std::shared_ptr<RoundTripper> transport_;
  ProxyOptions options_;
};

}  // namespace harbell::http

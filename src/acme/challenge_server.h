// The loopback HTTP server that answers the authority's HTTP-01 validation
// requests; paths outside the challenge prefix get 404.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "src/acme/cache.h"
#include "src/acme/client.h"
#include "base/error.h"
#include "base/log.h"

namespace harbell::acme {

class ChallengeServer {
 public:
  // Asked afresh for every request below the challenge prefix.
  using Handler = std::function<HTTPAnswer(const std::string& host, const std::string& path)>;

  // Binds address ("127.0.0.1:<port>") at once and serves on a thread of its own.
  static Result<std::unique_ptr<ChallengeServer>> Start(const std::string& host, int port, Handler handler,
                                                        log::Logger logger);
  virtual ~ChallengeServer() = default;
  // Accepts nothing new, waits for requests in progress until ctx ends, then
  // closes every connection; the error tells that the wait ran out.
  virtual Status Shutdown(const Context& ctx) = 0;
  virtual int Port() const = 0;
};

}  // namespace harbell::acme

// The mirror's smart-HTTP server: a backend of the cache engine that
// mirrors the repository a git request names (its origin in the header
// "HB-Remote-URL"), refreshes it when asked and answers with an upload-pack
// handler. Read-only: pushes are refused. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "tarrow/mirror/manager.h"
#include "tarrow/provider.h"

namespace harbell::http {
struct Request;
class ResponseWriter;
}  // namespace harbell::http

namespace harbell::tarrow::mirrorserver {

// Where a git request points: organisation, repository (ending in ".git")
// and operation ("info/refs", "git-upload-pack" or "git-receive-pack").
struct GitPath {
  std::string org;
  std::string repo;
  std::string operation;
};

// The first match of the request path pattern
// /(.+?)(?:\.git)?/(info/refs|git-upload-pack|git-receive-pack), searched
// anywhere in the decoded path; nullopt when there is none.
std::optional<GitPath> match_git_path(std::string_view path);

// The HTTP listen address: "[addr]:port" for an IPv6 literal, else
// "addr:port"; an empty address is loopback (127.0.0.1), so that only the
// local cache engine reaches the mirror unless an address is configured.
std::string listen_address(std::string_view address, uint16_t port);

// Time limits of the HTTP listener.
struct Timeouts {
  std::chrono::milliseconds header{10'000};  // from the first byte to the end of the headers
  std::chrono::milliseconds idle{120'000};   // between requests, and each wait for body data
};

class Server {
 public:
  Server(std::shared_ptr<Provider> provider, std::shared_ptr<EventSink> sink, std::string default_origin, log::Logger logger,
         std::string token, Timeouts timeouts = {}, mirror::Limits limits = {});
  ~Server();

  // Serves until stop is requested, then shuts down within 10 seconds.
  // A listen failure is returned.
  Status Run(std::stop_token stop);
  // The bound port once Run listens (0 before).
  int port() const;

  // The one route: health paths, then the git operations.
  void handleRequest(http::Request& r, http::ResponseWriter& w);

 private:
  void serve(http::Request& r, http::ResponseWriter& w);

  std::shared_ptr<Provider> provider_;
  std::shared_ptr<mirror::Manager> mirrorMgr_;
  log::Logger logger_;
  std::shared_ptr<EventSink> sink_;
  std::string defaultOrigin_;
  std::string addr_;
  Timeouts timeouts_;
  std::atomic<int> port_{0};
  std::stop_source shutdown_;
};

// The store of a server: storage as configured, the token, and the
// provider's registry remotes as the origins it may clone.
std::shared_ptr<mirror::Manager> NewStore(const std::shared_ptr<Provider>& provider, log::Logger logger, std::string token,
                                          mirror::Limits limits = {});

}  // namespace harbell::tarrow::mirrorserver

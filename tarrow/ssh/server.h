// The SSH front end: git clients use SSH URLs against the cache engine's
// registries. The SSH user name picks the registry; each git command a
// client runs is turned into HTTP requests against the engine's own HTTP
// listener with that registry's Host header, and git-lfs-authenticate is
// answered with the registry's LFS endpoint. Clients authenticate with a
// public key listed in the configured authorized-keys file. Thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <list>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "tarrow/provider.h"

namespace harbell::tarrow::ssh {

struct route {
  std::string registryName;
  std::string httpBase;
  std::string brumelHost;
  std::string brumelBase;
};

// Time limits of the front end.
struct Limits {
  std::chrono::milliseconds handshake{10'000};  // key exchange
  std::chrono::milliseconds auth{30'000};       // from connect to authenticated
  std::chrono::milliseconds idle{300'000};      // a connection with nothing going on
  std::chrono::milliseconds command_read{30'000};
  std::chrono::milliseconds command_total{600'000};
  int max_connections = 256;
};

class Server {
 public:
  // Reads (or, when the file does not exist yet, generates and stores with
  // mode 0600) the host key and builds the routes.
  static Result<std::unique_ptr<Server>> New(std::shared_ptr<Provider> provider, log::Logger logger, Limits limits = {});
  ~Server();

  // Listens on the configured address (loopback when empty) and ssh.port,
  // serving until stop is requested.
  Status Run(std::stop_token stop);
  // The bound port while Run listens.
  int port() const { return port_.load(); }

  std::optional<route> resolveRoute(std::string_view name) const;

  struct Impl;  // libssh state, internal

 private:
  Server() = default;
  // Serves one accepted session; the caller frees it.
  void handleConn(void* session, std::string remote, std::stop_token stop);

  std::shared_ptr<Provider> provider_;
  log::Logger logger_{nullptr};
  Limits limits_;
  std::unique_ptr<Impl> impl_;
  std::map<std::string, route> routes_;
  std::optional<route> defaultRoute_;
  std::string authorizedKeys_;
  std::atomic<int> port_{0};
  // A connection's thread and, while its session is open, the session's
  // socket, which a stop shuts down when the thread does not end in time.
  struct Conn {
    std::thread thread;
    int fd = -1;
  };
  // Waits until no connection thread runs and joins them all.
  void joinConns();
  std::mutex conns_mu_;
  std::condition_variable conns_cv_;
  std::list<Conn> conns_;
  // Threads that have left their connection and wait to be joined.
  std::vector<std::thread> ended_;
};

// Builds the route map: each registry under its lower-case name, the
// default one also under "git"; later entries win.
Result<std::map<std::string, route>> buildRoutes(const std::vector<Route>& routes, std::optional<route>* default_route);

}  // namespace harbell::tarrow::ssh

// The mirror component: the smart-HTTP server and, when an SSH host key is
// configured, the SSH front end, run together as one task of the service.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "tarrow/provider.h"

#include "tarrow/mirrorserver/server.h"
#include "tarrow/ssh/server.h"

namespace harbell::tarrow::mirrorer {

// Time limits of both listeners.
struct Tuning {
  mirrorserver::Timeouts http;
  ssh::Limits ssh;
  mirror::Limits git;  // the git processes run against origins
};

class Mirrorer {
 public:
  // Builds the servers; nothing listens yet. Fails only through the SSH
  // front end: "failed to initialize SSH server: ...".
  static Result<std::unique_ptr<Mirrorer>> New(std::shared_ptr<Provider> provider, std::shared_ptr<EventSink> sink,
                                               std::string default_origin, log::Logger logger, Tuning tuning = {});
  ~Mirrorer();

  // Creates the storage folder when missing, then serves until stop is
  // requested or a server fails (which stops the other); returns the first
  // failure.
  Status Run(std::stop_token stop);

  mirrorserver::Server& http_server() { return *server_; }
  ssh::Server* ssh_server() { return sshServer_.get(); }

 private:
  Mirrorer() = default;
  std::unique_ptr<mirrorserver::Server> server_;
  std::unique_ptr<ssh::Server> sshServer_;
  log::Logger logger_{nullptr};
  std::shared_ptr<Provider> provider_;
};

}  // namespace harbell::tarrow::mirrorer

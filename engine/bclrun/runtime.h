// The substitute engine's BCL runtime: compiled programs and labels, the
// active program, the object cache, and the request flow that runs a
// client request through the built-in subroutines. Thread-safe: the admin
// session loads and switches programs while listener threads handle
// requests; a request keeps the program it started with.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/bclrun/value.h"
#include "base/error.h"

namespace harbell::bclrun {

struct ClientRequest {
  std::string method = "GET";
  std::string url = "/";
  std::string proto = "HTTP/1.1";
  Headers headers;
  std::string body;
  std::string client_ip = "127.0.0.1";
  std::string server_ip = "127.0.0.1";
  std::string server_port;
  bool tls = false;
  // The caller can send a ClientResponse::stream: passed answers the
  // program does not edit then go out as they arrive.
  bool may_stream = false;
};

class BodyStream;

struct ClientResponse {
  int status = 0;
  std::string reason;
  Headers headers;
  std::shared_ptr<const std::string> body;
  // Set instead of a body for a passed answer read as it arrives.
  std::shared_ptr<BodyStream> stream;
};

class Engine;

class Runtime {
 public:
  // log receives the lines of std.log (and run-time faults).
  explicit Runtime(std::function<void(const std::string&)> log = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Compiles the program (and its includes along bcl_path) and runs its
  // bcl_init. A refusal reads "Message from BCC-compiler: ...".
  Status load(const std::string& name, const std::string& path, const std::string& bcl_path);
  // Makes a loaded program the active one; requests already running finish
  // on the program they started with.
  void use(const std::string& name);
  void label(const std::string& label, const std::string& program);
  void discard(const std::string& name);
  bool hasActive() const;
  // Whether the active program defines the built-in subroutine (bcl_recv, ...).
  bool activeDefines(const std::string& sub) const;

  // Engine parameters the programs read (server.param.NAME) and the flow
  // uses (default_ttl, default_grace, default_keep, max_retries,
  // max_restarts, uncacheable_ttl).
  void setParam(const std::string& name, const std::string& value);
  void setIdentity(const std::string& identity);

  ClientResponse handle(ClientRequest req);

  size_t cachedObjects() const;

 private:
  std::unique_ptr<Engine> engine_;
};

}  // namespace harbell::bclrun

// Upload-pack handlers: the two answers of git's smart HTTP protocol for one
// mirrored repository, the reference advertisement and the upload-pack
// result. Each handler serves one request on the request's thread; the HTTP
// server has already set the reply headers.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "tarrow/mirror/repository.h"

namespace harbell::tarrow::protocol {

// The reply body. write() blocks until the bytes are handed to the
// connection; an error means the client is gone.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status write(std::string_view data) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Writes the upload-pack reference advertisement. stop ends with the
  // request (the client went away, the server shuts down).
  virtual Status HandleInfoRefs(std::stop_token stop, Writer& out) = 0;
  // Answers one upload-pack request whose (decompressed) body is body.
  virtual Status HandleUploadPack(std::stop_token stop, std::string_view body, Writer& out) = 0;
};

// "shell" runs the git program, "native" answers in-process; other names
// (the case counts) fail with "unknown handler type: <name>". git_protocol
// is the client's Git-Protocol header, which the shell handler honours.
Result<std::unique_ptr<Handler>> NewHandler(std::string_view type, std::shared_ptr<mirror::Repository> repo,
                                            std::string repo_path, log::Logger logger,
                                            std::string_view git_protocol = "version=2");
// Answers in protocol version 2 when the client asked for it ("version=2"),
// else in version 0 with the smart-HTTP service header in front of the
// advertisement: a client that did not ask for version 2 cannot read it and
// would fetch nothing.
std::unique_ptr<Handler> NewShellHandler(std::shared_ptr<mirror::Repository> repo, std::string repo_path, log::Logger logger,
                                         std::string_view git_protocol = "version=2");
Result<std::unique_ptr<Handler>> NewNativeHandler(std::shared_ptr<mirror::Repository> repo, std::string repo_path,
                                                  log::Logger logger);

// The git program on the search path.
Result<std::string> GetGitExecutable();

// Whether a Git-Protocol header value is accepted: "", "version=2" or
// "version=1", as whole values.
bool CheckProtocolVersion(std::string_view value);

}  // namespace harbell::tarrow::protocol

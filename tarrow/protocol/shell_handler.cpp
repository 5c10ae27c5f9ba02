// The default handler: git's own upload-pack in stateless RPC mode, in
// protocol version 2 for clients that ask for it, its output passed on
// unchanged; version 0 for the others.
#include "tarrow/mirror/process.h"
#include "tarrow/protocol/handler.h"
#include "tarrow/protocol/pktline.h"

namespace harbell::tarrow::protocol {
namespace {


// Keeps no state from one request to the next: each call starts a git process and hands its output
// to the writer as it arrives. A failure can therefore come after part of the answer has been
// sent.
class ShellHandler : public Handler {
 public:
  ShellHandler(std::shared_ptr<mirror::Repository> repo, std::string repo_path, log::Logger logger, bool v2)
      : repo_(std::move(repo)), repoPath_(std::move(repo_path)), logger_(std::move(logger)), v2_(v2) {
    // An inherited value must not decide the version either way.
    env_ = {v2 ? "GIT_PROTOCOL=version=2" : "GIT_PROTOCOL="};
  }

  Status HandleInfoRefs(std::stop_token stop, Writer& out) override {
    logger_.debug("handling info/refs request with shell handler");
    // upload-pack itself does not print the service line that HTTP clients expect before a version
    // 0 advertisement, so it is added here; version 2 goes out without it.
    if (!v2_) {
      std::string header = pkt_line("# service=git-upload-pack\n");
      header.append(kFlushPkt);
      if (auto w = out.write(header); !w) return fail(wrap(w.error(), "git upload-pack --advertise-refs failed"));
    }
    // The advertisement needs no request, so the child gets an empty input.
    auto st = mirror::run_process(
        {.argv = {"git", "upload-pack", "--stateless-rpc", "--advertise-refs", repoPath_}, .extra_env = env_, .inherit_stderr = true},
        "", [&](std::string_view d) { return out.write(d); }, stop);
    if (!st) return fail(wrap(st.error(), "git upload-pack --advertise-refs failed"));
    return ok();
  }

  Status HandleUploadPack(std::stop_token stop, std::string_view body, Writer& out) override {
    logger_.debug("handling upload-pack request with shell handler");
    // Looked up first, so that a missing git is reported as such and not as a failed upload-pack.
    auto git = GetGitExecutable();
    if (!git) return fail(wrap(git.error(), "GetGitExecutable"));
    auto st = mirror::run_process(
        {.argv = {*git, "upload-pack", "--stateless-rpc", repoPath_}, .extra_env = env_, .inherit_stderr = true}, body,
        [&](std::string_view d) { return out.write(d); }, stop);
    if (!st) return fail(wrap(st.error(), "git upload-pack failed"));
    return ok();
  }

 private:
  std::shared_ptr<mirror::Repository> repo_;
  std::string repoPath_;
  log::Logger logger_;
  bool v2_;
  std::vector<std::string> env_;
};

}  // namespace

Result<std::string> GetGitExecutable() {
  auto p = mirror::look_path("git");
  if (!p) return fail(wrap(p.error(), "look up git"));
  return p;
}

// Compares the whole value, so "version=2" followed by more text is refused. "version=1" passes,
// yet NewShellHandler switches to version 2 for "version=2" alone, so such a client is answered in
// version 0.
bool CheckProtocolVersion(std::string_view value) { return value.empty() || value == "version=2" || value == "version=1"; }

std::unique_ptr<Handler> NewShellHandler(std::shared_ptr<mirror::Repository> repo, std::string repo_path, log::Logger logger,
                                         std::string_view git_protocol) {
  return std::make_unique<ShellHandler>(std::move(repo), std::move(repo_path), std::move(logger), git_protocol == "version=2");
}

// The type must match exactly. The native handler speaks version 0 alone, so git_protocol is not
// handed to it.
Result<std::unique_ptr<Handler>> NewHandler(std::string_view type, std::shared_ptr<mirror::Repository> repo,
                                            std::string repo_path, log::Logger logger, std::string_view git_protocol) {
  if (type == "shell") return NewShellHandler(std::move(repo), std::move(repo_path), std::move(logger), git_protocol);
  if (type == "native") return NewNativeHandler(std::move(repo), std::move(repo_path), std::move(logger));
  return fail(errorf("unknown handler type: {}", type));
}

}  // namespace harbell::tarrow::protocol

// The default handler: git's own upload-pack in stateless RPC mode, always
// in protocol version 2, its output passed on unchanged.
#include "tarrow/mirror/process.h"
#include "tarrow/protocol/handler.h"

namespace harbell::tarrow::protocol {
namespace {

const std::vector<std::string> kEnv = {"GIT_PROTOCOL=version=2"};

class ShellHandler : public Handler {
 public:
  ShellHandler(std::shared_ptr<mirror::Repository> repo, std::string repo_path, log::Logger logger)
      : repo_(std::move(repo)), repoPath_(std::move(repo_path)), logger_(std::move(logger)) {}

  Status HandleInfoRefs(std::stop_token stop, Writer& out) override {
    logger_.debug("handling info/refs request with shell handler");
    auto st = mirror::run_process(
        {.argv = {"git", "upload-pack", "--stateless-rpc", "--advertise-refs", repoPath_}, .extra_env = kEnv, .inherit_stderr = true},
        "", [&](std::string_view d) { return out.write(d); }, stop);
    if (!st) return fail(wrap(st.error(), "git upload-pack --advertise-refs failed"));
    return ok();
  }

  Status HandleUploadPack(std::stop_token stop, std::string_view body, Writer& out) override {
    logger_.debug("handling upload-pack request with shell handler");
    auto git = GetGitExecutable();
    if (!git) return fail(wrap(git.error(), "GetGitExecutable"));
    auto st = mirror::run_process(
        {.argv = {*git, "upload-pack", "--stateless-rpc", repoPath_}, .extra_env = kEnv, .inherit_stderr = true}, body,
        [&](std::string_view d) { return out.write(d); }, stop);
    if (!st) return fail(wrap(st.error(), "git upload-pack failed"));
    return ok();
  }

 private:
  std::shared_ptr<mirror::Repository> repo_;
  std::string repoPath_;
  log::Logger logger_;
};

}  // namespace

Result<std::string> GetGitExecutable() {
  auto p = mirror::look_path("git");
  if (!p) return fail(wrap(p.error(), "look up git"));
  return p;
}

bool CheckProtocolVersion(std::string_view value) { return value.empty() || value == "version=2" || value == "version=1"; }

std::unique_ptr<Handler> NewShellHandler(std::shared_ptr<mirror::Repository> repo, std::string repo_path, log::Logger logger) {
  return std::make_unique<ShellHandler>(std::move(repo), std::move(repo_path), std::move(logger));
}

Result<std::unique_ptr<Handler>> NewHandler(std::string_view type, std::shared_ptr<mirror::Repository> repo,
                                            std::string repo_path, log::Logger logger) {
  if (type == "shell") return NewShellHandler(std::move(repo), std::move(repo_path), std::move(logger));
  if (type == "native") return NewNativeHandler(std::move(repo), std::move(repo_path), std::move(logger));
  return fail(errorf("unknown handler type: {}", type));
}

}  // namespace harbell::tarrow::protocol

#include "tarrow/mirrorer/mirrorer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/task_group.h"
#include "tarrow/mirrorserver/server.h"
#include "tarrow/ssh/server.h"

namespace harbell::tarrow::mirrorer {

Mirrorer::~Mirrorer() = default;

Result<std::unique_ptr<Mirrorer>> Mirrorer::New(std::shared_ptr<Provider> provider, std::shared_ptr<EventSink> sink,
                                                std::string default_origin, log::Logger logger, Tuning tuning) {
  std::unique_ptr<Mirrorer> m(new Mirrorer());
  m->logger_ = logger;
  m->provider_ = provider;
  Config cfg = provider->GetConfig();
  std::string token;
  if (!cfg.GitTokenEnv.empty()) {
    if (const char* v = std::getenv(cfg.GitTokenEnv.c_str())) token = v;
  }
  m->server_ = std::make_unique<mirrorserver::Server>(provider, std::move(sink), std::move(default_origin), logger, std::move(token),
                                                       tuning.http, tuning.git);
  cfg = provider->GetConfig();
  if (!cfg.SSH.HostKey.empty()) {
    auto s = ssh::Server::New(provider, logger, tuning.ssh);
    if (!s) return fail(wrap(s.error(), "failed to initialize SSH server"));
    m->sshServer_ = std::move(*s);
  }
  return m;
}

Status Mirrorer::Run(std::stop_token stop) {
  Config cfg = provider_->GetConfig();
  auto abs = absolute_path(cfg.Storage);
  if (!abs) return fail(wrapf(abs.error(), "make storage folder {:?} absolute", cfg.Storage));
  struct stat st{};
  if (::stat(abs->c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(wrapf(os_error("stat", *abs, errno), "examine storage folder {:?}", *abs));
    if (auto mk = make_dirs(*abs, 0755); !mk) return fail(wrapf(mk.error(), "create storage folder {:?}", *abs));
  }
  TaskGroup group(stop);
  group.go("mirror http server", [this](std::stop_token t) { return server_->Run(t); });
  if (sshServer_) group.go("mirror ssh server", [this](std::stop_token t) { return sshServer_->Run(t); });
  return group.wait();
}

}  // namespace harbell::tarrow::mirrorer

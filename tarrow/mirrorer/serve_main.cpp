// tarrow-mirror: runs the mirror component with a provider built from the
// command line, until SIGINT or SIGTERM.
//   --storage DIR --port N [--address A] [--handler shell|native]
//   [--remote URL]... [--token-env NAME] [--default-origin URL]
//   [--ssh-port N --host-key FILE --authorized-keys FILE]
//   [--route name,default(0|1),httpbase,host,base]... [--debug]
//   [--header-timeout-ms N] [--idle-timeout-ms N] [--ssh-handshake-timeout-ms N]
//   [--ssh-auth-timeout-ms N] [--ssh-idle-timeout-ms N]
//   [--git-deadline-ms N] [--git-low-speed-time-s N] [--lock-wait-ms N] [--refresh-age-s N]
//   [--refresh-interval-s N]
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "tarrow/mirrorer/mirrorer.h"

using namespace harbell;
using namespace harbell::tarrow;

namespace {

class StaticProvider : public Provider {
 public:
  Config cfg;
  std::vector<Route> routes;
  std::vector<std::string> remotes;
  Config GetConfig() const override { return cfg; }
  std::vector<Route> Routes() const override { return routes; }
  std::vector<std::string> Remotes() const override { return remotes; }
};

class NoSink : public EventSink {
 public:
  void RepoCacheDeleted(const RepoInfo&) override {}
  void RepoInvalidated(const RepoInfo&) override {}
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    auto j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
  auto provider = std::make_shared<StaticProvider>();
  provider->cfg = DefaultConfig();
  std::string default_origin;
  log::Level level = log::Level::kInfo;
  mirrorer::Tuning tuning;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--storage") provider->cfg.Storage = next();
    else if (a == "--port") provider->cfg.Port = static_cast<uint16_t>(std::stoi(next()));
    else if (a == "--address") provider->cfg.Address = next();
    else if (a == "--handler") provider->cfg.ProtocolHandler = next();
    else if (a == "--remote") provider->remotes.push_back(next());
    else if (a == "--token-env") provider->cfg.GitTokenEnv = next();
    else if (a == "--default-origin") default_origin = next();
    else if (a == "--ssh-port") provider->cfg.SSH.Port = static_cast<uint16_t>(std::stoi(next()));
    else if (a == "--host-key") provider->cfg.SSH.HostKey = next();
    else if (a == "--authorized-keys") provider->cfg.SSH.AuthorizedKeys = next();
    else if (a == "--route") {
      auto f = split(next(), ',');
      if (f.size() != 5) {
        std::fprintf(stderr, "--route wants name,default,httpbase,host,base\n");
        return 2;
      }
      provider->routes.push_back({f[0], f[1] == "1", f[2], f[3], f[4]});
    } else if (a == "--header-timeout-ms") tuning.http.header = std::chrono::milliseconds(std::stol(next()));
    else if (a == "--idle-timeout-ms") tuning.http.idle = std::chrono::milliseconds(std::stol(next()));
    else if (a == "--ssh-handshake-timeout-ms") tuning.ssh.handshake = std::chrono::milliseconds(std::stol(next()));
    else if (a == "--ssh-auth-timeout-ms") tuning.ssh.auth = std::chrono::milliseconds(std::stol(next()));
    else if (a == "--ssh-idle-timeout-ms") tuning.ssh.idle = std::chrono::milliseconds(std::stol(next()));
    else if (a == "--git-deadline-ms") tuning.git.git_deadline = std::chrono::milliseconds(std::stol(next()));
    else if (a == "--git-low-speed-time-s") tuning.git.low_speed_time = std::chrono::seconds(std::stol(next()));
    else if (a == "--lock-wait-ms") tuning.git.lock_wait = std::chrono::milliseconds(std::stol(next()));
    else if (a == "--refresh-age-s") provider->cfg.RefreshAge = std::stol(next());
    else if (a == "--refresh-interval-s") provider->cfg.RefreshInterval = std::stol(next());
    else if (a == "--debug") level = log::Level::kDebug;
    else {
      std::fprintf(stderr, "unknown switch %s\n", a.c_str());
      return 2;
    }
  }
  log::Logger logger(std::make_shared<log::TextHandler>(log::stream_sink(stderr), level));
  auto m = mirrorer::Mirrorer::New(provider, std::make_shared<NoSink>(), default_origin, logger, tuning);
  if (!m) {
    logger.error("mirror failed to start", {{"err", m.error()}});
    return 1;
  }
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::stop_source stop;
  std::thread watcher([&] {
    while (!g_stop && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto st = (*m)->Run(stop.get_token());
  stop.request_stop();
  watcher.join();
  if (!st) {
    logger.error("mirror failed", {{"err", st.error()}});
    return 1;
  }
  return 0;
}

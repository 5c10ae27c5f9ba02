// The firewall engine run as a service: starts the engine, binds and serves
// its listeners (proxy, admin API, Prometheus metrics) with the "/healthz"
// and "/readyz" probes, runs its background loops (ruleset polling,
// signing-key refresh, storage measurement, SIGHUP) until it is stopped or
// one of them fails, then closes the engine. An engine that owns its
// process also tells the service manager READY=1 and STOPPING=1.
//
// Use: daemon::New(firewall, {daemon::WithReloader(r)})->Run(stop), with
// stop from StopOnTerminationSignals() in a program of its own. Run blocks;
// the engine is closed once Run has returned.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/signal_pipe.h"

namespace harbell::sentrel::firewall {
class Firewall;
}

namespace harbell::sentrel::daemon {

// What the daemon needs of a firewall engine. firewall::Firewall provides
// it (New below adapts it); a host may run another engine behind it. The
// daemon calls Start once, then the accessors, the loops' operations from
// its own tasks concurrently with requests, and Close once after every task
// has ended.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual bool OwnsProcess() const = 0;
  virtual Status Start(std::stop_token stop) = 0;
  virtual void Close() = 0;
  // Called from probe requests on any thread.
  virtual bool Ready() const = 0;
  virtual http::Handler Handler() const = 0;
  // Empty when the admin API is off.
  virtual http::Handler AdminHandler() const = 0;
  virtual std::string ListenAddr() const = 0;
  virtual std::string AdminAddr() const = 0;
  // Empty unless the engine exports its metrics by Prometheus.
  virtual std::string MetricsAddr() const = 0;
  virtual std::string Deployment() const = 0;
  // Zero without a storage budget.
  virtual Duration StorageInterval() const = 0;
  virtual void RecordStorageUsage(std::stop_token stop) = 0;
  // The wait before the next ruleset sync; none when no source is polled.
  virtual std::optional<Duration> NextSync() const = 0;
  virtual Status SyncRulesets(std::stop_token stop) = 0;
  virtual void ReopenLogs() = 0;
  // Whether signing-key material (loaded or boot keys) is present.
  virtual bool HasTrust() const = 0;
  // Zero without a trust source.
  virtual Duration NextTrustRefresh() const = 0;
  // One refresh; logs its own outcome.
  virtual void RefreshTrust(std::stop_token stop) = 0;
  virtual log::Logger Logger() const = 0;
};

// Lets the embedding host take over SIGHUP: Run waits on sighup, the
// daemon's subscription, until stop and returns success on a clean end; an
// error ends the whole daemon. The daemon subscribes before the engine
// starts and its listeners open, so a SIGHUP sent as soon as it answers is
// taken, never lost nor the end of the process.
class Reloader {
 public:
  virtual ~Reloader() = default;
  virtual Status Run(std::stop_token stop, SignalPipe& sighup) = 0;
};

class Daemon;
using Option = std::function<void(Daemon&)>;

// Replaces the daemon's own SIGHUP handling (reopening the engine's logs).
Option WithReloader(std::shared_ptr<Reloader> reloader);

class Daemon {
 public:
  // Returns when every task has ended: success when stop was requested and
  // everything stopped cleanly, else the first failure (the engine's start,
  // a listener that cannot bind or fails, the Reloader's error). Call once.
  Status Run(std::stop_token stop);

 private:
  friend std::unique_ptr<Daemon> NewForEngine(std::shared_ptr<Engine> engine, std::vector<Option> opts);
  friend Option WithReloader(std::shared_ptr<Reloader> reloader);
  Daemon(std::shared_ptr<Engine> engine, log::Logger logger) : fw_(std::move(engine)), logger_(std::move(logger)) {}
  Status run(std::stop_token stop);

  std::shared_ptr<Engine> fw_;
  log::Logger logger_;
  std::shared_ptr<Reloader> reloader_;
};

// A daemon over any engine; its logger is the engine's.
std::unique_ptr<Daemon> NewForEngine(std::shared_ptr<Engine> engine, std::vector<Option> opts = {});
// A daemon over a built firewall engine (firewall::New); its logger is the
// engine's. The daemon starts and closes the engine.
std::unique_ptr<Daemon> New(std::shared_ptr<firewall::Firewall> fw, std::vector<Option> opts = {});

// A stop token that SIGINT and SIGTERM request, taken through a self-pipe by
// a thread of its own; the handlers stay for the rest of the process. For a
// program whose main task is Daemon::Run. Later calls return the same token.
std::stop_token StopOnTerminationSignals();

// Sends one service-manager notice over NOTIFY_SOCKET ("READY=1",
// "STOPPING=1"); false when there is no socket or it failed, which never
// matters to the caller.
bool notify(const std::string& state);

}  // namespace harbell::sentrel::daemon

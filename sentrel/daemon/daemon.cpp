#include "sentrel/daemon/daemon.h"

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "otel/prometheus/prometheus.h"
#include "otel/sdk/metrics_sdk.h"
#include "base/service_notify.h"
#include "base/signal_pipe.h"
#include "base/task_group.h"
#include "base/telemetry/telemetry.h"

namespace harbell::sentrel::daemon {
namespace {

// How long a listener may take to finish the requests it is serving once
// the daemon stops.
constexpr auto kShutdownLimit = std::chrono::seconds(10);
// The bound of the blocking signing-key refresh before the listeners open.
constexpr auto kFirstTrustRefreshLimit = std::chrono::seconds(10);

struct endpoint {
  std::string name;
  std::string addr;
  http::Handler handler;
  log::Attrs logArgs;
  std::shared_ptr<http::Server> server;  // set once bound
  // Whether the caching engine on this host is the listener's client.
  bool engineFacing = false;
};

void writeText(http::ResponseWriter& w, int status, std::string_view body) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("Content-Length", std::to_string(body.size()));
  w.write_header(status);
  (void)w.write(body);
}

// Keeps what inner answers without blocking and what it serves on fibers
// (the probes go to workers).
http::Handler withProbes(http::Handler inner, std::shared_ptr<Engine> fw) {
  const http::InlineCheck* check = http::inline_check_of(inner);
  http::InlineCheck kept = check ? *check : nullptr;
  const http::FiberCheck* fibers = http::fiber_check_of(inner);
  http::FiberCheck onFibers = fibers ? *fibers : nullptr;
  http::Handler probed = [inner = std::move(inner), fw = std::move(fw)](http::Request& r, http::ResponseWriter& w) {
    if (r.path == "/healthz") return writeText(w, 200, "ready\n");
    if (r.path == "/readyz") {
      if (fw->Ready()) return writeText(w, 200, "ready\n");
      return http::write_error(w, 503, "not ready");
    }
    inner(r, w);
  };
  if (onFibers) {
    probed = http::serving_on_fibers(std::move(probed), [onFibers = std::move(onFibers)](const http::Request& r) {
      return r.path != "/healthz" && r.path != "/readyz" && onFibers(r);
    });
  }
  if (!kept) return probed;
  return http::answering_inline(std::move(probed), [kept = std::move(kept)](const http::Request& r) {
    return r.path != "/healthz" && r.path != "/readyz" && kept(r);
  });
}

// The process meter provider's metrics in the Prometheus text format, for
// every path. A provider that is not the SDK's (nothing installed) has
// nothing to show.
http::Handler metricsHandler() {
  return [](http::Request& r, http::ResponseWriter& w) {
    std::string text;
    if (auto sdk = std::dynamic_pointer_cast<otel::MeterProviderSdk>(telemetry::meter_provider())) {
      text = otel::prometheus_text(sdk->collect());
    }
    w.headers().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.headers().set("Content-Length", std::to_string(text.size()));
    w.write_header(200);
    if (r.method != "HEAD") (void)w.write(text);
  };
}

// The address a listener is bound to: the configured host with the port
// the system picked.
std::string boundAddress(const std::string& addr, int port) {
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? std::string() : addr.substr(0, colon);
  if (host.empty()) host = "[::]";
  return host + ":" + std::to_string(port);
}

Status bindAll(std::vector<endpoint>& eps) {
  for (const auto& ep : eps) {
    if (ep.addr.empty()) return fail(errorf("{} listen: no address is configured", ep.name));
  }
  for (auto& ep : eps) {
    http::ServerOptions so;
    // Embedded behind the cache engine, the proxy and the evaluation API
    // have one client that sends everything from loopback: a per-client
    // share would refuse the engine's own requests under load.
    so.loopback_exempt_from_client_caps = ep.engineFacing;
    // A proxied request waits on its upstream: a worker per connection
    // overlaps those waits, where a few workers taking parked connections
    // in turn served a fifth fewer 2 KB downloads a second.
    so.park_kept_alive = ep.name != "proxy";
    auto server = std::make_shared<http::Server>(ep.handler, so);
    if (auto st = server->listen(ep.addr); !st) {
      // The listeners bound so far close with their servers.
      for (auto& other : eps) other.server.reset();
      return fail(wrapf(st.error(), "{} listen", ep.name));
    }
    ep.server = std::move(server);
  }
  return ok();
}

}  // namespace

Option WithReloader(std::shared_ptr<Reloader> reloader) {
  return [reloader = std::move(reloader)](Daemon& d) { d.reloader_ = reloader; };
}

std::unique_ptr<Daemon> NewForEngine(std::shared_ptr<Engine> engine, std::vector<Option> opts) {
  auto logger = engine->Logger();
  std::unique_ptr<Daemon> d(new Daemon(std::move(engine), std::move(logger)));
  for (auto& o : opts) {
    if (o) o(*d);
  }
  return d;
}

std::stop_token StopOnTerminationSignals() {
  static std::stop_source* source = [] {
    auto* src = new std::stop_source();
    for (int signo : {SIGINT, SIGTERM}) {
      auto pipe = SignalPipe::open(signo);
      if (!pipe) {
        log::error("cannot take a termination signal", {{"err", pipe.error()}});
        continue;
      }
      // Lives as long as the process: a later signal must still find a pipe.
      std::thread([p = std::shared_ptr<SignalPipe>(std::move(*pipe)), src] {
        while (p->wait({})) src->request_stop();
      }).detach();
    }
    return src;
  }();
  return source->get_token();
}

bool notify(const std::string& state) { return notifyServiceManagerSocket(state) > 0; }

Status Daemon::Run(std::stop_token stop) {
  const bool owns = fw_->OwnsProcess();
  Status result = run(stop);
  if (!result) {
    logger_.error("firewall service failed", {{"err", result.error()}});
  } else {
    logger_.info("stopped Sentrel");
  }
  fw_->Close();
  if (owns) notify("STOPPING=1");
  return result;
}

Status Daemon::run(std::stop_token stop) {
  TaskGroup group(stop);
  const bool owns = fw_->OwnsProcess();
  // Subscribed before anything can answer: a SIGHUP sent once a probe says
  // ready must find its handler, or the signal's default ends the process.
  auto sighup = SignalPipe::open(SIGHUP);
  if (!sighup && reloader_) return fail(wrap(sighup.error(), "subscribing to SIGHUP"));
  if (!sighup) logger_.error("cannot reopen logs on SIGHUP", {{"err", sighup.error()}});
  std::shared_ptr<SignalPipe> hup;
  if (sighup) hup = std::move(*sighup);
  HB_TRY(fw_->Start(group.token()));

  Duration firstTrustWait = fw_->NextTrustRefresh();
  const bool refresher = firstTrustWait > Duration::zero();
  if (refresher) {
    if (!fw_->HasTrust()) {
      // Without any keys the handlers that verify cannot serve: one bounded
      // attempt before the listeners open; its outcome is logged by it.
      std::stop_source limit;
      std::stop_callback follow(group.token(), [&limit] { limit.request_stop(); });
      std::jthread timer([&limit](std::stop_token t) {
        if (!sleep_for(t, kFirstTrustRefreshLimit)) limit.request_stop();
      });
      fw_->RefreshTrust(limit.get_token());
      timer.request_stop();
      firstTrustWait = fw_->NextTrustRefresh();
    } else {
      firstTrustWait = Duration::zero();
    }
  }

  std::vector<endpoint> eps;
  // A firewall that does not own its process runs inside the cache's
  // daemon, and the cache engine is the client of these two listeners.
  const bool behindEngine = !owns;
  eps.push_back({"proxy", fw_->ListenAddr(), withProbes(fw_->Handler(), fw_), {{"deployment", fw_->Deployment()}},
                 nullptr, behindEngine});
  if (auto admin = fw_->AdminHandler()) {
    eps.push_back({"admin API", fw_->AdminAddr(), withProbes(std::move(admin), fw_), {}, nullptr, behindEngine});
  }
  if (auto metrics = fw_->MetricsAddr(); !metrics.empty()) {
    eps.push_back({"metrics", metrics, metricsHandler(), {}, nullptr});
  }
  HB_TRY(bindAll(eps));

  for (auto& ep : eps) {
    group.go("serve " + ep.name, [ep, logger = logger_](std::stop_token st) -> Status {
      log::Attrs attrs{{"address", boundAddress(ep.addr, ep.server->port())}};
      attrs.insert(attrs.end(), ep.logArgs.begin(), ep.logArgs.end());
      logger.info("serving " + ep.name, attrs);
      std::mutex mu;
      std::condition_variable_any cv;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, st, [] { return false; });
      }
      if (!ep.server->shutdown(kShutdownLimit)) {
        logger.error("could not shut down a listener",
                     {{"endpoint", ep.name}, {"err", Error(kTimeout, "context deadline exceeded")}});
      }
      return ok();
    });
  }
  eps.clear();  // the serving tasks own the servers now

  group.go("ruleset poller", [fw = fw_, logger = logger_](std::stop_token st) -> Status {
    auto next = fw->NextSync();
    while (next) {
      if (sleep_for(st, *next)) return ok();
      if (auto s = fw->SyncRulesets(st); !s) logger.warn("polling reload failed", {{"err", s.error()}});
      next = fw->NextSync();
    }
    return ok();
  });
  if (refresher) {
    group.go("signing-key refresher", [fw = fw_, firstTrustWait](std::stop_token st) -> Status {
      Duration wait = firstTrustWait;
      while (!sleep_for(st, wait)) {
        fw->RefreshTrust(st);
        wait = fw->NextTrustRefresh();
      }
      return ok();
    });
  }
  if (auto interval = fw_->StorageInterval(); interval > Duration::zero()) {
    group.go("storage measurer", [fw = fw_, interval](std::stop_token st) -> Status {
      do {
        fw->RecordStorageUsage(st);
      } while (!sleep_for(st, interval));
      return ok();
    });
  }
  if (reloader_) {
    group.go("reloader", [r = reloader_, hup](std::stop_token st) { return r->Run(st, *hup); });
  } else if (hup) {
    group.go("SIGHUP log reopener", [fw = fw_, hup](std::stop_token st) -> Status {
      while (hup->wait(st)) fw->ReopenLogs();
      return ok();
    });
  }

  if (owns) notify("READY=1");
  return group.wait();
}

}  // namespace harbell::sentrel::daemon

// The service's event loop: the one place that reacts to the engine's admin
// connection, configuration reloads and certificate updates, so that BCL
// loading, certificate loading and connect handling never overlap.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/format.h"
#include "src/brumeladm/config_timeout.h"
#include "src/brumeladm/server.h"
#include "src/config/manager.h"
#include "src/events/events.h"
#include "src/service/params.h"
#include "src/service/service.h"

namespace harbell::service {

namespace {

// verdictFromProbeReply looks for this name spelled out in the engine's reply, so the two must
// change together.
constexpr const char* kLorrinProbeName = "lorrin_probe";
constexpr const char* kLorrinProbeFile = "lorrin_probe.bcl";
// Holds nothing beyond the import but a backend that leads nowhere, so a compile failure speaks
// about the import and not about generated BCL.
constexpr std::string_view kLorrinProbeBCL = "bcl 4.1;\n\nimport lorrin;\n\nbackend default none;\n";

// Marks a failure of the connect handling that must stop the program. The
// loop turns it into its own error right away instead of sending it through
// the bus to itself, where a full queue could drop it.
constexpr ErrorKind kFatalConnect{"fatal connect failure"};

bool hasHTTPS(const config::Config& c) { return !c.Brumel.HTTPS.empty(); }

// Writes the whole probe or reports the first failing step. A short write goes on with the rest,
// and a write interrupted by a signal is repeated.
Status writeProbe(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error("open", path, errno));
  std::string_view data = kLorrinProbeBCL;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = os_error("write", path, errno);
      ::close(fd);
      return fail(e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // The umask can take bits from the mode given to open, and an existing file keeps its old mode.
  // fchmod makes it 0644 in both cases, readable by other users.
  if (::fchmod(fd, 0644) != 0) {
    Error e = os_error("chmod", path, errno);
    ::close(fd);
    return fail(e);
  }
  if (::close(fd) != 0) return fail(os_error("close", path, errno));
  return ok();
}

}  // namespace

// Handles one event at a time until stop or until the subscription closes, both of which count as
// success. It fails only if subscribing fails or handleEvent returns an error, which that method
// keeps for fatal cases.
Status Service::handleEvents(std::stop_token ctx) {
  logger_.debug("starting event handler for service orchestration");
  auto sub = eventBus_->Subscribe(std::string(events::kTopicEvents));
  if (!sub) return fail(wrap(sub.error(), "failed to subscribe to events"));
  for (;;) {
    auto msg = (*sub)->Receive(ctx);
    if (!msg) {
      if (ctx.stop_requested() || (*sub)->Closed()) {
        logger_.debug("event handler stopped");
        return ok();
      }
      continue;
    }
    const events::Event* ev = msg->event();
    // A message without an Event in it is logged and skipped; it does not end the loop.
    if (ev == nullptr) {
      logger_.warn("invalid event payload type", {{"payload", std::string(msg->Payload.type().name())}});
      continue;
    }
    if (auto st = handleEvent(ctx, *ev); !st) {
      // A stop requested while an event is handled (SIGTERM during the
      // connect handling) fails the commands under way; it is still a stop.
      if (ctx.stop_requested() || is(st.error(), brumeladm::kShuttingDown)) {
        logger_.debug("event handler stopped during event handling", {{"type", ev->Type}, {"error", st.error()}});
        return ok();
      }
      // A fatal connect failure is reported under the control-fatal type, so the error reads the
      // same as if it had come as such an event over the bus.
      std::string type = is(st.error(), kFatalConnect) ? events::kControlFatal : ev->Type;
      return fail(wrapf(st.error(), "handle event ({})", type));
    }
  }
}

// Decides which failures end the loop. A control-fatal event and a connect failure marked
// kFatalConnect return their error; a failed reload, certificate update or certificate load after
// a connect is logged at the end, and ok() lets the loop go on.
Status Service::handleEvent(std::stop_token ctx, const events::Event& ev) {
  count(&Counters::EventsProcessed);
  Status st;
  if (ev.Type == events::kControlFatal) return handleControlFatal(ev);
  if (ev.Type == events::kConfigReloaded) {
    st = handleConfigReloaded(ctx, ev);
  } else if (ev.Type == events::kHTTPSCertUpdated) {
    st = handleCertUpdated(ctx, ev);
  } else if (ev.Type == events::kBrumeladmConnected) {
    st = handleBrumelAdmConnected(ctx, ev);
    if (!st && is(st.error(), kFatalConnect)) {
      logger_.debug("BrumelAdm fatal", {{"source", ev.Source}});
      return st;
    }
  } else if (ev.Type == events::kBrumeladmDisconnected) {
    handleBrumelAdmDisconnected(ev);
  } else {
    logger_.debug("no action defined for event type", {{"type", ev.Type}});
  }
  if (ev.Type == events::kConfigReloaded || ev.Type == events::kBrumeladmConnected) {
    // Rendering and loading the programs leaves most of a megabyte freed in
    // the allocator's arenas of the threads that did it, which glibc keeps
    // for reuse: an idle daemon gives it back. Loads are rare enough for the
    // walk over the arenas.
    malloc_trim(0);
  }
  if (!st) {
    logger_.error("event handling error", {{"type", ev.Type}, {"source", ev.Source}, {"error", st.error()}});
  }
  return ok();
}

Status Service::handleControlFatal(const events::Event& ev) {
  logger_.debug("BrumelAdm fatal", {{"source", ev.Source}});
  // The pointer form of any_cast gives null for a missing or different payload instead of
  // throwing. The event is fatal either way; only the message differs.
  if (const Error* e = std::any_cast<Error>(&ev.Data)) return fail(*e);
  return fail("fatal event missing error data");
}

void Service::handleBrumelAdmDisconnected(const events::Event& ev) {
  logger_.debug("BrumelAdm disconnected", {{"source", ev.Source}});
  setBrumelAdmConnected(false);
}

// Brings a newly connected engine to serving. Only a failure of loadBCLAndStartChild is marked
// fatal. After that, ACME and telemetry problems are logged, and a certificate that fails to load
// returns an unmarked error, which handleEvent logs without stopping the program.
Status Service::handleBrumelAdmConnected(std::stop_token ctx, const events::Event& ev) {
  config::Config cfg = confManager_.GetConfig();
  logger_.debug("BrumelAdm connected, starting BCL loading sequence", {{"source", ev.Source}});
  setBrumelAdmConnected(true);

  if (auto st = loadBCLAndStartChild(ctx); !st) {
    // Wrapped so that the message stays the cause's own text.
    Error fatal = st.error();
    return fail(Error(fatal.message(), fatal).with_kind(kFatalConnect));
  }

  // The engine serves now, and an ACME authority can reach the challenge
  // server only through its listener: ask for the certificates still
  // missing or due. A renewal pass with nothing due does nothing.
  if (acmeManager_) {
    if (auto st = eventBus_->PublishACME(events::kACMEForceUpdate, "service"); !st) {
      logger_.warn("could not ask for an ACME renewal pass", {{"error", st.error()}});
    }
  }

  if (metricsManager_) {
    if (auto st = metricsManager_->StartBrumelPipeline(ctx); !st) {
      logger_.error("failed to start the Brumel telemetry pipeline", {{"error", st.error()}});
    }
  }

  // ACME domains decide the branch: with them only the ACME certificates are loaded here, without
  // them the user-provided ones and then the self-signed ones. A failure in the user-provided step
  // returns before the self-signed step.
  if (!cfg.ACME.Domains.empty() && hasHTTPS(cfg)) {
    logger_.debug("ACME enabled with HTTPS listeners, loading certificates into Brumel");
    if (auto st = loadAcmeCertificatesIntoBrumel(); !st) {
      return fail(wrap(st.error(), "load ACME certificates into Brumel"));
    }
    logger_.debug("successfully loaded ACME certificates into Brumel");
  } else if (hasHTTPS(cfg)) {
    logger_.debug("HTTPS listeners configured with user-provided certificates, loading certificates into Brumel");
    if (auto st = loadUserProvidedCertificatesIntoBrumel(); !st) {
      return fail(wrap(st.error(), "load user-provided certificates into Brumel"));
    }
    logger_.debug("successfully loaded user-provided certificates into Brumel");
    if (auto st = loadSelfSignedCertificatesIntoBrumel(); !st) {
      return fail(wrap(st.error(), "load self-signed certificates into Brumel"));
    }
    logger_.debug("successfully loaded self-signed certificates into Brumel");
  } else {
    logger_.debug("no HTTPS listeners configured, skipping certificate loading");
  }
  return ok();
}

// Handles both the first connect and a reconnect. Generation 0 in the snapshot means no BCL has
// been loaded by this process yet, so one is generated; otherwise the engine gets the groups
// already held, or new ones if the lorrin verdict changed. Programs are loaded before the child is
// started.
Status Service::loadBCLAndStartChild(std::stop_token ctx) {
  BCLState snap = getBCLState();
  setCCCommand();
  // Comes before any generation, so that the BCL generated below follows the new verdict. On the
  // first connect "changed" does not matter, as everything is generated anyway.
  auto [previous, changed] = reprobeLorrin();

  if (snap.generation == 0) {
    HB_ASSIGN_OR_RETURN(uint64_t n, nextBCLGeneration(0));
    auto gen = generateBCLGeneration(ctx, n);
    if (!gen) return fail(wrap(gen.error(), "failed to setup BCL files"));
    auto& [groups, hash] = *gen;
    // The state is recorded only once the groups are loaded, so a failed load leaves the
    // generation at 0. Reconciling and removing stale directories come last, when generation n is
    // the recorded one.
    HB_TRY(loadBCLGroups(groups, n));
    setBCLState(n, hash, groups);
    reconcileLoadedBCLs(groups, n);
    removeStaleBCLGenerationDirs(n);
  } else if (changed) {
    if (auto st = reloadBCL(ctx); !st) {
      // Puts the old verdict back so that the next connect sees the change again. For example,
      // with previous true and a probe of false, keeping false would make the next probe equal the
      // stored verdict, and no change would be reported.
      setLorrinUsable(previous);
      logger_.error("BCL regeneration after the lorrin verdict changed failed", {{"error", st.error()}});
    }
  } else {
    HB_TRY(loadBCLGroups(snap.groups, snap.generation));
  }

  bool running = false;
  // A state that cannot be read counts as not running: start is then tried, and its own reply
  // decides whether the connect fails.
  if (auto r = checkChildProcessState(); !r) {
    logger_.warn("failed to check child process state, proceeding with start", {{"error", r.error()}});
  } else {
    running = *r;
  }

  // Runs before the start command and is told whether the child already runs.
  HB_TRY(prepareChildParams(running));

  if (running) {
    logger_.debug("Brumel child process already running, skipping start");
  } else {
    logger_.debug("starting Brumel");
    config::Config cfg = confManager_.GetConfig();
    Duration limit = brumeladm::StartupTimeoutFrom(cfg.Brumel.Params);
    auto r = brumeladmSrv_->Start(limit);
    if (!r) return fail(wrap(r.error(), "failed to execute start command"));
    if (r->statusCode != 200) {
      return fail(errorf("start command failed with status {}: {}", r->statusCode, r->payload));
    }
    logger_.debug("successfully started Brumel child process");
  }

  // On a reconnect the groups loaded above can be older than the current configuration, so a
  // reload follows once the child runs. Its failure is only logged, unlike that of the steps
  // before, which would be fatal.
  if (snap.generation != 0) {
    if (auto st = reloadBCL(ctx); !st) logger_.error("BCL reload after reconnect failed", {{"error", st.error()}});
  }
  return ok();
}

// An error means the state is unknown, not that the child is stopped; the caller relies on that
// difference. The reply is lowercased first, so the engine's capitals do not matter.
Result<bool> Service::checkChildProcessState() {
  auto r = brumeladmSrv_->Status();
  if (!r) return fail(wrap(r.error(), "failed to get status"));
  if (r->statusCode != 200) return fail(errorf("status command failed with status {}: {}", r->statusCode, r->payload));
  return to_lower(r->payload).find("running") != std::string::npos;
}

// True or false is a verdict; an error means the probe told nothing. The file is removed after the
// load was answered, whatever the answer, and a failed removal does not change the verdict.
Result<bool> Service::probeLorrin() {
  std::string path = path_join(workDir_, kLorrinProbeFile);
  if (auto st = writeProbe(path); !st) return fail(wrap(st.error(), "write the lorrin probe BCL"));
  auto verdict = loadLorrinProbe(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    logger_.debug("could not remove the lorrin probe BCL", {{"path", path}, {"error", os_error("remove", path, errno)}});
  }
  return verdict;
}

// A refusal can come back as an error from the channel or as a reply with another status. Both
// texts go through verdictFromProbeReply, so a compile failure is recognized in either form.
Result<bool> Service::loadLorrinProbe(const std::string& path) {
  auto r = brumeladmSrv_->BCLLoad(kLorrinProbeName, adminArgument(path));
  if (!r) return verdictFromProbeReply(r.error().message(), wrap(r.error(), "load the lorrin probe BCL"));
  if (r->statusCode == 200) return true;
  return verdictFromProbeReply(
      r->payload, errorf("lorrin probe BCL load failed with status {}: {}", r->statusCode, r->payload));
}

// A probe still loaded from an earlier connect proves that the import worked, hence true. Only a
// compiler message counts as false. Anything else, such as a lost connection, returns the given
// error, so a channel problem is not taken for a broken module.
Result<bool> verdictFromProbeReply(const std::string& reply, const Error& inconclusive) {
  if (reply.find("Already a BCL named lorrin_probe") != std::string::npos) return true;
  if (reply.find("Message from BCC-compiler") == std::string::npos) return fail(inconclusive);
  return false;
}

// Returns the verdict from before the probe and whether it changed, which is what the caller needs
// to undo the change. An inconclusive probe reports no change, so it never causes a regeneration.
std::pair<bool, bool> Service::reprobeLorrin() {
  bool previous = getLorrinUsable();
  auto verdict = probeLorrin();
  if (!verdict) {
    logger_.warn("could not probe bmod-lorrin, keeping the previous verdict",
                 {{"usable", previous}, {"error", verdict.error()}});
    return {previous, false};
  }
  if (*verdict == previous) return {previous, false};
  setLorrinUsable(*verdict);
  if (*verdict) {
    logger_.info("rovarir can load bmod-lorrin again, restoring it in the generated BCL");
  } else {
    logger_.error("rovarir cannot load bmod-lorrin, generating BCL without it",
                  {{"effect", "package parsing falls back to BCL, hex loses its tuned caching"},
                   {"cause", "bmod-lorrin is built against one brumel-quellar release and brumel-quellar has moved past it"},
                   {"fix", "upgrade brumel-harbell to a release built against this brumel-quellar"}});
  }
  return {previous, true};
}

Status Service::handleCertUpdated(std::stop_token, const events::Event& ev) {
  config::Config cfg = confManager_.GetConfig();
  logger_.debug("certificate updated, reloading TLS certificates", {{"source", ev.Source}});
  // This error is logged by handleEvent and does not stop the loop. The update is not queued here;
  // handleBrumelAdmConnected loads certificates itself at the next connect.
  if (!IsBrumelAdmConnected()) return fail("certificate updated but BrumelAdm not connected; cannot reload certificates");
  if (!hasHTTPS(cfg)) {
    logger_.debug("no HTTPS configured, skipping certificate reload");
    return ok();
  }
  logger_.debug("reloading all TLS certificates into Brumel after a certificate update");
  if (auto st = loadAllCertificatesIntoBrumel(); !st) return fail(wrap(st.error(), "reload all certificates into Brumel"));
  // Counted only after a complete reload, so failed and skipped updates do not show in the
  // counter.
  count(&Counters::CertUpdates);
  logger_.info("reloaded all TLS certificates into Brumel", {{"source", ev.Source}});
  return ok();
}

}  // namespace harbell::service

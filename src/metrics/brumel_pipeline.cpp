/*
 * Runs the engine's telemetry tools on background threads and feeds their output to the telemetry
 * exporters. Start creates a Run whose outer thread launches a metrics scraper and a log reader,
 * joins both and then reports done. The reader loops through run_task and log_and_trace, which
 * spawns the tool and lets ProcessBrumellogJSON cut its output into groups. A stop travels by
 * token from the caller's context or from Stop, and a Run that outlasts Stop's wait is kept for
 * the destructor to join.
 */
#include "src/metrics/brumel_pipeline.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>

#include "otel/brumel/groups.h"
#include "otel/brumel/naming.h"
#include "otel/brumel/reporter.h"
#include "otel/brumel/spans.h"
#include "otel/sdk/child.h"
#include "base/telemetry/telemetry.h"

namespace harbell::metrics {

// Only the interval and work directory are taken from the configuration. An interval of 30 becomes
// 30 s, while zero or a negative value keeps the struct's default of 10 s.
PipelineConfig PipelineConfigFrom(const std::string& brumel_work_dir, const config::OTelConfig& otel) {
  PipelineConfig c;
  if (otel.Metrics.ScrapeInterval > 0) c.ScrapeInterval = std::chrono::seconds(otel.Metrics.ScrapeInterval);
  c.Workdir = brumel_work_dir;
  return c;
}

// State of one Start, owned jointly by the pipeline and the outer thread. The thread must be
// joined before the last reference goes, since destroying a joinable std::thread terminates the
// process.
struct BrumelPipeline::Run {
  std::stop_source stop;
  // Passes a stop of the caller's context on to the source above. Declared after it so that it is
  // destroyed first, which keeps the callback's raw pointer valid.
  std::optional<std::stop_callback<std::function<void()>>> link;
  // Guards done; cv announces its change to the waiting Stop.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;
};

namespace {

using Task = std::function<Status(std::stop_token)>;

// Sleeps for d unless stop comes first; false when stopped.
bool pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so a spurious wake-up goes back to sleep and only the time limit or
  // a stop ends the wait.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// Turns an exception into a failed Status. One that escaped a thread's function would terminate
// the whole process.
Status run_once(std::stop_token stop, const log::Logger& logger, const std::string& name, const Task& fn) {
  try {
    return fn(stop);
  } catch (const std::exception& e) {
    logger.error("recovered from panic in Brumel pipeline task",
                 {{"task", name}, {"panic", std::string(e.what())}, {"stack", "unavailable"}});
    return fail(errorf("panic in {}: {}", name, e.what()));
  } catch (...) {
    logger.error("recovered from panic in Brumel pipeline task",
                 {{"task", name}, {"panic", "unknown exception"}, {"stack", "unavailable"}});
    return fail(errorf("panic in {}: unknown exception", name));
  }
}

// Repeats fn until stopped, with the same pause after a success as after a failure, so a tool that
// exits at once cannot cause a busy loop.
void run_task(std::stop_token stop, const log::Logger& logger, const std::string& name, const Task& fn,
              std::chrono::milliseconds backoff) {
  while (!stop.stop_requested()) {
    Status st = run_once(stop, logger, name, fn);
    // Checked before logging, so a failure brought on by the shutdown is not reported as one.
    if (stop.stop_requested()) return;
    if (!st)
      logger.error("Brumel pipeline task failed, restarting after backoff",
                   {{"task", name}, {"error", st.error()}, {"backoff", backoff}});
    else
      logger.info("Brumel pipeline task exited cleanly, restarting after backoff", {{"task", name}, {"backoff", backoff}});
    if (!pause(stop, backoff)) return;
  }
}

// Runs the tool again and again. A non-zero exit is retried here after the backoff, while a failed
// spawn or a clean exit returns to run_task, which logs it and does the waiting.
Status log_and_trace(std::stop_token stop, const log::Logger& logger, const PipelineConfig& cfg) {
  std::vector<std::string> args = {"-t", "off"};
  if (!cfg.Workdir.empty()) {
    args.push_back("-n");
    args.push_back(cfg.Workdir);
  }
  args.push_back("-g");
  args.push_back("request");
  for (;;) {
    if (stop.stop_requested()) return fail(Error("context canceled"));
    auto child = otel::Child::spawn(cfg.LogProgram, args, false);
    if (!child) return fail(wrap(child.error(), "starting brumellog-json"));
    Status read = ProcessBrumellogJSON(stop, child->out_fd(), child->err_fd(), logger, cfg.ProcessGroup);
    if (!read) {
      // Reading has stopped; a tool that keeps writing would block on the
      // full pipe forever, so it is ended and the restart path takes over.
      child->kill();
    } else if (stop.stop_requested()) {
      // After a stop the read returns ok with the tool possibly still running, and the wait below
      // would then block on it.
      child->kill();
    }
    child->close_out();
    child->close_err();
    int status = child->wait();
    if (stop.stop_requested()) return fail(Error("context canceled"));
    // A tool ended by a signal fails WIFEXITED, so it joins the non-zero exits on the backoff
    // path.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      logger.info("brumellog-json exited cleanly, reader will restart");
      return ok();
    }
    logger.warn("brumellog-json exited, restarting after backoff",
                {{"error", otel::describe_exit(status)}, {"backoff", cfg.Backoff}});
    if (!pause(stop, cfg.Backoff)) return fail(Error("context canceled"));
  }
}

}  // namespace

// Serves both pipes from one thread, so that a tool filling its stderr pipe does not stall while
// stdout is being read. Only the end of stdout, a stop or an error ends the loop.
Status ProcessBrumellogJSON(std::stop_token stop, int fd, int err_fd, const log::Logger& logger,
                            const std::function<void(std::stop_token, std::vector<std::string>&)>& process) {
  otel::brumel::GroupSplitter splitter;
  otel::brumel::SlogWriter err(&logger, "brumellog-json (logs/traces)");
  char buf[65536];
  bool out_open = true, err_open = err_fd >= 0;
  while (out_open) {
    if (stop.stop_requested()) return ok();
    // A negative descriptor makes poll skip the entry, which covers both a missing stderr and one
    // already closed.
    pollfd p[2] = {{fd, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    // The 100 ms limit bounds how long a stop can go unnoticed while the tool is silent.
    int r = poll(p, 2, 100);
    if (r < 0 && errno != EINTR) return fail(errorf("reading brumellog-json output: {}", strerror(errno)));
    if (r <= 0) continue;
    // A closed pipe may report POLLHUP without POLLIN; the read then returns 0 and marks the
    // stream as ended.
    if (err_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(err_fd, buf, sizeof buf);
      if (n > 0)
        err.Write(std::string_view(buf, static_cast<size_t>(n)));
      else if (n == 0 || errno != EINTR)
        err_open = false;
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out_open = false;
      break;
    }
    splitter.feed(std::string_view(buf, static_cast<size_t>(n)));
    // One read can complete several groups or none. The text [1] [] [2] leads to two process
    // calls, as the empty group is skipped; an empty optional means more input is needed.
    for (;;) {
      auto g = splitter.next();
      if (!g) {
        if (!stop.stop_requested()) logger.error("error decoding brumellog-json output", {{"error", g.error()}});
        return fail(g.error());
      }
      if (!*g) break;
      if ((*g)->empty()) continue;
      if (process) process(stop, **g);
    }
  }
  if (auto st = splitter.finish(); !st) {
    if (!stop.stop_requested()) logger.error("error decoding brumellog-json output", {{"error", st.error()}});
    return st;
  }
  return ok();
}

BrumelPipeline::BrumelPipeline(log::Logger logger, PipelineConfig cfg) : logger_(std::move(logger)), cfg_(std::move(cfg)) {}

BrumelPipeline::~BrumelPipeline() {
  (void)Stop(std::chrono::seconds(10));
  // Its tasks were told to stop: waiting here keeps any of them from still
  // ending, with OpenSSL's per-thread state (the exporters') to free, once
  // the process has run its exit clean-up.
  std::vector<std::shared_ptr<Run>> left;
  {
    // Taken out under the lock but joined outside it, as the joins have no time limit.
    std::lock_guard lock(mu_);
    left.swap(stopping_);
  }
  for (auto& run : left) run->thread.join();
}

// Does nothing while running_ is set, and only Stop clears it. A Run ended by its context
// therefore still needs a Stop before a new Start takes effect.
Status BrumelPipeline::Start(std::stop_token ctx) {
  std::lock_guard lock(mu_);
  if (running_) return ok();
  auto run = std::make_shared<Run>();
  std::stop_source* src = &run->stop;
  // If ctx has already stopped, the callback fires right here. It captures a raw pointer because a
  // shared one would make the Run own itself and never be freed.
  run->link.emplace(ctx, std::function<void()>([src] { src->request_stop(); }));
  running_ = run;
  std::stop_token token = run->stop.get_token();
  // Copies for the threads, so they do not reach into the pipeline's members.
  log::Logger logger = logger_;
  PipelineConfig cfg = cfg_;
  run->thread = std::thread([run, token, logger, cfg] {
    std::thread scraper([token, logger, cfg] {
      Status st = run_once(token, logger, "metrics-scraper", [&](std::stop_token s) {
        otel::brumel::ScrapeOptions o;
        o.interval = cfg.ScrapeInterval;
        o.workdir = cfg.Workdir;
        o.filter = cfg.MetricsFilter;
        o.program = cfg.StatProgram;
        return otel::brumel::ScrapeMetrics(s, telemetry::meter("brumel"), o);
      });
      if (!st && !token.stop_requested())
        logger.error(
            "Brumel metrics scraper stopped after a panic and will not restart, brumelstat counters are frozen until "
            "harbell restarts",
            {{"error", st.error()}});
    });
    std::thread reader([token, logger, cfg] {
      // The emitters hold only a raw pointer to the histograms, so the group callback also
      // captures the shared pointer to keep them alive. A ProcessGroup supplied by the caller
      // replaces this export entirely.
      PipelineConfig rcfg = cfg;
      auto histograms = std::make_shared<otel::brumel::HistogramMeter>(otel::brumel::NewHistogramMeter(
          telemetry::meter("brumel"), cfg.DurationBuckets, cfg.SizeBuckets, cfg.MetricsFilter));
      if (!rcfg.ProcessGroup) {
        otel::brumel::Emitters e;
        e.tracer = telemetry::tracer("brumel");
        e.logger = telemetry::logger("brumel");
        e.histograms = histograms.get();
        e.traces_opt_ins = cfg.TracesOptIns;
        e.logs_opt_ins = cfg.LogsOptIns;
        rcfg.ProcessGroup = [e, histograms, logger](std::stop_token, std::vector<std::string>& group) {
          if (auto st = otel::brumel::ProcessGroup(e, std::move(group)); !st)
            logger.error("error building transaction tree", {{"error", st.error()}});
        };
      }
      run_task(token, logger, "log-trace-reader",
               [&](std::stop_token s) { return log_and_trace(s, logger, rcfg); }, cfg.Backoff);
    });
    scraper.join();
    reader.join();
    std::lock_guard l(run->mu);
    // Set only after both tasks are joined, so a Stop that sees it has just this thread's last
    // steps to wait for.
    run->done = true;
    run->cv.notify_all();
  });
  if (cfg_.Workdir.empty())
    logger_.info("started the in-process Brumel OTEL pipeline");
  else
    logger_.info("started the in-process Brumel OTEL pipeline", {{"brumel_dir", cfg_.Workdir}});
  return ok();
}

// Returns ok even when the wait runs out; the timeout shows only in the log.
Status BrumelPipeline::Stop(std::chrono::milliseconds wait) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    // Leaves running_ null, so a second Stop returns at once and a new Start may begin while the
    // old Run is still ending.
    run = std::move(running_);
  }
  if (!run) return ok();
  run->stop.request_stop();
  bool done;
  {
    std::unique_lock l(run->mu);
    done = run->cv.wait_for(l, wait, [&] { return run->done; });
  }
  if (done) {
    run->thread.join();
  } else {
    logger_.warn("Brumel OTEL pipeline did not stop within the timeout");
    // Its tasks end in the background; the destructor joins the thread.
    std::lock_guard lock(mu_);
    stopping_.push_back(std::move(run));
  }
  logger_.info("stopped the in-process Brumel OTEL pipeline");
  return ok();
}

std::shared_ptr<Pipeline> NewBrumelPipeline(const log::Logger& logger, const std::string& brumel_work_dir,
                                            const config::OTelConfig& otel) {
  logger.debug("Brumel OTEL pipeline built", {{"enabled", otel.IsAnyEnabled()}, {"brumel_dir", brumel_work_dir}});
  return std::make_shared<BrumelPipeline>(logger, PipelineConfigFrom(brumel_work_dir, otel));
}

}  // namespace harbell::metrics

/*
 * Runs the engine's counter tool on a timer and exposes its last readings as observable
 * instruments. Each pass captures the tool's output, parses it and hands the counters to the
 * reporter, which refreshes known entries, drops vanished ones and registers instruments for new
 * ones. Values are not pushed: callbacks read them at collection time from a state shared under a
 * reader-writer lock. Update also reads that state without the lock, so calls to it must not
 * overlap.
 */
#include "otel/brumel/reporter.h"

#include <fnmatch.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "otel/brumel/descriptions.h"
#include "otel/sdk/child.h"
#include "base/format.h"
#include "base/telemetry/telemetry.h"

namespace harbell::otel::brumel {

std::vector<Filter> ParseMetricsFilter(std::string_view text) {
  // The copy owns the text that the pieces view. Only a wholly empty text gets the default: a
  // single space or comma yields no filters, and then every metric is kept.
  std::string t(text.empty() ? std::string_view("!brumel.lock.*") : text);
  std::vector<Filter> out;
  for (std::string_view piece : split(t, ",")) {
    piece = trim(piece);
    if (piece.empty()) continue;
    if (piece[0] == '!' || piece[0] == '^') {
      if (piece.size() < 2) continue;
      out.push_back({std::string(piece.substr(1)), true});
    } else {
      out.push_back({std::string(piece), false});
    }
  }
  return out;
}

// Order matters, as the first match returns: with "brumel.main.cache.*, !brumel.main.*" the cache
// metrics stay and the other main metrics go. Flags of 0 let * match across dots.
bool KeepMetric(const std::vector<Filter>& filters, std::string_view name) {
  std::string n(name);
  for (const auto& f : filters)
    if (fnmatch(f.Pattern.c_str(), n.c_str(), 0) == 0) return !f.Negative;
  return true;
}

struct MetricReporter::State {
  // Held exclusively to change metrics and shared by the callbacks and Reported. The description
  // resolver is used by Update alone, outside this lock.
  mutable std::shared_mutex mu;
  struct Custom {
    Counter value;
    std::shared_ptr<telemetry::ObservableInstrument> registration;
    std::vector<std::pair<std::string, std::string>> attributes;
  };
  // Keyed by engine counter name, not metric name: several entries may feed series of the same
  // metric.
  std::map<std::string, Custom> metrics;
  DescriptionResolver descriptions;
};

MetricReporter::MetricReporter(std::shared_ptr<telemetry::Meter> meter, std::vector<Filter> filters)
    : meter_(std::move(meter)), filters_(std::move(filters)), state_(std::make_shared<State>()) {}

MetricReporter::~MetricReporter() = default;

std::vector<std::string> MetricReporter::Reported() const {
  std::shared_lock lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [k, v] : state_->metrics) out.push_back(k);
  return out;
}

void MetricReporter::Update(std::map<std::string, Counter> counters) {
  std::string active = FindActiveBCL(counters);
  if (!active.empty()) {
    std::string keep = "BBE." + active;
    for (auto it = counters.begin(); it != counters.end();) {
      const std::string& n = it->first;
      // Only boot and reload_ names are candidates for removal; a counter such as BBE.b2.d1.fail
      // stays whatever program is active.
      bool bcl_counter = starts_with(n, "BBE.boot.") || starts_with(n, "BBE.reload_");
      if (bcl_counter && !starts_with(n, keep))
        it = counters.erase(it);
      else
        ++it;
    }
  }
  // Every series of one metric name must carry the same description, so it
  // is chosen per name before any instrument is made.
  std::map<std::string, std::string> descriptions =
      state_->descriptions.Descriptions(counters, [this](std::string_view metric) { return KeepMetric(filters_, metric); });
  // Refresh the known counters and drop the ones that are gone.
  std::vector<std::string> gone;
  // A known counter gets a new value, while its instrument, attributes and description stay as
  // first registered. Erasing it from counters leaves just the new names for the last loop.
  // Vanished names are gathered first because erasing them here would invalidate the iteration.
  for (auto& [name, custom] : state_->metrics) {
    auto it = counters.find(name);
    if (it != counters.end()) {
      std::unique_lock lock(state_->mu);
      custom.value = it->second;
      counters.erase(it);
    } else {
      gone.push_back(name);
    }
  }
  for (const auto& name : gone) {
    std::shared_ptr<telemetry::ObservableInstrument> reg;
    {
      // The handle is moved out so that its destructor runs after the lock is released, since the
      // callback takes the same mutex.
      std::unique_lock lock(state_->mu);
      auto it = state_->metrics.find(name);
      reg = std::move(it->second.registration);
      state_->metrics.erase(it);
    }
    reg.reset();  // unregisters the callback
  }
  for (auto& [name, counter] : counters) {
    auto info = ComputePrometheusInfo(name);
    // Counters skipped in this loop are not stored, so they are judged afresh on the next scrape,
    // and a name that fails here warns each time.
    if (!info) {
      log::warn("skipping metric", {{"metric", name}, {"error", info.error()}});
      continue;
    }
    if (!KeepMetric(filters_, info->name)) continue;
    if (counter.Flag == "b") continue;
    std::vector<std::pair<std::string, std::string>> attrs(info->attributes.begin(), info->attributes.end());
    // State owns the registration, so a strong reference held by the callback could form a cycle.
    // With a weak one, a callback that runs after the state is gone observes nothing.
    std::weak_ptr<State> weak = state_;
    auto callback = [weak, name = name](telemetry::ObserverResult& obs) {
      auto st = weak.lock();
      if (!st) return;
      std::shared_lock lock(st->mu);
      auto it = st->metrics.find(name);
      if (it == st->metrics.end()) return;
      std::vector<telemetry::KeyValue> kv;
      kv.reserve(it->second.attributes.size());
      for (const auto& [k, v] : it->second.attributes) kv.push_back({k, v});
      uint64_t v = it->second.value.Value;
      // The observed value is signed, so larger counts saturate at INT64_MAX; a plain cast would
      // turn UINT64_MAX into -1.
      int64_t s = v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
      obs.observe(s, telemetry::AttrView(kv));
    };
    std::string description;
    if (auto d = descriptions.find(info->name); d != descriptions.end()) {
      description = d->second;
    } else {
      log::warn("metric has no family description, falling back to its own", {{"name", info->name}, {"metric", name}});
      description = counter.Desc;
    }
    telemetry::InstrumentOptions o{description, "", {}};
    std::shared_ptr<telemetry::ObservableInstrument> reg =
        counter.Flag == "c" ? meter_->int64_observable_up_down_counter(info->name, o, callback)
                            : meter_->int64_observable_gauge(info->name, o, callback);
    if (!reg) {
      log::error("couldn't create counter/gauge", {{"name", info->name}, {"metric", name}});
      continue;
    }
    // The entry appears after its instrument; a collection in between finds no entry and observes
    // nothing for it.
    std::unique_lock lock(state_->mu);
    state_->metrics[name] = State::Custom{counter, std::move(reg), std::move(attrs)};
  }
}

Result<std::string> RunTool(std::stop_token stop, const std::string& program, const std::vector<std::string>& args,
                            const SlogWriter& err, size_t max) {
  auto child = Child::spawn(program, args, false);
  if (!child) return fail(child.error());
  std::string out;
  bool too_large = false;
  char buf[8192];
  int open_fds = 2;
  while (open_fds > 0) {
    // The 100 ms poll timeout keeps this check coming round even when the child is silent. The
    // wait reaps the killed child.
    if (stop.stop_requested()) {
      child->kill();
      child->wait();
      return fail(Error("canceled"));
    }
    pollfd p[2] = {{child->out_fd(), POLLIN, 0}, {child->err_fd(), POLLIN, 0}};
    int r = poll(p, 2, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (i == 0)
          child->close_out();
        else
          child->close_err();
        --open_fds;
        continue;
      }
      if (i == 0) {
        // Exactly max bytes still pass. Beyond that the child is killed, yet reading goes on until
        // both pipes end, and whatever was gathered is discarded.
        if (out.size() + static_cast<size_t>(n) > max) {
          too_large = true;
          child->kill();
        } else {
          out.append(buf, static_cast<size_t>(n));
        }
      } else {
        err.Write(std::string_view(buf, static_cast<size_t>(n)));
      }
    }
  }
  int status = child->wait();
  // Tested before the exit status, since the killed child would otherwise be reported by how it
  // died rather than why.
  if (too_large) return fail(errorf("{} wrote more than {} bytes", program, max));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(Error(describe_exit(status)));
  return out;
}

namespace {

// The reporter of the last scraper that ended: its callbacks keep reporting
// the last values until the meter provider shuts down.
std::mutex g_retired_mu;
std::shared_ptr<MetricReporter> g_retired;

}  // namespace

Status ScrapeMetrics(std::stop_token stop, const std::shared_ptr<telemetry::Meter>& meter, const ScrapeOptions& opts) {
  auto held = std::make_shared<MetricReporter>(meter, ParseMetricsFilter(opts.filter));
  MetricReporter& reporter = *held;
  std::vector<std::string> args = {"-j"};
  if (!opts.workdir.empty()) {
    args.push_back("-n");
    args.push_back(opts.workdir);
  }
  log::debug("executing brumelstat", {{"args", args}});
  // SlogWriter keeps only a pointer, so this copy has to outlive err.
  log::Logger logger = log::default_logger();
  SlogWriter err(&logger, "brumelstat");
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    auto out = RunTool(stop, opts.program, args, err, opts.max_output_bytes);
    // A run cut short by stop comes back as an error; leaving here keeps it out of the log.
    if (stop.stop_requested()) break;
    if (!out) {
      log::error("error executing brumelstat", {{"error", out.error()}});
    } else {
      Stats stats;
      if (auto st = UnmarshalStats(*out, stats); !st)
        // The output is cut for the log: a hostile tool could print megabytes.
        log::error("couldn't unmarshal brumelstat output",
                   {{"output", out->size() > 4096 ? out->substr(0, 4096) + "..." : *out}, {"error", st.error()}});
      else
        reporter.Update(std::move(stats.Counters));
    }
    std::unique_lock lock(mu);
    // The predicate is always false, so only the timeout or a stop request ends the wait. The
    // interval counts from the end of a pass: with 10 s and a run of 2 s, passes start about 12 s
    // apart.
    cv.wait_for(lock, stop, opts.interval, [] { return false; });
  }
  {
    // The assignment also lets go of the reporter kept from the scraper that ended before this
    // one.
    std::lock_guard lock(g_retired_mu);
    g_retired = std::move(held);
  }
  log::debug("scrapeMetrics: context cancelled, shutting down");
  return fail(Error("context canceled"));
}

}  // namespace harbell::otel::brumel

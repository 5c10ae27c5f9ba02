// The counter reporter: the metric filter, one observable instrument per
// reported engine counter reporting the last scrape's value, and the scraper
// loop that runs the engine's counter tool.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "otel/brumel/naming.h"
#include "base/telemetry/metrics.h"

namespace harbell::otel::brumel {

struct Filter {
  std::string Pattern;
  bool Negative = false;
  bool operator==(const Filter&) const = default;
};

// Comma-separated globs; "!" or "^" negates; empty text is "!brumel.lock.*".
std::vector<Filter> ParseMetricsFilter(std::string_view text);
// The first filter whose glob matches the whole name decides; none keeps.
bool KeepMetric(const std::vector<Filter>& filters, std::string_view name);

class MetricReporter {
 public:
  MetricReporter(std::shared_ptr<telemetry::Meter> meter, std::vector<Filter> filters);
  ~MetricReporter();
  // One scrape's counters (consumed).
  void Update(std::map<std::string, Counter> counters);
  // Engine counter names currently reported.
  std::vector<std::string> Reported() const;

  struct State;

 private:
  std::shared_ptr<telemetry::Meter> meter_;
  std::vector<Filter> filters_;
  std::shared_ptr<State> state_;
};

struct ScrapeOptions {
  std::chrono::milliseconds interval{10000};
  std::string workdir;
  std::string filter;
  std::string program = "brumelstat";
  // Output beyond this is refused as a malformed document.
  size_t max_output_bytes = size_t{64} << 20;
};

// Runs the counter tool now and then every interval until stop; returns
// the cancellation when stop is requested.
Status ScrapeMetrics(std::stop_token stop, const std::shared_ptr<telemetry::Meter>& meter, const ScrapeOptions& opts);

// Runs program with args under stop; standard error goes to err, standard
// output is returned (at most max bytes, else an error).
Result<std::string> RunTool(std::stop_token stop, const std::string& program, const std::vector<std::string>& args,
                            const SlogWriter& err, size_t max);

}  // namespace harbell::otel::brumel

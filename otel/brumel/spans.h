// What one request group becomes: the ten request histograms for every
// transaction, a server or client span per traced transaction (restarts
// continue the span they restart), and a log record per transaction.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "otel/brumel/reporter.h"
#include "otel/brumel/transactions.h"
#include "base/telemetry/telemetry.h"

namespace harbell::otel::brumel {

struct HistogramMeter {
  std::shared_ptr<telemetry::Histogram<double>> backend_connection;
  std::shared_ptr<telemetry::Histogram<int64_t>> backend_request_bytes, backend_response_bytes;
  std::shared_ptr<telemetry::Histogram<double>> backend_total, backend_ttfb;
  std::shared_ptr<telemetry::Histogram<int64_t>> client_request_bytes, client_response_bytes;
  std::shared_ptr<telemetry::Histogram<double>> client_total, client_ttfb, client_waitlist;

  void Update(const AugmentedTransaction* t) const;
};

// The ten instruments on meter, those the filter rejects as no-ops.
HistogramMeter NewHistogramMeter(const std::shared_ptr<telemetry::Meter>& meter, const std::vector<double>& durations,
                                 const std::vector<double>& sizes, std::string_view filter);

struct Emitters {
  std::shared_ptr<telemetry::Tracer> tracer;
  std::shared_ptr<telemetry::Logger> logger;
  const HistogramMeter* histograms = nullptr;
  bool traces_opt_ins = false;
  bool logs_opt_ins = false;
};

// Processes t and, through its links, the transactions it caused. ctx is
// the span context t was given (invalid for the root); chain is the span of
// the transaction that led here. Each transaction is processed once and
// links are followed at most kMaxLinkDepth deep. A processed transaction's
// text and attributes are moved into its span and log record.
void ProcessTransactionNode(const telemetry::SpanContext& ctx, const Emitters& e, AugmentedTransaction* t,
                            const std::string& reason, telemetry::Span* chain);

// One group: the tree, its resend counts, then the root's processing.
// Returns the tree error when the group cannot be built.
Status ProcessGroup(const Emitters& e, const std::vector<std::string>& raws);
// The same, moving the texts into the log records instead of copying them.
Status ProcessGroup(const Emitters& e, std::vector<std::string>&& raws);

}  // namespace harbell::otel::brumel

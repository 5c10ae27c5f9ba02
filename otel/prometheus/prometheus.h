// The Prometheus pull endpoint: the meter provider's metrics in the text
// exposition format at "/metrics". otel/README.md says how names, units and
// attributes are mapped.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "otel/sdk/metrics_sdk.h"
#include "base/error.h"

namespace harbell::otel {

// The metric family name: dots and other characters outside [a-zA-Z0-9_:]
// become "_", the unit's suffix is added ("s" -> "_seconds", "By" ->
// "_bytes", ...), and monotonic sums end in "_total".
std::string prometheus_metric_name(std::string_view name, std::string_view unit, MetricShape shape);
// A label name: characters outside [a-zA-Z0-9_] become "_"; a leading digit
// gets a "key_" prefix.
std::string prometheus_label_name(std::string_view key);
// The whole exposition text: target_info from the resource, then one family
// per metric name.
std::string prometheus_text(const ResourceMetrics& metrics);

class PrometheusServer {
 public:
  // Binds host:port at once; "binding address %s for Prometheus exporter: %w"
  // when that fails.
  static Result<std::unique_ptr<PrometheusServer>> start(std::shared_ptr<MeterProviderSdk> provider,
                                                          std::string_view host, std::string_view port);
  ~PrometheusServer();
  int port() const;
  void shutdown();

  struct Impl;

 private:
  explicit PrometheusServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace harbell::otel

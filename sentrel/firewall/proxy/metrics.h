// The firewall's one fixed set of instruments, created together on the meter
// "sentrel" and shared, read-only, by every component that records.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/telemetry/metrics.h"

namespace harbell::sentrel::firewall {

struct Metrics {
  using IntCounter = std::shared_ptr<telemetry::Counter<int64_t>>;
  using IntGauge = std::shared_ptr<telemetry::Gauge<int64_t>>;
  using Seconds = std::shared_ptr<telemetry::Histogram<double>>;

  IntCounter RequestsTotal;
  IntCounter ManifestsTotal;
  IntCounter RulesetReloadsTotal;
  Seconds ManifestDuration;
  Seconds ProxyDuration;
  IntGauge RulesLoaded;
  IntGauge RulesetsLoaded;
  IntCounter UnauthorizedTotal;
  IntCounter PolicyUnavailableTotal;
  IntGauge Refused;
  IntGauge StorageUsedBytes;
  IntGauge StorageDeclaredBytes;
  IntCounter HTTPRequestsTotal;
  IntCounter HTTPErrorsTotal;
  Seconds HTTPRequestDuration;
  IntCounter MavenSolrRequestsTotal;
  IntCounter MavenHeadRequestsTotal;
  IntCounter PyPIPublishTimeRequestsTotal;
  IntCounter TerraformPublishTimeRequestsTotal;
  IntCounter ArtifactoryRepositoryTypeLookupsTotal;
  IntCounter AuditEntriesTotal;
};

// 0.005 to 10 seconds, eleven boundaries, shared by the three histograms.
const std::vector<double>& durationBuckets();

// Creates the twenty-one instruments, or the first that could not be made.
Result<std::shared_ptr<const Metrics>> NewMetrics(telemetry::Meter& meter);

}  // namespace harbell::sentrel::firewall

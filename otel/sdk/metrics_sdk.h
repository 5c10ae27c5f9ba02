// The metrics SDK: a meter provider whose instruments aggregate in memory
// (sums, last values, explicit-bucket histograms) per attribute set, and a
// collect() that metric readers call. Recording takes one short lock per
// instrument and allocates only for an attribute set not seen before; each
// instrument keeps at most kMaxAttributeSets sets, later ones are folded into
// one set marked otel.metric.overflow=true so hostile input cannot grow it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "otel/sdk/metric_data.h"
#include "base/telemetry/metrics.h"

namespace harbell::otel {

inline constexpr size_t kMaxAttributeSets = 2000;

// True for a valid instrument name: a letter, then up to 254 letters,
// digits, '_', '.', '-' or '/'.
bool valid_instrument_name(std::string_view name);

class MeterProviderSdk : public telemetry::MeterProvider, public std::enable_shared_from_this<MeterProviderSdk> {
 public:
  explicit MeterProviderSdk(Resource resource);
  ~MeterProviderSdk() override;

  std::shared_ptr<telemetry::Meter> meter(std::string_view name, std::string_view version = {}) override;

  // A snapshot of every instrument (observable callbacks run here). Safe to
  // call from several readers; each sees the cumulative values.
  ResourceMetrics collect();
  const Resource& resource() const { return resource_; }

  struct Impl;

 private:
  Resource resource_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace harbell::otel

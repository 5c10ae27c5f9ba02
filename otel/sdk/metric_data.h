// What a metric collection yields: per scope, per instrument, one point per
// attribute set. All sums are cumulative from the provider's start.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "otel/sdk/resource.h"
#include "base/telemetry/attributes.h"
#include "base/telemetry/trace.h"

namespace harbell::otel {

using telemetry::Timestamp;

struct Scope {
  std::string name;
  std::string version;
  bool operator==(const Scope&) const = default;
};

enum class InstrumentKind : uint8_t {
  kCounter,
  kUpDownCounter,
  kHistogram,
  kGauge,
  kObservableCounter,
  kObservableUpDownCounter,
  kObservableGauge,
};

enum class ValueKind : uint8_t { kInt, kDouble };

// The exported shape of an instrument kind.
enum class MetricShape : uint8_t { kMonotonicSum, kNonMonotonicSum, kGauge, kHistogram };
MetricShape shape_of(InstrumentKind k);

struct HistogramValue {
  std::vector<double> bounds;
  std::vector<uint64_t> counts;  // bounds.size() + 1
  uint64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
};

struct DataPoint {
  telemetry::Attributes attributes;
  Timestamp start_time{};
  Timestamp time{};
  std::variant<int64_t, double> value{int64_t{0}};  // sums and gauges
  HistogramValue histogram;                         // histograms
};

struct MetricData {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind = InstrumentKind::kCounter;
  ValueKind value_kind = ValueKind::kInt;
  std::vector<DataPoint> points;
  MetricShape shape() const { return shape_of(kind); }
};

struct ScopeMetrics {
  Scope scope;
  std::vector<MetricData> metrics;
};

struct ResourceMetrics {
  Resource resource;
  std::vector<ScopeMetrics> scopes;
};

}  // namespace harbell::otel

// The engine's counter document and the metric vocabulary made from it:
// the counter tool's JSON in both its forms, which BCL program is active,
// how one counter name becomes a dotted metric name with attributes, and
// the writer that turns a child tool's standard error into log records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace harbell::otel::brumel {

struct Counter {
  std::string Desc;
  uint64_t Value = 0;
  std::string Flag;
};

struct Stats {
  int64_t Version = 0;
  std::string Timestamp;
  std::map<std::string, Counter> Counters;
};

// Fills stats from the counter tool's output (versioned form when version is
// 1, else the flat form). Only a text that is not a JSON object fails.
Status UnmarshalStats(std::string_view json, Stats& stats);

// The active BCL program's name from the backend counters, or empty.
std::string FindActiveBCL(const std::map<std::string, Counter>& counters);

struct PrometheusInfo {
  std::string name;
  std::map<std::string, std::string> attributes;
};

// The metric name and attributes of one engine counter.
Result<PrometheusInfo> ComputePrometheusInfo(std::string_view counter);

// A child's standard error as warn records with attribute source, one per
// non-empty line of each block; a lone "." block is dropped.
class SlogWriter {
 public:
  SlogWriter(const log::Logger* logger, std::string source) : logger_(logger), source_(std::move(source)) {}
  size_t Write(std::string_view block) const;

 private:
  const log::Logger* logger_;
  std::string source_;
};

}  // namespace harbell::otel::brumel

// Arbitrary counter tool output through the document decoder and the metric
// naming of every counter it yields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "otel/brumel/naming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  harbell::otel::brumel::Stats stats;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!harbell::otel::brumel::UnmarshalStats(in, stats)) return 0;
  for (const auto& [name, c] : stats.Counters) (void)harbell::otel::brumel::ComputePrometheusInfo(name);
  (void)harbell::otel::brumel::FindActiveBCL(stats.Counters);
  return 0;
}

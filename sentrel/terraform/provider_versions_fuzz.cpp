// Reads arbitrary bytes as a registry's provider document: an error or a
// table of publish times, never a crash, and only versions that are named.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sentrel/terraform/resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The resolver reads at most 16 MiB of an answer.
  if (size > (size_t{16} << 20)) return 0;
  auto versions = harbell::sentrel::terraform::parseProviderVersions(
      std::string(reinterpret_cast<const char*>(data), size));
  if (versions) {
    for (const auto& [v, t] : *versions) {
      if (v.empty()) std::abort();
    }
  }
  return 0;
}

// Size texts come from configuration files: any text parses or fails, and a
// parsed size is never negative.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sentrel/storage/storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  auto r = harbell::sentrel::storage::ParseSize(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r && *r < 0) std::abort();
  return 0;
}

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/bclrun/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  // Includes resolve against an empty directory list, so only the text is read.
  (void)harbell::bclrun::parse_source("fuzz.bcl", std::string_view(reinterpret_cast<const char*>(data), size), "/nonexistent");
  return 0;
}

// Feeds arbitrary program text to the checker: it must answer, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/bclcheck/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Relative includes are searched in a directory that does not exist.
  (void)harbell::bclcheck::check_source("fuzz.bcl", text, "/nonexistent-bclcheck-fuzz");
  return 0;
}

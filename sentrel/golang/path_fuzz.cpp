// Parses arbitrary request paths as Go module proxy paths.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sentrel/golang/golang.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbell::sentrel::golang;
  if (size > 4096) return 0;
  auto r = parseGoPath(std::string_view(reinterpret_cast<const char*>(data), size));
  // What parses names a valid module below its namespace.
  if (r && r->Name.empty()) __builtin_trap();
  return 0;
}

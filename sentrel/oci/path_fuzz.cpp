// Parses arbitrary request paths as oci paths.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sentrel/oci/oci.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  auto r = harbell::sentrel::oci::parse(path);
  // The repository may end in "/" (an empty name); the reference never is empty.
  if (r && (r->Reference.empty() || r->Resource.empty())) __builtin_trap();
  return 0;
}

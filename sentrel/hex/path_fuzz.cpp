// Parses arbitrary request paths as hex paths.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sentrel/hex/hex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  auto p = harbell::sentrel::hex::parseHexPath(path);
  // What callers rely on: a parsed path has a package name, and a tarball has a version too.
  if (p && (p->Package.empty() || (p->Tarball && p->Version.empty()))) __builtin_trap();
  return 0;
}

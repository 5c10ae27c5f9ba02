// A trusted-keys file is read from an operator's path, but its content may
// come from anywhere (a copy of a registry's key listing): any bytes up to
// the size bound must give keys or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sentrel/npm/signatures.h"

using namespace harbell::sentrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > npm::kMaxTrustedKeysFile) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)npm::parseTrustedKeys("fuzz.json", text);
  (void)npm::decodeBase64(text);
  return 0;
}

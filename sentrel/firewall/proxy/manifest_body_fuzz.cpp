// Fuzzes the decoding of an upstream manifest body: whatever bytes an
// upstream sends as gzip, the decoder ends with the body or an error, and
// never holds more than its limit plus one byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sentrel/firewall/proxy/proxy_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbell;
  constexpr int64_t kLimit = 1 << 20;
  if (size > (1u << 20)) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string_view encoding : {"gzip", ""}) {
    http::StringBodyReader body(in);
    auto out = sentrel::firewall::readManifestBody(body, encoding, kLimit);
    if (out && static_cast<int64_t>(out->size()) > kLimit + 1) __builtin_trap();
  }
  // A small limit on a body that expands far beyond it.
  http::StringBodyReader body(in);
  auto out = sentrel::firewall::readManifestBody(body, "gzip", 64);
  if (out && out->size() > 65) __builtin_trap();
  return 0;
}

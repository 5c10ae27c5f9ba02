// Fuzzes the package-URL parser: whatever parses must print a text that
// parses back to the same package URL.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sentrel/purl/purl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbell::sentrel::purl;
  auto p = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p) return 0;
  std::string text = p->to_string();
  auto again = parse(text);
  if (!again || again->to_string() != text) __builtin_trap();
  return 0;
}

// Gallery answers are outside input: decoding either kind and encoding what
// was read must never crash, and what was encoded must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sentrel/vscode/gallery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The engine never hands a handler more than its manifest limit.
  if (size > (size_t{1} << 20)) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace harbell::sentrel::vscode;
  if (auto r = DecodeResponse(in)) {
    std::string out = Encode(*r);
    auto again = DecodeResponse(out);
    if (!again || Encode(*again) != out) std::abort();
  }
  if (auto e = DecodeExtension(in)) {
    std::string out = Encode(*e);
    auto again = DecodeExtension(out);
    if (!again || Encode(*again) != out) std::abort();
  }
  return 0;
}

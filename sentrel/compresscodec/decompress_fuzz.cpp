// Feeds arbitrary bytes to every decoder under a small ceiling; a decoded
// body must compress and decompress back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sentrel/compresscodec/compresscodec.h"

using namespace harbell::sentrel::compresscodec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const Codec* c : {&Gzip(), &Zstd(), &XZ(), &Plain()}) {
    auto out = DecompressAll(*c, in, 1 << 20);
    if (!out) continue;
    if (out->size() > (1 << 20)) std::abort();
    auto again = CompressAll(*c, *out);
    if (!again) std::abort();
    auto back = DecompressAll(*c, *again, 1 << 20);
    if (!back || *back != *out) std::abort();
  }
  return 0;
}

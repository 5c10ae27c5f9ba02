// Feeds arbitrary bytes to every decoder under a small ceiling; a decoded
// body must compress and decompress back to itself, and a decompression read
// while it is written must give what DecompressAll gives, or refuse it with
// the same words.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sentrel/compresscodec/compresscodec.h"

using namespace harbell::sentrel::compresscodec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const Codec* c : {&Gzip(), &Zstd(), &XZ(), &Plain()}) {
    auto out = DecompressAll(*c, in, 1 << 20);
    {
      auto u = DecompressUnfolding(*c, in, 1 << 20);
      std::string got;
      std::string refused;
      if (!u) {
        refused = u.error().message();
      } else {
        size_t at = 0;
        for (size_t n; (n = (*u)->written(at + 1)) > at;) at = n;
        if (auto st = (*u)->done(); !st) {
          refused = st.error().message();
        } else {
          got = std::string((*u)->whole());
          if (at != got.size()) std::abort();
        }
      }
      if (out ? (!refused.empty() || got != *out) : refused != out.error().message()) std::abort();
    }
    if (!out) continue;
    if (out->size() > (1 << 20)) std::abort();
    auto again = CompressAll(*c, *out);
    if (!again) std::abort();
    auto back = DecompressAll(*c, *again, 1 << 20);
    if (!back || *back != *out) std::abort();
  }
  return 0;
}

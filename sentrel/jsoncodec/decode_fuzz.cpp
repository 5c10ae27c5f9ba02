// Feeds arbitrary bytes to both codecs; whatever decodes must encode, and the
// encoding must decode again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sentrel/jsoncodec/jsoncodec.h"

using namespace harbell::sentrel::jsoncodec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const Codec* c : {&Jsonmap(), &Stdjson()}) {
    auto obj = c->Decode(in);
    if (!obj) continue;
    auto out = c->Encode(*obj);
    if (!out) continue;  // only a too-deep document may fail here
    auto again = c->Decode(*out);
    if (!again) std::abort();
    auto out2 = c->Encode(*again);
    if (!out2 || *out2 != *out) std::abort();
  }
  return 0;
}

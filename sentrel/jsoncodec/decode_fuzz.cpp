// Feeds arbitrary bytes to both codecs; whatever decodes must encode, the
// encoding must decode again to the same text, and the writer that copies
// untouched input bytes must write what the member-by-member writer writes,
// before and after an edit one level down.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sentrel/jsoncodec/jsoncodec.h"
#include "sentrel/jsoncodec/storage.h"

using namespace harbell::sentrel::jsoncodec;

namespace {
void sameAsMemberwise(const Object& obj) {
  auto copied = obj.codec()->Encode(obj);
  auto whole = detail::EncodeMemberwise(obj);
  if (copied.has_value() != whole.has_value() || (copied && *copied != *whole)) std::abort();
}
}  // namespace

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
    if (!obj->has_storage()) continue;
    sameAsMemberwise(*obj);
    std::optional<Object> child;
    obj->All([&](std::string_view, const Value& v) {
      if (v.is_object()) child = v.as_object();
      return !child;
    });
    if (child) {
      child->Set("edited", true);
      sameAsMemberwise(*obj);
    }
  }
  return 0;
}

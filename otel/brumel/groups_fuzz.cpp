// Arbitrary request-log tool output, cut into arbitrary pieces: the splitter
// must end every input with groups or an error, never crash or overrun its
// bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "otel/brumel/groups.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t cut = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  harbell::otel::brumel::GroupSplitter s(1 << 16, 64);
  size_t step = cut % 17 + 1;
  for (size_t i = 0; i < in.size(); i += step) {
    s.feed(in.substr(i, step));
    for (;;) {
      auto g = s.next();
      if (!g) return 0;
      if (!*g) break;
    }
  }
  (void)s.finish();
  return 0;
}

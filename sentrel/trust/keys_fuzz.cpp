// Key files come from a repository or from disk: any bytes must parse or fail.
#include <cstdint>
#include <string_view>

#include "sentrel/trust/trust.h"
#include "sentrel/trust/tuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)harbell::sentrel::trust::ParseKeys(in);
  (void)harbell::sentrel::trust::ParseRFC3339(in);
  return 0;
}

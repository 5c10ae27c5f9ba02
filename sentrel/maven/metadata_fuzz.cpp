// Decodes arbitrary bytes as maven-metadata.xml and re-encodes what decodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sentrel/maven/metadata.h"

// Inputs above 1 MiB return at once; a refusal by the decoder is a normal result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbell::sentrel::maven;
  if (size > (1u << 20)) return 0;
  auto md = decodeMetadata(std::string_view(reinterpret_cast<const char*>(data), size));
  if (md) {
    auto out = marshalMetadata(*md);
    if (out) {
      auto again = decodeMetadata(*out);
      // The encoder's own output must decode again with the same number of versions; the trap
      // turns a mismatch into a crash the fuzzer reports.
      if (!again || again->Versioning.Versions.Version.size() != md->Versioning.Versions.Version.size()) __builtin_trap();
    }
  }
  return 0;
}

// Primary package lists from an upstream: filtering never crashes and its
// output is a list the filter reads again with the same packages.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sentrel/ecosystem/fuzz_util.h"
#include "sentrel/rpm/rpm.h"

using namespace harbell::sentrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::string body(reinterpret_cast<const char*>(data), size);
  auto ctx = ecosystem::fuzzing::requestContext();
  ctx.RegistryName = "reg";
  auto out = rpm::filterPrimary(body, ctx);
  if (out) {
    auto again = rpm::filterPrimary(*out, ctx);
    if (!again || *again != *out) __builtin_trap();
  }
  return 0;
}

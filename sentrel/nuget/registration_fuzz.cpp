// Feeds arbitrary bytes to the readers of the registration base's index and
// page documents and to the version normalisation their keys go through:
// never a crash, and a normalised version is at most the two ".0" parts it
// may gain longer than what it came from.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sentrel/nuget/resolver.h"

using namespace harbell::sentrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  for (const auto& read : {nuget::readRegistrationIndex(in), nuget::readRegistrationPage(in)}) {
    if (read && read->versions.size() > size) std::abort();
  }
  const std::string version = in.substr(0, 256);
  if (nuget::normalizeVersion(version).size() > version.size() + 4) std::abort();
  return 0;
}

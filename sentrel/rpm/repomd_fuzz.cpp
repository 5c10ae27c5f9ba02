// repomd.xml from an upstream: reading it never crashes, and every entry
// written back raw reads again as the same entry.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sentrel/rpm/rpm.h"

using namespace harbell::sentrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::string body(reinterpret_cast<const char*>(data), size);
  auto doc = rpm::parseRepomd(body);
  if (!doc) return 0;
  std::string blocks;
  for (const auto& raw : doc->Raw) blocks += rpm::renderRawData(raw);
  auto again = rpm::parseRepomd(rpm::renderRepomd(*doc, blocks));
  if (!again || again->Raw.size() != doc->Raw.size()) __builtin_trap();
  for (size_t i = 0; i < doc->Raw.size(); ++i) {
    if (again->Raw[i].Inner != doc->Raw[i].Inner || again->Data[i].Href != doc->Data[i].Href) __builtin_trap();
  }
  return 0;
}

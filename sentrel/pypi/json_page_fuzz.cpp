// Feeds arbitrary bytes to the JSON form of the project page rewrite under
// a policy that denies, hides and quarantines: it must answer every input
// with a page or a JSON error, never crash, and what it writes must decode.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sentrel/pypi/fuzz_util.h"

using namespace harbell::sentrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  for (const auto* codec : {&jsoncodec::Jsonmap(), &jsoncodec::Stdjson()}) {
    auto ctx = pypi::fuzzing::context(*codec);
    firewall::UpstreamResponse resp;
    resp.Headers.set("Content-Type", "application/vnd.pypi.simple.v1+json");
    std::string out = pypi::Transformer()->TransformManifest(in, resp, ctx);
    if (!codec->Decode(out)) std::abort();
  }
  return 0;
}

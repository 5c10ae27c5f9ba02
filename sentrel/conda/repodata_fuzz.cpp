// Repodata from a channel is outside input: any bytes, plain or claimed to
// be compressed, must give an answer, never a crash. The engine bounds a
// manifest by max_manifest_size before it reaches the handler; the same
// bound holds here.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sentrel/conda/conda.h"
#include "sentrel/ecosystem/fuzz_util.h"

using namespace harbell::sentrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::string body(reinterpret_cast<const char*>(data), size);
  for (const char* path : {"/chan/linux-64/repodata.json", "/chan/noarch/repodata.json.zst",
                           "/chan/noarch/current_repodata.json.gz"}) {
    // A fresh handler each time: a cached answer would hide the filter.
    conda::CondaTransformer handler;
    auto ctx = ecosystem::fuzzing::requestContext();
    firewall::UpstreamResponse r;
    r.Request.path = path;
    handler.TransformManifest(body, r, ctx);
  }
  return 0;
}

// Index files and config.json from an upstream are outside input: any bytes
// must give an answer, never a crash. The engine bounds a manifest by
// max_manifest_size before it reaches the handler; the same bound holds here.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sentrel/cargo/cargo.h"
#include "sentrel/ecosystem/fuzz_util.h"

using namespace harbell::sentrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  static auto handler = cargo::Transformer();
  std::string body(reinterpret_cast<const char*>(data), size);
  for (const char* path : {"/de/mo/demo", "/config.json"}) {
    auto ctx = ecosystem::fuzzing::requestContext();
    ctx.BaseURL = "https://fw.example/";
    firewall::UpstreamResponse r;
    r.Request.path = path;
    handler->TransformManifest(body, r, ctx);
  }
  return 0;
}

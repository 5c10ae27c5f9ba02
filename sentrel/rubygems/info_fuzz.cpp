// Info files from an upstream are outside input: any bytes must give an
// answer, never a crash. The engine bounds a manifest by max_manifest_size
// before it reaches the handler; the same bound holds here.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sentrel/ecosystem/fuzz_util.h"
#include "sentrel/rubygems/rubygems.h"

using namespace harbell::sentrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  static auto handler = rubygems::Transformer();
  std::string body(reinterpret_cast<const char*>(data), size);
  auto ctx = ecosystem::fuzzing::requestContext();
  firewall::UpstreamResponse r;
  r.Request.path = "/info/demo";
  handler->TransformManifest(body, r, ctx);
  // The download recogniser reads request paths, which are outside input too.
  harbell::http::Request req;
  req.path = "/gems/" + body.substr(0, 256) + ".gem";
  handler->ExtractArtifactInfo(req);
  return 0;
}

// Packuments from an upstream are outside input: any bytes must give an
// answer, never a crash. The engine bounds a manifest by max_manifest_size
// before it reaches the handler; the same bound holds here.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sentrel/firewall/policy.h"
#include "sentrel/npm/npm.h"

using namespace harbell::sentrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  static auto handler = npm::Transformer();
  std::string body(reinterpret_cast<const char*>(data), size);
  for (const auto* codec : {&jsoncodec::Stdjson(), &jsoncodec::Jsonmap()}) {
    firewall::FirewallRequestContext ctx;
    ctx.Logger = harbell::log::Logger(std::make_shared<harbell::log::CaptureHandler>(harbell::log::Level::kError));
    ctx.Evaluation = firewall::Evaluation::New(firewall::allowAll(), "listing", "reg");
    ctx.JSONCodec = codec;
    ctx.BaseURL = "https://fw.example/";
    firewall::UpstreamResponse r;
    r.Request.path = "/demo";
    r.Headers.set("Content-Type", "application/json");
    handler->TransformManifest(body, r, ctx);
  }
  // The recognisers read request paths, which are outside input too.
  harbell::http::Request req;
  req.path = body.substr(0, 512);
  handler->ExtractArtifactInfo(req);
  handler->ExtractPackageInfo(req);
  return 0;
}

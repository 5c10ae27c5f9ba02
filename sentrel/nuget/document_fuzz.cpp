// Feeds arbitrary bytes to every NuGet document rewrite (the first byte
// picks the document) under a policy that denies, hides and quarantines:
// each input is answered with a document or a JSON error, never a crash, and
// what comes out decodes (or is the service index passed through as it came).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sentrel/ecosystem/fuzz_util.h"
#include "sentrel/firewall/core/fixture_policy.h"
#include "sentrel/nuget/nuget.h"

using namespace harbell;
using namespace harbell::sentrel;

namespace {

firewall::PolicyPtr fuzzPolicy() {
  static const firewall::PolicyPtr p = firewall::FixturePolicy({R"(id: rs
rules:
  - {id: d, priority: 5, action: deny, match: [{purl: "pkg:nuget/a@1.0.0"}]}
  - {id: h, priority: 5, action: hide, match: [{purl: "pkg:nuget/b"}]}
  - {id: q, priority: 5, action: allow, quarantine_days: 30000, match: [{purl: "pkg:nuget/c"}]}
)"});
  return p;
}

constexpr const char* kPaths[] = {
    "/v3/index.json",
    "/v3-flatcontainer/a/index.json",
    "/v3/registration5-gz-semver2/c/index.json",
    "/v3/registration5-gz-semver2/a/page/1.0.0/2.0.0.json",
    "/query",
    "/autocomplete",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  const size_t which = data[0] % (std::size(kPaths) + 1);
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto handler = nuget::Transformer();
  for (const auto* codec : {&jsoncodec::Jsonmap(), &jsoncodec::Stdjson()}) {
    auto ctx = ecosystem::fuzzing::requestContext(fuzzPolicy());
    ctx.JSONCodec = codec;
    ctx.RegistryName = "reg";
    ctx.BaseURL = which % 2 ? "http://fw.local:8080" : "https://fw.local";
    ctx.RemoteURL = "https://upstream.example";
    firewall::UpstreamResponse resp;
    if (which == std::size(kPaths)) {
      resp.Request.path = "/autocomplete";
      resp.Request.query = "id=A";
    } else {
      resp.Request.path = kPaths[which];
    }
    resp.Request.target = resp.Request.path;
    std::string out = handler->TransformManifest(in, resp, ctx);
    if (out != in && !codec->Decode(out)) std::abort();
  }
  return 0;
}

// Feeds arbitrary bytes to the JSON form of the project page rewrite under
// a policy that denies, hides and quarantines: it must answer every input
// with a page or a JSON error, never crash, what it writes must decode, and
// it must answer exactly what the whole-document rewrite answers.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sentrel/pypi/fuzz_util.h"
#include "sentrel/pypi/reference_rewrite.h"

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

    auto before = pypi::fuzzing::context(*codec);
    firewall::UpstreamResponse resp2;
    resp2.Headers.set("Content-Type", "application/vnd.pypi.simple.v1+json");
    std::string expected = pypi::reference::TransformManifest(in, resp2, before);
    if (out != expected || resp.Status != resp2.Status) std::abort();
    auto a = ctx.Evaluation.Decisions();
    auto b = before.Evaluation.Decisions();
    if (a.size() != b.size()) std::abort();
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].Purl != b[i].Purl || a[i].Effect != b[i].Effect || a[i].RuleID != b[i].RuleID) std::abort();
    }
  }
  return 0;
}

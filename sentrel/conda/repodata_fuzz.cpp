// Repodata from a channel is outside input: any bytes, plain or claimed to
// be compressed, must give an answer, never a crash. The engine bounds a
// manifest by max_manifest_size before it reaches the handler; the same
// bound holds here. Wherever the copying filter answers, the decoding one
// must answer the same bytes and take the same decisions, and so must the
// copying one reading the index while it arrives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "sentrel/conda/conda.h"
#include "sentrel/conda/repodata_splice.h"
#include "sentrel/ecosystem/fuzz_util.h"
#include "sentrel/firewall/core/fixture_policy.h"

using namespace harbell::sentrel;

namespace {

// Some names and one version denied, so that records are removed.
const firewall::PolicyPtr& policy() {
  static const firewall::PolicyPtr p = firewall::FixturePolicy({R"(id: rs
rules:
  - {id: deny-a, priority: 5, action: deny, match: [{purl: "pkg:conda/chan/a"}]}
  - {id: deny-b-1, priority: 5, action: deny, match: [{purl: "pkg:conda/chan/b@1"}]}
  - {id: hide-numpy, priority: 5, action: hide, match: [{purl: "pkg:conda/chan/numpy"}]}
)"});
  return p;
}

std::string decisionsOf(const firewall::FirewallRequestContext& ctx) {
  std::string out;
  for (const auto& d : ctx.Evaluation.Decisions()) out += d.Purl + " " + d.Effect + " " + d.RuleID + ";";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::string body(reinterpret_cast<const char*>(data), size);
  for (const auto* codec : {&jsoncodec::Stdjson(), &jsoncodec::Jsonmap()}) {
    auto ctx = ecosystem::fuzzing::requestContext(policy());
    ctx.JSONCodec = codec;
    auto spliced = conda::spliceRepodata(body, "chan", ctx);
    // Read while it is still being written, a few bytes arriving at a time
    // into a buffer whose bytes not written yet are no text: the same.
    {
      auto lateCtx = ecosystem::fuzzing::requestContext(policy());
      lateCtx.JSONCodec = codec;
      std::string buf(body.size(), '\xff');
      size_t there = 0;
      const size_t step = 1 + size % 7, ahead = 1 + size % 13;
      auto arrived = [&](size_t want) {
        while (there < want) {
          const size_t n = std::min(step, body.size() - there);
          std::memcpy(buf.data() + there, body.data() + there, n);
          there += n;
        }
        return there;
      };
      conda::SplicedRepodata late;
      std::optional<std::string> lateOut;
      if (late.Read(buf, codec, arrived, ahead)) {
        late.Filter("chan", lateCtx);
        lateOut = late.Output();
      }
      if (lateOut != spliced || decisionsOf(lateCtx) != decisionsOf(ctx)) {
        std::fprintf(stderr, "the index read as it arrived differs\n");
        std::abort();
      }
    }
    if (!spliced) {
      if (!ctx.Evaluation.Decisions().empty()) {
        std::fprintf(stderr, "decided before leaving the index to the decoding filter\n");
        std::abort();
      }
      continue;
    }
    auto refCtx = ecosystem::fuzzing::requestContext(policy());
    refCtx.JSONCodec = codec;
    auto decoded = conda::filterRepodataDecoding(body, "chan", refCtx);
    if (!decoded) {
      std::fprintf(stderr, "answered an index the decoding filter refuses: %s\n", decoded.error().message().c_str());
      std::abort();
    }
    if (*decoded != *spliced || decisionsOf(ctx) != decisionsOf(refCtx)) {
      std::fprintf(stderr, "the filters differ\n");
      std::abort();
    }
  }
  for (const char* path : {"/chan/linux-64/repodata.json", "/chan/noarch/repodata.json.zst",
                           "/chan/noarch/current_repodata.json.gz"}) {
    // A fresh handler each time: a cached answer would hide the filter.
    conda::CondaTransformer handler;
    auto ctx = ecosystem::fuzzing::requestContext(policy());
    firewall::UpstreamResponse r;
    r.Request.path = path;
    handler.TransformManifest(body, r, ctx);
  }
  return 0;
}

// Packuments from an upstream are outside input: any bytes must give an
// answer, never a crash. The engine bounds a manifest by max_manifest_size
// before it reaches the handler; the same bound holds here.
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sentrel/ecosystem/family.h"
#include "sentrel/ecosystem/fuzz_util.h"
#include "sentrel/firewall/core/fixture_policy.h"
#include "sentrel/npm/npm.h"
#include "sentrel/npm/signatures.h"

using namespace harbell::sentrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  static auto handler = npm::Transformer();
  // The same documents with signature checks on: every "signatures" list,
  // key id and signature text is outside input as well.
  static auto verifying = [] {
    std::shared_ptr<EVP_PKEY> pk(EVP_EC_gen("P-256"), EVP_PKEY_free);
    npm::KeyMap keys;
    if (auto k = npm::ecPublicKey(pk)) keys["SHA256:fuzz"] = std::move(*k);
    return std::make_shared<npm::NPMTransformer>(npm::NewSignatureVerifier(nullptr, std::move(keys)));
  }();
  std::string body(reinterpret_cast<const char*>(data), size);
  // The copying rewrite answers only what the decoding one judges, and then
  // with the same bytes.
  for (const auto* codec : {&jsoncodec::Stdjson(), &jsoncodec::Jsonmap()}) {
    auto ctx = ecosystem::fuzzing::requestContext();
    ctx.JSONCodec = codec;
    ctx.BaseURL = "https://fw.example/";
    std::string copy = body;
    auto spliced = npm::NPMSplicePackument(copy, ctx);
    if (!spliced) continue;
    auto refCtx = ecosystem::fuzzing::requestContext();
    refCtx.JSONCodec = codec;
    refCtx.BaseURL = ctx.BaseURL;
    auto doc = codec->Decode(body);
    if (!doc) {
      std::fprintf(stderr, "answered a document the decoder refuses: %s\n", doc.error().message().c_str());
      std::abort();
    }
    auto st = npm::NPMTransformManifest(*doc, refCtx);
    if (st.has_value() != spliced->has_value()) std::abort();
    if (!st) {
      if (st.error().message() != spliced->error().message()) std::abort();
      continue;
    }
    auto enc = codec->Encode(*doc);
    if (!enc || *enc != **spliced) {
      std::fprintf(stderr, "outputs differ\n");
      std::abort();
    }
  }
  // A version's allow shared among a package's versions answers as every
  // version asked on its own does, under rules that tell versions apart and
  // rules that do not.
  static const std::vector<firewall::PolicyPtr> policies = {
      firewall::FixturePolicy({"id: v\nrules:\n  - id: r\n    priority: 5\n    action: deny\n    match:\n"
                               "      - type: npm\n        name: \"*\"\n        version: vers:npm/>=1.0.1\n"},
                              3),
      firewall::FixturePolicy({"id: q\nrules:\n  - id: a\n    priority: 5\n    action: allow\n    quarantine_days: 2\n"
                               "    match:\n      - type: npm\n        name: \"*\"\n"},
                              1)};
  for (const auto& policy : policies) {
    for (const auto* codec : {&jsoncodec::Stdjson(), &jsoncodec::Jsonmap()}) {
      std::string answers[2];
      std::vector<std::string> decisions[2];
      for (int shared = 0; shared < 2; ++shared) {
        ecosystem::SetAllowSharingForTests(shared ? ecosystem::AllowSharing::kWhenSameForEveryVersion
                                                  : ecosystem::AllowSharing::kNever);
        auto ctx = ecosystem::fuzzing::requestContext(policy);
        ctx.JSONCodec = codec;
        ctx.BaseURL = "https://fw.example/";
        std::string copy = body;
        if (auto spliced = npm::NPMSplicePackument(copy, ctx)) {
          answers[shared] = *spliced ? "ok " + **spliced : "error " + spliced->error().message();
        } else if (auto doc = codec->Decode(body)) {
          auto st = npm::NPMTransformManifest(*doc, ctx);
          auto enc = codec->Encode(*doc);
          answers[shared] = !st ? "error " + st.error().message() : enc ? "ok " + *enc : "unencodable";
        }
        for (const auto& d : ctx.Evaluation.Decisions()) decisions[shared].push_back(d.ToJSON());
      }
      ecosystem::SetAllowSharingForTests(ecosystem::AllowSharing::kWhenSameForEveryVersion);
      if (answers[0] != answers[1] || decisions[0] != decisions[1]) {
        std::fprintf(stderr, "a shared allow answers otherwise than every version asked\n");
        std::abort();
      }
    }
  }
  for (const auto* codec : {&jsoncodec::Stdjson(), &jsoncodec::Jsonmap()}) {
    auto ctx = ecosystem::fuzzing::requestContext();
    ctx.JSONCodec = codec;
    ctx.BaseURL = "https://fw.example/";
    firewall::UpstreamResponse r;
    r.Request.path = "/demo";
    r.Headers.set("Content-Type", "application/json");
    handler->TransformManifest(body, r, ctx);
    ctx.RemoteURL = "https://registry.npmjs.org/";
    firewall::UpstreamResponse r2;
    r2.Request.path = "/demo";
    verifying->TransformManifest(body, r2, ctx);
  }
  // The recognisers read request paths, which are outside input too.
  harbell::http::Request req;
  req.path = body.substr(0, 512);
  handler->ExtractArtifactInfo(req);
  handler->ExtractPackageInfo(req);
  return 0;
}

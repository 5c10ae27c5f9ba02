// Feeds arbitrary bytes to every Terraform document rewrite (the first byte
// picks the document) under a policy that denies, hides and quarantines, and
// as a request target to the request recognition and archive-link check:
// each input is answered with a document or a JSON error, never a crash, and
// a rewritten document decodes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sentrel/ecosystem/fuzz_util.h"
#include "sentrel/firewall/core/fixture_policy.h"
#include "sentrel/matrixparams/matrixparams.h"
#include "sentrel/terraform/terraform.h"

using namespace harbell;
using namespace harbell::sentrel;

namespace {

firewall::PolicyPtr fuzzPolicy() {
  static const firewall::PolicyPtr p = firewall::FixturePolicy({R"(id: rs
rules:
  - {id: d, priority: 5, action: deny, reason: bad, match: [{purl: "pkg:terraform/a/b@1.0.0"}]}
  - {id: h, priority: 5, action: hide, match: [{purl: "pkg:terraform/a/b@1.1.0"}]}
  - {id: q, priority: 5, action: allow, quarantine_days: 30000, match: [{purl: "pkg:terraform/a/c"}]}
)"});
  return p;
}

// Knows every version of a/c as published at the epoch.
class epochResolver : public terraform::PublishTimeResolver {
 public:
  std::string Host() const override { return "registry.example"; }
  void Prefetch(std::string_view, std::string_view) override {}
  std::optional<terraform::TimePoint> PublishTime(std::string_view ns, std::string_view name,
                                                  std::string_view) override {
    if (ns == "a" && name == "c") return terraform::TimePoint{};
    return std::nullopt;
  }
};

constexpr const char* kPaths[] = {
    "/.well-known/terraform.json",
    "/v1/providers/a/b/versions",
    "/v1/providers/a/c/versions",
    "/v1/providers/a/b/2.0.0/download/linux/amd64",
    "/registry.example/a/b/index.json",
    "/registry.example/a/b/2.0.0.json",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  const size_t which = data[0] % (std::size(kPaths) + 1);
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const auto handler = [] {
    auto h = terraform::Transformer();
    h->SetResolver(std::make_shared<epochResolver>());
    return h;
  }();
  for (const auto* codec : {&jsoncodec::Jsonmap(), &jsoncodec::Stdjson()}) {
    auto ctx = ecosystem::fuzzing::requestContext(fuzzPolicy());
    ctx.JSONCodec = codec;
    ctx.RegistryName = "reg";
    ctx.BaseURL = "https://fw.local:8443";
    ctx.RemoteURL = "https://registry.example";
    ctx.SigningKey = matrixparams::ProcessKey();
    ctx.URLTTL = std::chrono::hours(1);
    if (which == std::size(kPaths)) {
      http::Request r;
      r.method = "GET";
      r.target = in;
      const size_t q = in.find('?');
      r.path = in.substr(0, q);
      if (q != std::string::npos) r.query = in.substr(q + 1);
      (void)handler->IsTransformResponse(r);
      (void)handler->ExtractArtifactInfo(r);
      (void)handler->ReadRepositoryPath(r.path);
      (void)handler->PublishTime(r, ctx);
      return 0;
    }
    firewall::UpstreamResponse resp;
    resp.Request.method = "GET";
    resp.Request.path = kPaths[which];
    resp.Request.target = resp.Request.path;
    std::string out = handler->TransformManifest(in, resp, ctx);
    if (out != in && resp.Status == 200 && !codec->Decode(out)) std::abort();
  }
  return 0;
}

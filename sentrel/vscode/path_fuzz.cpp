// Download paths and their stamps are outside input: identifying, rewriting
// and reading the publish time of any path must never crash, and a path the
// handler rewrites for the upstream is still one it identifies the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sentrel/vscode/vscode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  using namespace harbell;
  static auto handler = sentrel::vscode::Transformer();
  std::string in(reinterpret_cast<const char*>(data), size);
  const size_t q = in.find('?');
  http::Request r;
  r.method = "GET";
  r.path = in.substr(0, q);
  r.query = q == std::string::npos ? "" : in.substr(q + 1);
  r.target = in;
  for (const std::string& key : {std::string("0123456789abcdef0123456789abcdef"), std::string()}) {
    sentrel::firewall::FirewallRequestContext ctx;
    ctx.SigningKey = key;
    (void)handler->PublishTime(r, ctx);
  }
  (void)handler->IsTransformResponse(r);
  auto before = handler->ExtractArtifactInfo(r);
  sentrel::firewall::FirewallRequestContext ctx;
  http::Request out = r;
  handler->ModifyRequest(out, ctx);
  const std::string suffix = "/vspackage";
  const bool canonical = out.path.size() >= suffix.size() && out.path.compare(out.path.size() - suffix.size(), suffix.size(), suffix) == 0;
  if (before && canonical) {
    auto after = handler->ExtractArtifactInfo(out);
    if (!after || after->Namespace != before->Namespace || after->Name != before->Name ||
        after->Version != before->Version) {
      std::abort();
    }
  }
  return 0;
}

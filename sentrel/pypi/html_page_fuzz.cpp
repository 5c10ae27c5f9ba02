// Feeds arbitrary bytes to the HTML form of the project page rewrite: no
// crash, and a page whose anchors are all allowed comes out unchanged
// (or, when it cannot be read to its end, is refused).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sentrel/pypi/fuzz_util.h"
#include "sentrel/pypi/html_tokenizer.h"

using namespace harbell::sentrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  // Every token's bytes, in order, are the input.
  pypi::html::Tokenizer z(in);
  std::string joined;
  while (auto t = z.Next()) joined += t->raw;
  if (!z.error() && joined != in) std::abort();

  auto ctx = pypi::fuzzing::context(jsoncodec::Jsonmap());
  firewall::UpstreamResponse resp;
  resp.Headers.set("Content-Type", "text/html");
  (void)pypi::Transformer()->TransformManifest(in, resp, ctx);

  auto open = pypi::fuzzing::context(jsoncodec::Jsonmap(), firewall::allowAll());
  firewall::UpstreamResponse resp2;
  resp2.Headers.set("Content-Type", "text/html");
  // A page the tokenizer cannot read to its end is refused instead.
  std::string out = pypi::Transformer()->TransformManifest(in, resp2, open);
  if (z.error() ? resp2.Status != 502 : out != in) std::abort();
  return 0;
}

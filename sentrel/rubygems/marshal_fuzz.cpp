// The full gem index is outside input: any bytes must be read or refused,
// never a crash or an unbounded allocation, and what the reader accepts the
// writer writes in a form the reader reads back to the same bytes. Inputs
// beginning with a gzip header also go through the handler's full-index
// path, as the .gz files do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sentrel/ecosystem/fuzz_util.h"
#include "sentrel/rubygems/marshal.h"
#include "sentrel/rubygems/rubygems.h"

using namespace harbell::sentrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::string body(reinterpret_cast<const char*>(data), size);
  auto doc = rubygems::marshal::Read(body);
  if (doc) {
    const std::string once = rubygems::marshal::Write(*(*doc)->root());
    auto again = rubygems::marshal::Read(once);
    if (!again) abort();
    if (rubygems::marshal::Write(*(*again)->root()) != once) abort();
  }
  auto ctx = ecosystem::fuzzing::requestContext();
  firewall::UpstreamResponse r;
  r.Request.path = size > 2 && data[0] == 0x1f && data[1] == 0x8b ? "/specs.4.8.gz" : "/specs.4.8";
  static auto handler = rubygems::Transformer();
  handler->TransformManifest(body, r, ctx);
  return 0;
}

// URLs and path segments from outside (remotes in requests, request paths):
// parsing never crashes, and escaping a segment reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/http/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  using namespace harbell::http;
  if (auto u = parse_url(in)) {
    // What a parsed URL writes parses again to the same parts.
    auto again = parse_url(u->text());
    if (again && (again->host != u->host || again->port != u->port || again->path != u->path)) std::abort();
    (void)u->request_target();
  }
  (void)percent_decode(in);
  auto back = percent_decode(escape_path_segment(in));
  if (!back || *back != in) std::abort();
  Headers h;
  h.add("Connection", in);
  h.add(in, "x");
  remove_hop_by_hop(h);
  return 0;
}

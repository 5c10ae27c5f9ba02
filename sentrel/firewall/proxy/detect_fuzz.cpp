// Detection sees client-chosen headers and paths: it must never crash and
// must stay linear in what it is given.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sentrel/firewall/proxy/detect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The HTTP server refuses request headers above 64 KiB.
  if (size > 64 * 1024) return 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  // Three fields separated by line feeds: User-Agent, Accept, path.
  size_t a = in.find('\n');
  size_t b = a == std::string::npos ? std::string::npos : in.find('\n', a + 1);
  harbell::http::Request r;
  if (a == std::string::npos) {
    r.path = in;
  } else {
    r.headers.add("User-Agent", in.substr(0, a));
    r.headers.add("Accept", in.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
    if (b != std::string::npos) r.path = in.substr(b + 1);
  }
  r.headers.add("X-Market-Client-Id", r.path);
  (void)harbell::sentrel::firewall::DetectPackageType(r);
  (void)harbell::sentrel::firewall::cleanPath(r.path);
  return 0;
}

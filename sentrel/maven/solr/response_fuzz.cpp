// Reads arbitrary bytes as a search answer and as a Last-Modified value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sentrel/maven/solr/solr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbell::sentrel::maven::solr;
  if (size > (1u << 20)) return 0;
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  (void)decodeSearchResponse(s, "g", "a", "1");
  (void)parseHTTPDate(s);
  (void)solrQueryable(s);
  return 0;
}

// Request paths and origin headers as the cache engine passes them on.
#include <cstdint>
#include <string_view>

#include "tarrow/mirror/manager.h"
#include "tarrow/mirror/url.h"
#include "tarrow/mirrorserver/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto g = harbell::tarrow::mirrorserver::match_git_path(in);
  auto u = harbell::tarrow::mirror::parse_url(in);
  (void)harbell::tarrow::mirror::redact_url(in);
  if (g && u) {
    (void)harbell::tarrow::mirror::validateStoragePath(u->host_port(), g->org, g->repo);
    (void)harbell::tarrow::mirror::is_below(*u, *u);
  }
  (void)harbell::tarrow::mirror::clean_path(in);
  return 0;
}

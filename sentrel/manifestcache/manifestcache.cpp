/*
 * Joins key parts with NUL; an empty part still gets its separator, so {"", "a"} differs from
 * {"a"}.
 */
#include "sentrel/manifestcache/manifestcache.h"

namespace harbell::sentrel::manifestcache {

std::string Key(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out.push_back('\0');
    first = false;
    out.append(p);
  }
  return out;
}

}  // namespace harbell::sentrel::manifestcache

// The Maven repository paths a client needs that name no package file.
#include <string_view>

#include <fmt/format.h>

#include "base/format.h"
#include "base/http/message.h"
#include "sentrel/maven/maven.h"

namespace harbell::sentrel::maven {

bool MavenTransformer::NamesNoPackage(const http::Request& request) const {
  // Read as the artifact readers read it: once decoded.
  auto decoded = http::percent_decode(request.path);
  if (!decoded) return false;
  std::string_view p = *decoded;
  if (p == "/archetype-catalog.xml" || p == "/.meta/prefixes.txt") return true;
  if (ends_with(p, "/maven-metadata.xml.asc")) return true;
  // The checksums and signature of a SNAPSHOT folder's metadata document,
  // which lists the folder's own files: every other file in a
  // group/artifact/version folder is read as that version.
  if (p.empty() || p.front() != '/') return false;
  size_t segments = 1;
  for (std::string_view rest = p.substr(1);; ++segments) {
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash).empty()) return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (segments < 4) return false;
  for (std::string_view suffix : {".sha1", ".md5", ".sha256", ".sha512", ".asc"}) {
    if (ends_with(p, fmt::format("/maven-metadata.xml{}", suffix))) return true;
  }
  return false;
}

}  // namespace harbell::sentrel::maven

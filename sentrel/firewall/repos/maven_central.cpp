/*
 * Recognises request paths laid out like Maven Central's by checking the leading prefix and then
 * counting slashes in the rest.
 */
#include "sentrel/firewall/repos/maven_central.h"

#include <algorithm>

#include "base/format.h"

namespace harbell::sentrel::firewall {

bool isMavenPath(std::string_view path) {
  auto slashes = std::count(path.begin(), path.end(), '/');
  return ends_with(path, "/maven-metadata.xml") ? slashes >= 3 : slashes >= 4;
}

std::string MavenCentralPrefix(std::string_view path, std::string_view packageType) {
  if (packageType != "maven" || !starts_with(path, "/maven2")) return {};
  // For "/maven2x/a" the rest is "x/a", which the leading slash test rejects.
  auto rest = path.substr(7);
  if (!starts_with(rest, "/") || !isMavenPath(rest)) return {};
  return "/maven2";
}

}  // namespace harbell::sentrel::firewall

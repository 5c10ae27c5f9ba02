/*
 * Cuts a path off after the repository name that follows one of two fixed leading parts, for a
 * fixed list of package types.
 */
#include "sentrel/firewall/repos/nexus.h"

#include "base/format.h"

namespace harbell::sentrel::firewall {

std::string NexusPrefix(std::string_view path, std::string_view packageType) {
  static constexpr std::string_view kTypes[] = {"gem", "npm", "pypi", "cargo", "conda", "maven", "golang"};
  bool supported = false;
  for (auto t : kTypes) supported = supported || t == packageType;
  if (!supported) return {};
  std::size_t start;
  if (starts_with(path, "/repository/")) {
    start = 12;
  } else if (starts_with(path, "/nexus/repository/")) {
    start = 18;
  } else {
    return {};
  }
  // "/repository/npm-all/lodash" gives "/repository/npm-all"; with no slash after the name, the
  // whole path is the prefix.
  auto end = path.find('/', start);
  return std::string(end == std::string_view::npos ? path : path.substr(0, end));
}

}  // namespace harbell::sentrel::firewall

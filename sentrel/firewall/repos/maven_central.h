// Maven Central's layout: a "/maven2" prefix in front of the Maven path.
#pragma once

#include <string>
#include <string_view>

namespace harbell::sentrel::firewall {

// Whether a path (from its first "/") is deep enough to be a Maven file: at
// least 3 "/" for a maven-metadata.xml, at least 4 for anything else.
bool isMavenPath(std::string_view path);

// "/maven2" for a Maven path below it when the package type is "maven";
// empty otherwise.
std::string MavenCentralPrefix(std::string_view path, std::string_view packageType);

}  // namespace harbell::sentrel::firewall

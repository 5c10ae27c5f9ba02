// Nexus repository paths: "/repository/<name>" (or "/nexus/repository/<name>")
// in front of the ecosystem's own path.
#pragma once

#include <string>
#include <string_view>

namespace harbell::sentrel::firewall {

// The Nexus repository prefix of a path for the package types Nexus proxies
// here (gem, npm, pypi, cargo, conda, maven, golang); empty otherwise.
std::string NexusPrefix(std::string_view path, std::string_view packageType);

}  // namespace harbell::sentrel::firewall

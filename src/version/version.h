// The version strings of the build: the program's own, the package
// firewall's and the repository mirror's, recorded once at start.
// Thread-safe to read once Set has run.
#pragma once

#include <string>
#include <string_view>

namespace harbell::version {

// Records the three versions; each is trimmed of white space and "unknown"
// when nothing is left.
void Set(std::string_view harbell, std::string_view firewall, std::string_view tarrow);

// The recorded versions ("unknown" until Set).
std::string Harbell();
std::string Firewall();
std::string Tarrow();

// The source revision the program was built from, with "-dirty" when the
// tree had local changes; empty when the build had no revision.
std::string Revision();

}  // namespace harbell::version

// Artifactory storage paths (/artifactory/<repository>/<file>), which name
// no ecosystem: the repository and file they name, and the package version
// an ecosystem's handler reads from such a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sentrel/firewall/handler/transformer.h"

namespace harbell::sentrel::firewall {

// Matrix parameters (";a=b") dropped from every segment, then resolved
// lexically ("." and "..", repeated slashes); a trailing "/" stays.
std::string cleanRepositoryPath(std::string_view path);

struct RepositoryFile {
  std::string repository;
  std::string file;  // begins with "/"
};
// The repository and file of a storage path; none for anything else (an API
// path, a folder, a path outside /artifactory/).
std::optional<RepositoryFile> ArtifactoryRepositoryPath(std::string_view path);

// The package version the handler reads from a repository file: its own
// RepositoryPathReader answer, else ExtractArtifactInfo on a GET of the file
// with no headers.
std::optional<PackageRef> ReadRepositoryPath(const Transformer& handler, std::string_view file);

}  // namespace harbell::sentrel::firewall

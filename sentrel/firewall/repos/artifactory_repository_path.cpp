#include "sentrel/firewall/repos/artifactory_repository_path.h"

#include <vector>

#include "base/format.h"

namespace harbell::sentrel::firewall {

namespace {

// Lexical clean of a rooted path: repeated slashes joined, "." dropped,
// ".." removing the segment before it (never above the root).
std::string clean_rooted(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (auto s : out) r.append("/").append(s);
  return r.empty() ? "/" : r;
}

}  // namespace

std::string cleanRepositoryPath(std::string_view path) {
  std::string joined;
  bool first = true;
  for (const auto& seg : split(path, "/")) {
    if (!first) joined += '/';
    first = false;
    auto semi = seg.find(';');
    joined += semi == std::string::npos ? seg : seg.substr(0, semi);
  }
  std::string rooted = "/" + joined;
  std::string cleaned = clean_rooted(rooted);
  if (ends_with(joined, "/") && cleaned != "/") cleaned += '/';
  return cleaned;
}

std::optional<RepositoryFile> ArtifactoryRepositoryPath(std::string_view path) {
  std::string cleaned = cleanRepositoryPath(path);
  if (!starts_with(cleaned, "/artifactory/")) return std::nullopt;
  std::string_view rest = std::string_view(cleaned).substr(13);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto repo = rest.substr(0, slash);
  auto file = rest.substr(slash + 1);
  if (repo.empty() || repo == "api" || file.empty() || ends_with(file, "/")) return std::nullopt;
  return RepositoryFile{std::string(repo), "/" + std::string(file)};
}

std::optional<PackageRef> ReadRepositoryPath(const Transformer& handler, std::string_view file) {
  if (const auto* reader = handler_cast<RepositoryPathReader>(&handler)) return reader->ReadRepositoryPath(file);
  http::Request r;
  r.method = "GET";
  r.path = std::string(file);
  r.target = r.path;
  return handler.ExtractArtifactInfo(r);
}

}  // namespace harbell::sentrel::firewall

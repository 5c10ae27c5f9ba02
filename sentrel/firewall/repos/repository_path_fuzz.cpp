// Paths and remotes a client sends (request paths, the "path" and "remote"
// parameters): the prefix and storage-path readers never crash, a prefix is
// always a leading part of its path, and cleaning is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sentrel/firewall/repos/artifactory.h"
#include "sentrel/firewall/repos/artifactory_repository_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  using namespace harbell::sentrel::firewall;
  std::string in(reinterpret_cast<const char*>(data), size);
  static const char* kTypes[] = {"npm", "pypi", "maven", "gem", "hex", "cargo", "conda", "bazel", "golang", "terraform", "nuget"};
  for (const char* t : kTypes) {
    auto p = repoManagerPrefix(in, t);
    if (in.compare(0, p.size(), p) != 0) std::abort();
    harbell::http::Request r;
    r.path = in;
    FirewallRequestContext ctx;
    ctx.PackageType = t;
    ctx.PathPrefix = "/af";
    stripRepoManagerPrefix(r, ctx);
    keepTerraformRegistryMarker(r, ctx);
  }
  auto cleaned = cleanRepositoryPath(in);
  if (cleanRepositoryPath(cleaned) != cleaned) std::abort();
  if (auto f = ArtifactoryRepositoryPath(in)) {
    if (f->repository.empty() || f->file.empty() || f->file[0] != '/') std::abort();
  }
  (void)artifactoryRemote(in);
  return 0;
}

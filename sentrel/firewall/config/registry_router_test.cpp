/*
 * Builds routers from small registry lists and checks which registry and remaining path a request
 * gets, and which lists are refused with what message. The forced ecosystem check and the package
 * type names are tested without a router.
 */
#include "sentrel/firewall/config/registry_router.h"

#include <gtest/gtest.h>

namespace harbell::sentrel::firewall {
namespace {

// The fixed RemoteURL leaves only name and routes to vary. Route initialisers give host, path
// prefix and forced ecosystem, in that order.
RegistryConfig reg(std::string name, std::vector<RouteConfig> routes) {
  RegistryConfig r;
  r.Name = std::move(name);
  r.RemoteURL = "https://upstream.example";
  r.Routes = std::move(routes);
  return r;
}

TEST(RegistryRouter, MatchesHostsAndPrefixes) {
  auto router = indexRegistries({
      reg("npm", {{"", "/npm", ""}}),
      reg("internal", {{"", "/npm/internal/", "NPM"}}),
      reg("pypi", {{" PyPI.Example ", "", ""}, {"", "/pypi", "pypi"}}),
      reg("hosted", {{"hosted.example", "", "Docker"}}),
      reg("v6", {{"[::1]", "", ""}}),
      reg("ported", {{"port.example:8080", "", ""}}),
  });
  ASSERT_TRUE(router) << router.error().message();
  // An empty wantReg means that nothing may match.
  struct Case {
    std::string host, path, wantReg, wantPath, wantPrefix, wantForce;
  };
  // "/npm" is configured before "/npm/internal/", yet the longer prefix must win.
  // "PYPI.example:443" shows case and port being ignored, and that "/npm/x" stays with the
  // registry bound to the host. A route host written with a port finds no match, because the
  // lookup drops the port.
  const std::vector<Case> cases = {
      {"", "/npm/internal/x", "internal", "/x", "/npm/internal", "NPM"},
      {"", "/npm/x", "npm", "/x", "/npm", ""},
      {"", "/npm", "npm", "", "/npm", ""},
      {"", "/npmx", "", "", "", ""},
      {"other.example", "/pypi/simple", "pypi", "/simple", "/pypi", "pypi"},
      {"PYPI.example:443", "/npm/x", "pypi", "/npm/x", "", ""},
      {"pypi.example", "/pypi/simple", "pypi", "/simple", "/pypi", "pypi"},
      {"hosted.example", "/pypi/x", "hosted", "/pypi/x", "", "Docker"},
      {"[::1]", "/v2/", "v6", "/v2/", "", ""},
      {"[::1]:5000", "/v2/", "v6", "/v2/", "", ""},
      {"port.example:8080", "/x", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.path);
    auto m = (*router)->Match(c.host, c.path);
    if (c.wantReg.empty()) {
      EXPECT_FALSE(m.found);
      continue;
    }
    // registry is null unless found is set, so the test must stop here on a miss.
    ASSERT_TRUE(m.found);
    EXPECT_EQ(m.registry->Name, c.wantReg);
    EXPECT_EQ(m.path, c.wantPath);
    EXPECT_EQ(m.prefix, c.wantPrefix);
    EXPECT_EQ(m.forceEcosystem, c.wantForce);
  }
}

TEST(RegistryRouter, RefusesConflicts) {
  struct Case {
    std::string name;
    std::vector<RegistryConfig> regs;
    std::string want;
  };
  // Errors name the later registry by index and the earlier one by name. The duplicate prefix sits
  // in routes[1] because a host-only route comes before it.
  const std::vector<Case> cases = {
      {"duplicate name", {reg("a", {{"", "/a", ""}}), reg("a", {{"", "/b", ""}})}, "registries[1]: duplicate name \"a\""},
      {"duplicate host", {reg("a", {{"X.example", "", ""}}), reg("b", {{" x.example", "", ""}})},
       "registries[1] \"b\": host \"x.example\" already bound to registry \"a\""},
      {"duplicate prefix", {reg("a", {{"", "/pypi/", ""}}), reg("b", {{"h", "", ""}, {"", "/pypi", ""}})},
       "registries[1] \"b\": routes[1]: path_prefix \"/pypi\" already bound to registry \"a\""},
      {"slashes only", {reg("a", {{"", "///", ""}})},
       "registries[0] \"a\": routes[0]: path_prefix \"///\" is empty after normalisation"},
      {"invalid registry", {reg("a", {})}, "registries[0]: firewall.registries[]: at least one route is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = indexRegistries(c.regs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(RegistryRouter, ForcedEcosystemsNeedHandlers) {
  // Handler names are in normalised form, so "Docker" is found as "oci" and "rubygems" as "gem",
  // while an empty setting is skipped.
  std::set<std::string> handlers = {"oci", "gem", "npm"};
  EXPECT_TRUE(checkForcedEcosystems({reg("a", {{"", "/a", "Docker"}, {"", "/b", "rubygems"}, {"", "/c", ""}})}, handlers));
  auto st = checkForcedEcosystems({reg("a", {{"h", "/a", "cobol"}})}, handlers);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "registry \"a\" route host \"h\" path_prefix \"/a\": unknown force_ecosystem \"cobol\"");
}

TEST(PackageTypeNames, Normalise) {
  // "golang" is included to show that a normalised name stays as it is.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"GO", "golang"}, {"vscode", "vscode-extension"}, {"PyPI", "pypi"}, {"", ""}, {"Docker", "oci"},
           {"rubygems", "gem"}, {"golang", "golang"}}) {
    EXPECT_EQ(normalizePackageType(in), want) << in;
  }
}

}  // namespace
}  // namespace harbell::sentrel::firewall

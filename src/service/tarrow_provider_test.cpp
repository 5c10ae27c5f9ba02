/*
 * Checks the URL and route builders on configurations put together in memory, with no manager,
 * engine or network. The helpers registry and configOf produce the inputs; the first test runs a
 * table of listener and base_url combinations through buildBrumelBase, the second checks routesOf
 * and buildHTTPBase.
 */
#include "src/service/tarrow_provider.h"

#include <gtest/gtest.h>

namespace harbell::service {
namespace {

// The remote's URL is built from r.Name because name has been moved from by then. With remote
// false the registry has no upstream, which is what makes routesOf leave it out.
config::RegistryConfig registry(std::string name, bool isDefault, std::string baseURL = "", bool remote = true) {
  config::RegistryConfig r;
  r.Name = std::move(name);
  r.Default = isDefault;
  r.BaseURL = std::move(baseURL);
  if (remote) {
    config::RemoteConfig rc;
    rc.URL = "https://upstream.example/" + r.Name;
    r.Remotes.push_back(rc);
  }
  return r;
}

// An unset optional means no listener of that kind, which differs from a listener whose address is
// empty or whose port is 0.
struct Listeners {
  std::optional<std::pair<std::string, int64_t>> http, https;
};

config::Config configOf(const Listeners& l) {
  config::Config cfg;
  if (l.http) {
    config::HTTPConfig h;
    h.Address = l.http->first;
    h.Port = l.http->second;
    cfg.Brumel.HTTP.push_back(h);
  }
  if (l.https) {
    config::HTTPSConfig h;
    h.Address = l.https->first;
    h.Port = l.https->second;
    cfg.Brumel.HTTPS.push_back(h);
  }
  return cfg;
}

TEST(TarrowProvider, BrumelBaseFromListenersAndBaseURL) {
  struct Case {
    const char* what;
    Listeners listeners;
    config::RegistryConfig registry;
    std::string want;
  } cases[] = {
      {"non-default over a wildcard HTTP listener", {{{"0.0.0.0", 8080}}, {}}, registry("npm", false),
       "http://npm.0.0.0.0:8080"},
      {"default over HTTPS on 443", {{}, {{"10.0.0.5", 443}}}, registry("main", true), "https://10.0.0.5"},
      {"default over HTTPS with an empty address", {{}, {{"", 8443}}}, registry("main", true),
       "https://localhost:8443"},
      {"non-default over HTTPS with an empty address", {{}, {{"", 8443}}}, registry("pypi", false),
       "https://pypi.localhost:8443"},
      {"base_url with a host and a path", {{{"", 8080}}, {}}, registry("x", false, "https://cache.example/x/"),
       "https://cache.example/x/"},
      {"bare https scheme over an HTTP listener", {{{"cache.lan", 8080}}, {}}, registry("go", false, "https://"),
       "https://go.cache.lan"},
      {"no listeners at all", {}, registry("main", true), "http://localhost"},
      {"HTTPS listener without a port falls back to HTTP", {{{"", 8080}}, {{"", 0}}}, registry("main", true),
       "http://localhost:8080"},
  };
  // The case's description is printed on a mismatch, since the loop alone would not tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(buildBrumelBase(configOf(c.listeners), c.registry), c.want) << c.what;
}

TEST(TarrowProvider, RoutesOnePerRegistryWithARemote) {
  config::Config cfg = configOf({{{"0.0.0.0", 8080}}, {}});
  // The registry without a remote sits in the middle, so the checks below also show that skipping
  // it keeps the order of the others.
  cfg.VirtualRegistry.Registries = {registry("main", true), registry("empty", false, "", false), registry("npm", false)};
  auto routes = routesOf(cfg);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].RegistryName, "main");
  EXPECT_TRUE(routes[0].Default);
  EXPECT_EQ(routes[0].BrumelHost, "0.0.0.0");
  EXPECT_EQ(routes[0].HTTPBase, "http://127.0.0.1:8080");
  EXPECT_EQ(routes[1].RegistryName, "npm");
  EXPECT_FALSE(routes[1].Default);
  EXPECT_EQ(routes[1].BrumelHost, "npm.0.0.0.0");
  EXPECT_EQ(routes[1].BrumelBase, "http://npm.0.0.0.0:8080");
  EXPECT_EQ(routes[1].HTTPBase, "http://127.0.0.1:8080");

  // Without listeners the port falls back to 80 and the host to "localhost".
  config::Config bare;
  EXPECT_EQ(buildHTTPBase(bare), "http://127.0.0.1:80");
  EXPECT_TRUE(routesOf(bare).empty());
  bare.VirtualRegistry.Registries = {registry("main", true)};
  EXPECT_EQ(routesOf(bare).at(0).BrumelHost, "localhost");
}

}  // namespace
}  // namespace harbell::service

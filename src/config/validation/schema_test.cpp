#include "src/config/validation/schema.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "src/config/config.h"
#include "src/reload/reload.h"

namespace harbell::config {
namespace {

// The schema is a fixed text: any change of a record shows up here. Set
// HARBELL_UPDATE_GOLDEN=1 to rewrite the golden file after a deliberate change.
TEST(Schema, MatchesGoldenFile) {
  std::string path = "testdata/schema.json";
  if (const char* src = std::getenv("HARBELL_SOURCE_DIR")) path = std::string(src) + "/src/config/validation/" + path;
  if (const char* update = std::getenv("HARBELL_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path) << Schema();
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing " << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(Schema(), golden.str());
}

TEST(Schema, Shape) {
  auto s = nlohmann::json::parse(Schema());
  EXPECT_EQ(s["$schema"], "http://json-schema.org/draft-07/schema#");
  EXPECT_EQ(s["additionalProperties"], false);
  EXPECT_EQ(s["properties"].size(), 8u);
  EXPECT_EQ(s["allOf"].size(), 2u);
  auto idx = reload::Of<Config>();
  ASSERT_TRUE(idx);
  EXPECT_EQ(s["x-reload-index"].dump(), idx->json());
  const auto& watch = s["properties"]["harbell"]["properties"]["config_watch"];
  EXPECT_EQ(watch["x-reload"], "live");
  EXPECT_EQ(watch["allOf"][0]["then"]["const"],
            "harbell.config_watch: interval must be at least 1 second (use enabled: false to turn the watcher off)");
  EXPECT_EQ(s["properties"]["brumel"]["properties"]["admin_port"]["maximum"], 65535);
  const auto& route = s["properties"]["virtual_registry"]["properties"]["registries"]["items"]["properties"]["routes"];
  EXPECT_EQ(route["items"]["properties"]["ecosystems"]["minItems"], 1);
  // Fields of the inline firewall record sit at the section's own level.
  EXPECT_TRUE(s["properties"]["firewall"]["properties"].contains("remote_address"));
  EXPECT_TRUE(s["properties"]["firewall"]["properties"].contains("address"));
  EXPECT_EQ(Schema().back(), '\n');
}

// The paths below `node` whose property carries no description.
void undescribed(const nlohmann::json& node, const std::string& path, std::vector<std::string>& out) {
  if (node.contains("items")) undescribed(node["items"], path + "[]", out);
  if (!node.contains("properties")) return;
  for (const auto& [key, sub] : node["properties"].items()) {
    std::string here = path + "." + key;
    if (!sub.contains("description") || sub["description"].get<std::string>().empty()) out.push_back(here);
    undescribed(sub, here, out);
  }
}

// A registry is what a user writes first: each of its keys, its routes',
// remotes' and probes', and those of the firewall's own registries, says what
// it does in the schema an editor shows.
TEST(Schema, EveryRegistryRemoteAndRouteKeyIsDescribed) {
  auto s = nlohmann::json::parse(Schema());
  std::vector<std::string> missing;
  undescribed(s["properties"]["virtual_registry"], "virtual_registry", missing);
  undescribed(s["properties"]["firewall"]["properties"]["registries"], "firewall.registries", missing);
  undescribed(s["properties"]["cluster"]["properties"]["peers"], "cluster.peers", missing);
  EXPECT_EQ(missing, std::vector<std::string>{});
}

TEST(ReloadIndexOfConfig, RepresentativeKeys) {
  auto idx = reload::Of<Config>();
  ASSERT_TRUE(idx) << idx.error().message();
  struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"firewall.rulesets[3].git.url", "restart"}, {"firewall.rulesets[3].name", "live"},
      {"firewall.port", "refused"},                {"brumel.params.cli_timeout", "restart"},
      {"brumel.params.thread_pools", "live"},      {"acme.domains[0]", "live"},
      {"acme.renew_before_days", "restart"},       {"tarrow.port", "restart"},
      {"cluster.discovery.aws.interval", "restart"}, {"cluster.peers[0].url", "live"},
      {"", "restart"},                             {"harbell.work_dir", "refused"},
      {"virtual_registry.registries[2].remotes[0].url", "live"}, {"brumel.storage.stores", "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(idx->Class(c.path), c.want) << c.path;
  EXPECT_EQ(idx->Live, (std::vector<std::string>{"acme.domains", "brumel.bcls", "brumel.params", "cluster", "firewall",
                                                 "harbell.config_watch", "harbell.log_level", "harbell.log_output",
                                                 "virtual_registry"}));
  EXPECT_EQ(idx->Restart.size(), 21u);
  EXPECT_EQ(idx->Refused.size(), 24u);
}

}  // namespace
}  // namespace harbell::config

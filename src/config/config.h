// The whole configuration record: one typed form of the YAML files, copied by
// value to every reader.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "src/config/brumel_config.h"
#include "base/yamlcfg/fields.h"
#include "src/config/firewall_config.h"
#include "src/config/harbell_config.h"
#include "src/config/sections.h"
#include "src/config/virtual_registry.h"
#include "tarrow/config.h"

namespace harbell::config {

using TarrowConfig = ::harbell::tarrow::Config;

struct Config {
  static constexpr std::string_view kYamlType = "config.Config";

  BrumelConfig Brumel;
  HarbellConfig Harbell;
  ACMEConfig ACME;
  VirtualRegistryConfig VirtualRegistry;
  TarrowConfig Tarrow;
  OTelConfig OTel;
  FirewallConfig Firewall;
  ClusterConfig Cluster;

  template <class V>
  void visit(V& v) {
    v(Brumel, Key("brumel"));
    v(Harbell, Key("harbell"));
    v(ACME, Key("acme"));
    v(VirtualRegistry, Key("virtual_registry").live());
    v(Tarrow, Key("tarrow"));
    v(OTel, Key("otel"));
    v(Firewall, Key("firewall").live());
    v(Cluster, Key("cluster").live());
  }

  // True when brumel.storage.stores lists a store.
  bool HasPersistentStorage() const { return !Brumel.Storage.Stores.empty(); }
  // The URL the health probe asks, and whether a TCP client can reach any
  // configured listener.
  std::pair<std::string, bool> HealthURL() const;

  bool operator==(const Config&) const = default;
};

// The default record every load starts from: built-in values, the code-set
// sections, then one encode/decode round so the presence sets hold what an
// explicit file would give (brumel.params feature and memory_target,
// virtual_registry.redirects enabled).
Config newDefaultConfig();

// The default record as YAML with each key's description as a comment above
// it, four-space indentation, every key in record order.
Result<std::string> GetDefaultConfigYAML();

// Decodes the first YAML document of text onto cfg with the merge and
// strictness rules of configuration files. On error cfg may be partly
// changed; callers decode onto a scratch copy.
Status decodeConfigYAML(std::string_view text, Config& cfg);

}  // namespace harbell::config

// Settings of one archive fetched over HTTP(S) as a firewall ruleset source
// (the `http` block of a firewall.rulesets entry). Defaults that the keys
// document (interval one hour, fetch time-out 30 seconds, max_size 256 MiB)
// are applied by the source when it is built; the record keeps what the
// files gave.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/yamlcfg/fields.h"

namespace harbell::sentrel::httpsource {

struct AuthConfig {
  static constexpr std::string_view kYamlType = "httpsource.AuthConfig";

  std::string TokenEnv;  // names the variable holding a bearer token

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(TokenEnv, Key("token_env").omitempty());
  }

  bool operator==(const AuthConfig&) const = default;
};

struct Config {
  static constexpr std::string_view kYamlType = "httpsource.Config";

  std::string Name;
  std::string URL;
  std::string SubPath;
  std::vector<std::string> SubPaths;
  std::string Interval;      // duration text; empty means one hour
  std::string FetchTimeout;  // duration text; empty means 30 seconds
  std::string MaxSize;       // size text (K, M, G, T suffix); empty means 256 MiB
  std::string BootPath;
  std::string WorkDir;  // cache root given by the firewall; never read from YAML
  std::optional<AuthConfig> Auth;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(Name, Key("name").omitempty());
    v(URL, Key("url").omitempty());
    v(SubPath, Key("sub_path").omitempty());
    v(SubPaths, Key("sub_paths").omitempty());
    v(Interval, Key("interval").omitempty());
    v(FetchTimeout, Key("fetch_timeout").omitempty());
    v(MaxSize, Key("max_size").omitempty());
    v(BootPath, Key("boot_path").omitempty());
    v(Auth, Key("auth").omitempty());
  }

  bool operator==(const Config&) const = default;
};

}  // namespace harbell::sentrel::httpsource

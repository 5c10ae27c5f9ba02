// Settings of one git repository as a firewall ruleset source (the `git`
// block of a firewall.rulesets entry). Defaults that the keys document (ref
// "main", interval one hour, fetch time-out 30 seconds) are applied by the
// source when it is built; the record keeps what the files gave.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/yamlcfg/fields.h"

namespace harbell::sentrel::git {

struct GitHubAppConfig {
  static constexpr std::string_view kYamlType = "git.GitHubAppConfig";

  std::string ClientID;
  std::string PrivateKeyPath;
  std::string PrivateKeyEnv;
  std::string APIBaseURL;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(ClientID, Key("client_id").omitempty());
    v(PrivateKeyPath, Key("private_key_path").omitempty());
    v(PrivateKeyEnv, Key("private_key_env").omitempty());
    v(APIBaseURL, Key("api_base_url").omitempty());
  }

  bool operator==(const GitHubAppConfig&) const = default;
};

struct AuthConfig {
  static constexpr std::string_view kYamlType = "git.AuthConfig";

  std::string TokenEnv;  // names the variable; the token is never stored
  std::optional<GitHubAppConfig> GitHubApp;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(TokenEnv, Key("token_env").omitempty());
    v(GitHubApp, Key("github_app").field("GitHubApp").omitempty());
  }

  bool operator==(const AuthConfig&) const = default;
};

struct Config {
  static constexpr std::string_view kYamlType = "git.Config";

  std::string Name;
  std::string URL;
  std::string Ref;  // branch or tag short name; empty follows "main"
  std::string SubPath;
  std::vector<std::string> SubPaths;
  std::string Interval;      // duration text; empty means one hour
  std::string FetchTimeout;  // duration text; empty means 30 seconds
  std::string BootPath;
  std::string WorkDir;  // the firewall's cache directory; never read from YAML
  std::optional<AuthConfig> Auth;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(Name, Key("name").omitempty());
    v(URL, Key("url").omitempty());
    v(Ref, Key("ref").omitempty());
    v(SubPath, Key("sub_path").omitempty());
    v(SubPaths, Key("sub_paths").omitempty());
    v(Interval, Key("interval").omitempty());
    v(FetchTimeout, Key("fetch_timeout").omitempty());
    v(BootPath, Key("boot_path").omitempty());
    v(Auth, Key("auth").omitempty());
  }

  bool operator==(const Config&) const = default;
};

}  // namespace harbell::sentrel::git

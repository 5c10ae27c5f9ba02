// The repository mirror's settings: the `tarrow` section of the
// configuration file. Every key needs a restart to change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/yamlcfg/fields.h"

namespace harbell::tarrow {

struct SSHConfig {
  static constexpr std::string_view kYamlType = "tarrow.SSHConfig";

  uint16_t Port = 0;
  std::string HostKey;
  // Public keys of the clients allowed in; without it nobody gets in.
  std::string AuthorizedKeys;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(Port, Key("port").omitempty().usage("Port to listen on for Git SSH"));
    v(HostKey, Key("host_key").omitempty().usage("Path to SSH host key file"));
    v(AuthorizedKeys,
      Key("authorized_keys").omitempty().usage("Path to the authorized_keys file listing the public keys of allowed clients"));
  }

  bool operator==(const SSHConfig&) const = default;
};

struct Config {
  static constexpr std::string_view kYamlType = "tarrow.Config";

  std::string Address;  // HTTP listener host; empty, "0.0.0.0" and "::" mean every interface
  uint16_t Port = 0;
  std::string Storage;          // empty: the mirror is off
  std::string ProtocolHandler;  // "shell" or "native"; empty counts as "shell"
  std::string GitTokenEnv;
  // Seconds after which a client's listing of a mirror's references first
  // refreshes it from its origin.
  int64_t RefreshAge = 60;
  // Seconds between two refreshes of every stored mirror from its origin,
  // whether or not a client asks; 0 turns the schedule off.
  int64_t RefreshInterval = 300;
  SSHConfig SSH;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(Address, Key("address").omitempty().usage("Address to listen on"));
    v(Port, Key("port").omitempty().change_event().usage("Port to listen on"));
    v(Storage, Key("storage").omitempty().usage("Folder for caching the git repository"));
    v(ProtocolHandler,
      Key("protocol_handler").omitempty().usage("Protocol handler type: 'shell' (default) or 'native'"));
    v(GitTokenEnv,
      Key("git_token_env").omitempty().usage("Environment variable containing service token for git operations"));
    v(RefreshAge, Key("refresh_age")
                      .omitempty()
                      .usage("Seconds after which a client listing a mirror's references first refreshes it from its origin"));
    // Written even when 0, so that a schedule turned off stays off.
    v(RefreshInterval, Key("refresh_interval")
                           .usage("Seconds between two scheduled refreshes of every stored mirror from its origin (0: no schedule)"));
    v(SSH, Key("ssh").field("SSH").omitempty());
  }

  bool operator==(const Config&) const = default;
};

// The mirror's defaults: port 1099, protocol handler "shell", a refresh
// after 60 seconds, a scheduled refresh every 300 seconds, all else empty.
Config DefaultConfig();

}  // namespace harbell::tarrow

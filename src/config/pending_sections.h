// The tarrow section's record and the firewall engine's record come from
// their own components (tarrow/config.h, sentrel/firewall/config.h). Until
// those headers exist, the stand-ins below keep the two sections decodable.
// TEMPORARY: delete the stand-ins once both headers are in the tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/config/fields.h"

#if __has_include("tarrow/config.h")
#include "tarrow/config.h"
namespace harbell::config {
using TarrowConfig = ::harbell::tarrow::Config;
inline TarrowConfig defaultTarrowConfig() { return ::harbell::tarrow::DefaultConfig(); }
}  // namespace harbell::config
#else
namespace harbell::config {
namespace pending {
// TEMPORARY stand-in for harbell::tarrow::Config.
struct TarrowSSHConfig {
  static constexpr std::string_view kYamlType = "tarrow.SSHConfig";
  uint16_t Port = 0;
  std::string HostKey;
  template <class V>
  void visit(V& v) {
    v(Port, Key("port").usage("Port to listen on for Git SSH"));
    v(HostKey, Key("host_key").usage("Path to SSH host key file"));
  }
  bool operator==(const TarrowSSHConfig&) const = default;
};
struct TarrowConfig {
  static constexpr std::string_view kYamlType = "tarrow.Config";
  std::string Address;
  uint16_t Port = 0;
  std::string Storage;
  std::string ProtocolHandler;
  std::string GitTokenEnv;
  TarrowSSHConfig SSH;
  template <class V>
  void visit(V& v) {
    v(Address, Key("address").usage("Address to listen on"));
    v(Port, Key("port").change_event().usage("Port to listen on"), 1099);
    v(Storage, Key("storage").usage("Folder for caching the git repository"));
    v(ProtocolHandler, Key("protocol_handler").usage("Protocol handler type: 'shell' (default) or 'native'"), "shell");
    v(GitTokenEnv, Key("git_token_env").usage("Environment variable containing service token for git operations"));
    v(SSH, Key("ssh"));
  }
  bool operator==(const TarrowConfig&) const = default;
};
}  // namespace pending
using TarrowConfig = pending::TarrowConfig;
inline TarrowConfig defaultTarrowConfig() {
  TarrowConfig c;
  apply_defaults(c);
  return c;
}
}  // namespace harbell::config
#endif

#if __has_include("sentrel/firewall/config.h")
#include "sentrel/firewall/config.h"
namespace harbell::config {
using EngineFirewallConfig = ::harbell::sentrel::firewall::FirewallConfig;
inline EngineFirewallConfig defaultEngineFirewallConfig() { return ::harbell::sentrel::firewall::DefaultConfig(); }
}  // namespace harbell::config
#else
namespace harbell::config {
namespace pending {
// TEMPORARY stand-in for harbell::sentrel::firewall::FirewallConfig: only a
// few scalar keys, so configurations with other firewall keys do not load.
struct EngineFirewallConfig {
  static constexpr std::string_view kYamlType = "firewall.FirewallConfig";
  std::string Address;
  std::string LogLevel;
  std::string LogOutput;
  std::string AuditLogOutput;
  int64_t Port = 0;
  std::string DefaultAction;
  std::string WorkDir;
  std::string Mode;
  std::string Deployment;
  std::string APIAddress;
  template <class V>
  void visit(V& v) {
    v(Address, Key("address").change_error());
    v(LogLevel, Key("log_level"), "info");
    v(LogOutput, Key("log_output").change_error());
    v(AuditLogOutput, Key("audit_log_output").change_error(), "stdout");
    v(Port, Key("port").change_error(), 6089);
    v(DefaultAction, Key("default_action"), "allow");
    v(WorkDir, Key("work_dir").change_error(), "/var/lib/brumel-sentrel");
    v(Mode, Key("mode"), "normal");
    v(Deployment, Key("deployment").change_error(), "standalone");
    v(APIAddress, Key("api_address").change_error(), "127.0.0.1:6090");
  }
  std::string CacheDir() const { return WorkDir; }
  Status Validate() const { return ok(); }
  bool operator==(const EngineFirewallConfig&) const = default;
};
}  // namespace pending
using EngineFirewallConfig = pending::EngineFirewallConfig;
inline EngineFirewallConfig defaultEngineFirewallConfig() {
  EngineFirewallConfig c;
  apply_defaults(c);
  return c;
}
}  // namespace harbell::config
#endif

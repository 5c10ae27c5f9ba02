// The firewall section: the firewall engine's own keys side by side with the
// keys that point the program at a firewall running elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "base/yamlcfg/fields.h"
#include "sentrel/firewall/config/config.h"

namespace harbell::config {

struct RemoteFirewallConfig {
  static constexpr std::string_view kYamlType = "config.RemoteFirewallConfig";
  std::string RemoteAddress;
  std::string RemoteAPIAddress;
  template <class V>
  void visit(V& v) {
    v(RemoteAddress, Key("remote_address").omitempty().usage(
                         "host:port of a sentrel running outside harbell, used instead of the embedded one. "
                         "Requires remote_api_address, and excludes address. The firewall must run with "
                         "deployment: integrated."));
    v(RemoteAPIAddress,
      Key("remote_api_address")
          .omitempty()
          .usage("host:port of the remote firewall's admin API (its api_address), which evaluates packages"));
  }
  // True when a firewall outside this process is used.
  bool IsRemote() const { return !RemoteAddress.empty(); }
  bool operator==(const RemoteFirewallConfig&) const = default;
};

using EngineFirewallConfig = ::harbell::sentrel::firewall::FirewallConfig;

struct FirewallConfig {
  static constexpr std::string_view kYamlType = "config.FirewallConfig";
  EngineFirewallConfig Engine;
  RemoteFirewallConfig Remote;
  template <class V>
  void visit(V& v) {
    v(Engine, Inline());
    v(Remote, Inline());
  }
  std::string CacheDir() const { return Engine.CacheDir(); }
  bool IsRemote() const { return Remote.IsRemote(); }
  Status Validate() const { return Engine.Validate(); }
  bool operator==(const FirewallConfig&) const = default;
};

// The firewall engine's defaults with no remote firewall. The work
// directory and the audit log stay empty: they default below
// harbell.work_dir, which the record may still change.
inline FirewallConfig defaultFirewallConfig() {
  FirewallConfig c;
  c.Engine = ::harbell::sentrel::firewall::DefaultConfig();
  c.Engine.WorkDir.clear();
  c.Engine.AuditLogOutput.clear();
  return c;
}

}  // namespace harbell::config

// One upstream the engine fetches from (a registry's remote or a cluster
// peer), its health probe, and a registry's shared remote credential.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/yamlcfg/fields.h"

namespace harbell::config {

struct ProbeConfig {
  static constexpr std::string_view kYamlType = "config.ProbeConfig";
  static constexpr Hook kHook = Hook::kTrackKeys;

  std::string URL;
  double Interval = 0;  // seconds
  double Timeout = 0;   // seconds
  int64_t ExpectedResponse = 0;
  int64_t Window = 0;
  int64_t Threshold = 0;
  bool TCPOnly = false;
  KeySet SetFields;

  template <class V>
  void visit(V& v) {
    v(URL, Key("url").omitempty());
    v(Interval, Key("interval").omitempty());
    v(Timeout, Key("timeout").omitempty());
    v(ExpectedResponse, Key("expected_response").omitempty());
    v(Window, Key("window").omitempty());
    v(Threshold, Key("threshold").omitempty());
    v(TCPOnly, Key("tcponly").omitempty());
  }

  bool operator==(const ProbeConfig&) const = default;
};

struct RemoteConfig {
  static constexpr std::string_view kYamlType = "config.RemoteConfig";
  static constexpr Hook kHook = Hook::kTrackKeys;

  std::string URL;
  std::string Name;
  int64_t Priority = 0;
  double Weight = 0;
  double DnsTTL = 0;  // seconds
  bool PreserveSubdomain = false;
  bool PreserveHost = false;
  ProbeConfig Probe;
  KeySet SetFields;

  template <class V>
  void visit(V& v) {
    v(URL, Key("url"));
    v(Name, Key("name").omitempty());
    v(Priority, Key("priority").omitempty());
    v(Weight, Key("weight").omitempty());
    v(DnsTTL, Key("dns_ttl").omitempty());
    v(PreserveSubdomain, Key("preserve_subdomain").omitempty());
    v(PreserveHost, Key("preserve_host").omitempty());
    v(Probe, Key("probe").omitempty());
  }

  // The label of the remote's generated objects: its name lower-cased with
  // "-" turned into "_", else its 1-based position.
  std::string BCLLabel(int position) const;

  bool operator==(const RemoteConfig&) const = default;
};

struct RemoteAuthConfig {
  static constexpr std::string_view kYamlType = "config.RemoteAuthConfig";

  std::string Username;
  std::string PasswordEnv;
  std::string PasswordFile;
  std::string Policy;

  template <class V>
  void visit(V& v) {
    v(Username, Key("username").omitempty());
    v(PasswordEnv, Key("password_env").omitempty());
    v(PasswordFile, Key("password_file").omitempty());
    v(Policy, Key("policy").omitempty());
  }

  bool operator==(const RemoteAuthConfig&) const = default;
};

// True when the block is present and names no user and no password: the
// password is then an ECR registry token.
bool UsesECRToken(const std::optional<RemoteAuthConfig>& auth);

}  // namespace harbell::config

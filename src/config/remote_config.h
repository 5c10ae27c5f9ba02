// One upstream the engine fetches from (a registry's remote or a cluster
// peer), its health probe, and a registry's shared remote credential.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/yamlcfg/fields.h"

namespace harbell::config {

// The numeric members start at zero and visit passes no default values for them, so the defaults
// named in the usage texts are not set here. A zero must therefore not be read as the effective
// setting.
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
  // Not listed in visit, so it is not a key of the block, but the defaulted comparison includes
  // it: two probes with equal values and different key sets are unequal.
  KeySet SetFields;

  template <class V>
  void visit(V& v) {
    v(URL, Key("url").omitempty().usage("Path the health check requests, beginning with \"/\" (empty: no probe)"));
    v(Interval, Key("interval").omitempty().usage("Seconds between two checks (default 5)"));
    v(Timeout, Key("timeout").omitempty().usage("Time limit of one check in seconds (default 2)"));
    v(ExpectedResponse, Key("expected_response").omitempty().usage(
        "HTTP status a healthy remote answers (default 200)"));
    v(Window, Key("window").omitempty().usage("How many of the latest results count (default 8)"));
    // With the documented window of 8 and threshold of 3, a remote with five failures and three
    // successes among its latest eight results still counts as healthy.
    v(Threshold, Key("threshold").omitempty().usage(
        "How many successes in the window make the remote healthy, also assumed at start (default 3)"));
    v(TCPOnly, Key("tcponly").omitempty().usage("Only open a TCP connection instead of requesting url"));
  }

  bool operator==(const ProbeConfig&) const = default;
};

// Used for both single upstreams and list entries, such as the cluster's peer_group and peers. As
// in ProbeConfig, the key set takes part in comparison, here also through the nested probe.
struct RemoteConfig {
  static constexpr std::string_view kYamlType = "config.RemoteConfig";
  static constexpr Hook kHook = Hook::kTrackKeys;

  std::string URL;
  std::string Name;
  int64_t Priority = 0;
  double Weight = 0;
  // The number alone cannot tell an omitted key from a written 0, yet an unset value has its own
  // meaning: the resolver's rule applies.
  double DnsTTL = 0;  // seconds
  bool PreserveSubdomain = false;
  bool PreserveHost = false;
  ProbeConfig Probe;
  KeySet SetFields;

  template <class V>
  void visit(V& v) {
    // The one key here without omitempty, as a remote has no meaning without its address.
    v(URL, Key("url").usage("The upstream as scheme, host and optional port (http when no scheme is given)"));
    v(Name, Key("name").omitempty().usage(
        "Label of the remote in generated object names instead of its position (a-z, 0-9, -), unique in its list"));
    v(Priority, Key("priority").omitempty().usage("Priority in the load balancer; lower is tried first (default 1)"));
    v(Weight, Key("weight").omitempty().usage("Weight in weighted load balancing (default 1.0)"));
    v(DnsTTL, Key("dns_ttl").omitempty().usage(
        "Seconds after which the remote's host name is resolved again (unset: the resolver's own rule)"));
    v(PreserveSubdomain, Key("preserve_subdomain").omitempty().usage(
        "Put the first label of the client's Host in front of the remote's host name"));
    v(PreserveHost, Key("preserve_host").omitempty().usage(
        "Send the client's Host header to the remote instead of the remote's host name"));
    v(Probe, Key("probe").omitempty().usage("Health probe of the remote"));
  }

  // The label of the remote's generated objects: its name lower-cased with
  // "-" turned into "_", else its 1-based position.
  std::string BCLLabel(int position) const;

  bool operator==(const RemoteConfig&) const = default;
};

// Holds where the password is found, not the password itself. A rotated password therefore leaves
// two records equal and does not show as a configuration change.
struct RemoteAuthConfig {
  static constexpr std::string_view kYamlType = "config.RemoteAuthConfig";

  std::string Username;
  // The name of the variable, not its value; an unset or empty variable means no credential is
  // sent.
  std::string PasswordEnv;
  std::string PasswordFile;
  std::string Policy;

  template <class V>
  void visit(V& v) {
    v(Username, Key("username").omitempty().usage(
        "User name of the shared credential (sent as HTTP Basic authentication)"));
    v(PasswordEnv, Key("password_env").omitempty().usage(
        "Environment variable holding the password; nothing is sent while it is unset or empty"));
    v(PasswordFile, Key("password_file").omitempty().usage(
        "Absolute path of a file holding the password, read on each request, so a rotated password needs no "
        "reload"));
    // An empty policy means disabled, so giving a user name and a password source is not enough:
    // without if_anonymous or always nothing is sent.
    v(Policy, Key("policy").omitempty().usage(
        "When the credential is sent: disabled (default), if_anonymous (only when the client sent none) or "
        "always (replacing the client's)"));
  }

  bool operator==(const RemoteAuthConfig&) const = default;
};

// True when the block is present and names no user and no password: the
// password is then an ECR registry token.
bool UsesECRToken(const std::optional<RemoteAuthConfig>& auth);

}  // namespace harbell::config

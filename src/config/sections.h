// The acme, otel and cluster sections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/yamlcfg/fields.h"
#include "src/config/remote_config.h"

namespace harbell::config {

// Members start empty or zero, and the real defaults are the last arguments in visit: a bare
// ACMEConfig has Port 0, while visit supplies 8402. Code that builds one by hand must not expect
// the documented defaults.
struct ACMEConfig {
  static constexpr std::string_view kYamlType = "config.ACMEConfig";
  std::string Email;
  std::vector<std::string> Domains;
  std::string CAServer;
  uint16_t Port = 0;
  // GetRenewDuration multiplies this by 24 hours, so the default of 30 becomes 720 hours.
  int64_t RenewBeforeDays = 0;
  int64_t FetchTimeoutSec = 0;
  template <class V>
  void visit(V& v) {
    // A reload that changes this key is refused with "configuration changes not allowed for
    // fields: [acme.email]", and the running configuration stays.
    v(Email, Key("email").omitempty().change_error().usage("Email address for ACME account registration"));
    // Unlike its neighbours this list may change on a reload. The change_event mark goes with a
    // separate announcement, which subscribers receive as ACMEDomains before the general reloaded
    // event.
    v(Domains, Key("domains").omitempty().live().change_event().usage("Domains to obtain certificates for"));
    v(CAServer, Key("ca_server").omitempty().change_error().usage("ACME CA server URL (production, staging, or custom)"),
      "production");
    v(Port, Key("port").omitempty().change_error().usage("Port for the ACME HTTP challenge server"), 8402);
    v(RenewBeforeDays, Key("renew_before_days").omitempty().usage("Days before expiry to renew certificates"), 30);
    v(FetchTimeoutSec, Key("fetch_timeout_sec").omitempty().usage("Timeout in seconds for initial certificate fetching"),
      300);
  }
  // renew_before_days as a duration.
  Duration GetRenewDuration() const { return std::chrono::hours(24) * RenewBeforeDays; }
  bool operator==(const ACMEConfig&) const = default;
};

// Covers two ways of exporting: endpoint, protocol and export_interval belong to otlp, the
// prometheus_ keys to the scrape endpoint. One record can carry values for both, and exporter says
// which applies.
struct MetricsConfig {
  static constexpr std::string_view kYamlType = "config.MetricsConfig";
  bool Enabled = false;
  std::string Exporter;
  std::string Endpoint;
  std::string Protocol;
  int64_t ScrapeInterval = 0;
  int64_t ExportInterval = 0;
  std::string PrometheusHost;
  uint16_t PrometheusPort = 0;
  template <class V>
  void visit(V& v) {
    v(Enabled, Key("enabled").omitempty().usage("Enable metrics export (default: true)"), true);
    // No default value is passed here, so an omitted exporter stays empty; code that reads it has
    // to take empty as otlp, as the usage text promises. The same goes for prometheus_host and
    // localhost.
    v(Exporter, Key("exporter").omitempty().usage("Metrics exporter (otlp, prometheus). Default: otlp"));
    v(Endpoint, Key("endpoint").omitempty().usage("OTLP endpoint URL (used when exporter=otlp)"));
    v(Protocol, Key("protocol").omitempty().usage("OTLP protocol (grpc, http/protobuf, http/json)"), "http/protobuf");
    v(ScrapeInterval, Key("scrape_interval").omitempty(), 10);
    v(ExportInterval, Key("export_interval").omitempty().usage("OTLP metrics push interval in seconds (default: 60)"),
      60);
    v(PrometheusHost,
      Key("prometheus_host").omitempty().usage("Host for the Prometheus scrape endpoint (default: localhost)"));
    v(PrometheusPort, Key("prometheus_port").omitempty());
  }
  bool operator==(const MetricsConfig&) const = default;
};

// Tracing is opt-in: enabled has no default value in visit and so starts false, whereas metrics
// and logs pass true.
struct TracingConfig {
  static constexpr std::string_view kYamlType = "config.TracingConfig";
  bool Enabled = false;
  std::string Endpoint;
  std::string Protocol;
  int64_t ExportInterval = 0;
  std::string Sampler;
  double SamplerArg = 0;
  template <class V>
  void visit(V& v) {
    v(Enabled, Key("enabled").omitempty());
    v(Endpoint, Key("endpoint").omitempty().usage("OTLP endpoint URL for tracing export (empty = disabled)"));
    v(Protocol, Key("protocol").omitempty().usage("OTLP protocol (grpc, http/protobuf, http/json)"), "http/protobuf");
    v(ExportInterval,
      Key("export_interval").omitempty().usage("Tracing batch export interval in seconds (default: 5)"), 5);
    v(Sampler, Key("sampler").omitempty(), "always_on");
    // Matters for ratio-based samplers only: 0.25 would keep about a quarter of the traces, and
    // the default 1.0 keeps all of them.
    v(SamplerArg,
      Key("sampler_arg").omitempty().usage("Sampler argument for ratio-based samplers (0.0-1.0, default: 1.0)"), 1.0);
  }
  bool operator==(const TracingConfig&) const = default;
};

// The enabled default of true does not start an export by itself, because an empty endpoint also
// counts as disabled. Both values have to be looked at.
struct LogsConfig {
  static constexpr std::string_view kYamlType = "config.LogsConfig";
  bool Enabled = false;
  std::string Endpoint;
  std::string Protocol;
  int64_t ExportInterval = 0;
  template <class V>
  void visit(V& v) {
    v(Enabled, Key("enabled").omitempty().usage("Enable logs export (default: true when endpoint configured)"), true);
    v(Endpoint, Key("endpoint").omitempty().usage("OTLP endpoint URL for logs export (empty = disabled)"));
    v(Protocol, Key("protocol").omitempty().usage("OTLP protocol (grpc, http/protobuf, http/json)"), "http/protobuf");
    v(ExportInterval, Key("export_interval").omitempty().usage("Logs export interval in seconds (default: 5)"), 5);
  }
  bool operator==(const LogsConfig&) const = default;
};

// Groups the three signals around one service name and a shared endpoint, beside which each signal
// has an endpoint of its own. Callers should ask the Is...Enabled methods instead of reading an
// enabled flag, since a flag says nothing about whether there is anywhere to export to.
struct OTelConfig {
  static constexpr std::string_view kYamlType = "config.OTelConfig";
  std::string ServiceName;
  std::string Endpoint;
  MetricsConfig Metrics;
  TracingConfig Tracing;
  LogsConfig Logs;
  template <class V>
  void visit(V& v) {
    v(ServiceName, Key("service_name").omitempty().usage("Service name for OpenTelemetry identification"),
      "brumel-harbell");
    v(Endpoint, Key("endpoint").omitempty());
    v(Metrics, Key("metrics"));
    v(Tracing, Key("tracing"));
    v(Logs, Key("logs"));
  }

  bool IsOTLPMetricsEnabled() const;
  bool IsPrometheusMetricsEnabled() const;
  bool IsMetricsEnabled() const;
  bool IsTracingEnabled() const;
  bool IsLogsEnabled() const;
  bool IsAnyEnabled() const;

  bool operator==(const OTelConfig&) const = default;

 private:
  // Receives the endpoint of one signal as an argument, so a single helper can serve metrics,
  // tracing and logs.
  bool hasExportEndpoint(const std::string& signal_endpoint) const;
};

// Matches one tag: the key must be present and, if values are given, its value must be one of
// them.
struct TagFilter {
  static constexpr std::string_view kYamlType = "config.TagFilter";
  static constexpr Hook kHook = Hook::kCheckKeys;
  std::string Key;
  // Empty is a meaningful setting and not a missing one: the filter then accepts any value of the
  // key.
  std::vector<std::string> Values;
  template <class V>
  void visit(V& v) {
    // The member named Key hides the Key builder inside this struct, so the builder has to be
    // written config::Key in both lines.
    v(Key, config::Key("key").usage("Tag key to match on"));
    v(Values, config::Key("values").omitempty().usage(
                  "Tag values to accept for this key. Any one matches. Omit to match on key presence alone"));
  }
  bool operator==(const TagFilter&) const = default;
};

struct AwsConfig {
  static constexpr std::string_view kYamlType = "config.AwsConfig";
  static constexpr Hook kHook = Hook::kCheckKeys;
  static constexpr std::string_view kHookContext = "aws";
  std::vector<TagFilter> Tags;
  // Zero only in a record that was not decoded. before_decode sets 15 first, so a written value
  // still wins: if one file says 60 and a later one gives an aws block with only tags, the result
  // is 15, not 60.
  int64_t Interval = 0;  // seconds
  template <class V>
  void visit(V& v) {
    v(Tags, Key("tags").omitempty());
    // Passes no default value, since before_decode already supplies it. DiscoveryInterval covers
    // the remaining cases, an absent block or a value that is not positive, with the same 15
    // seconds.
    v(Interval,
      Key("interval").omitempty().usage("How often to poll EC2 for cluster peers, in seconds. Defaults to 15"));
  }
  // A given block that leaves out the interval gets 15 seconds, whatever an
  // earlier file said.
  void before_decode() { Interval = 15; }
  bool operator==(const AwsConfig&) const = default;
};

// The polling interval of peer discovery: 15 seconds unless a positive
// interval is given (also when the block is absent).
Duration DiscoveryInterval(const std::optional<AwsConfig>& aws);

// A block that is present but lacks enabled leaves discovery off, because the flag starts false.
struct DiscoveryConfig {
  static constexpr std::string_view kYamlType = "config.DiscoveryConfig";
  bool Enabled = false;
  // Optional so that "no aws block" stays distinct from a block with default values; before_decode
  // only matters for a block that is given.
  std::optional<AwsConfig> Aws;
  template <class V>
  void visit(V& v) {
    v(Enabled, Key("enabled").omitempty());
    v(Aws, Key("aws").omitempty().usage("Options for EC2 discovery. Omit for defaults"));
  }
  bool operator==(const DiscoveryConfig&) const = default;
};

// Describes how a node finds its peers, by a peer group, a static list or discovery, and the
// tokens the nodes share.
struct ClusterConfig {
  static constexpr std::string_view kYamlType = "config.ClusterConfig";
  // When empty, default_token is used in its place, so an empty token does not mean that nodes
  // talk without one.
  std::string Token;
  std::vector<std::string> ExtraTokens;
  // What nodes send and accept when token is empty. Kept as a setting rather
  // than built into the programs so that an operator can replace it.
  std::string DefaultToken = "Caution, stock passkey!";
  // Not optional, unlike discovery, so an omitted peer_group appears as a default RemoteConfig
  // with an empty URL.
  RemoteConfig PeerGroup;
  std::vector<RemoteConfig> Peers;
  std::optional<DiscoveryConfig> Discovery;
  bool Trace = false;
  int64_t StorageReplicas = 0;
  template <class V>
  void visit(V& v) {
    v(Token, Key("token").omitempty().secret().usage("Shared secret"));
    v(ExtraTokens, Key("extra_tokens").omitempty().secret());
    // The default text comes from the member's initialiser and not from an argument here, so even
    // a ClusterConfig built in code without decoding carries it.
    v(DefaultToken, Key("default_token").omitempty().secret().usage(
                        "Token that all nodes use when token is empty; it is public, so a node that proves itself only "
                        "with it is not trusted with relayed authorisation decisions"));
    v(PeerGroup, Key("peer_group").omitempty());
    v(Peers, Key("peers").omitempty().usage("List of individual peer nodes for static cluster"));
    // The restart mark sits on the whole block; DiscoveryConfig and AwsConfig put no mark of this
    // kind on their own keys.
    v(Discovery, Key("discovery").omitempty().restart().usage("Dynamic cluster peer discovery configuration"));
    v(Trace, Key("trace").omitempty());
    v(StorageReplicas, Key("storage_replicas").omitempty());
  }

  // discovery.aws when discovery is present, else absent.
  const std::optional<AwsConfig>& GetAwsData() const;
  bool IsDiscoveryConfigured() const;
  bool CanBeClustered() const;

  // Peers are compared in list order, so the same peers written in another order make two records
  // unequal.
  bool operator==(const ClusterConfig&) const = default;
};

}  // namespace harbell::config

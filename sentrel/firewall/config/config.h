// The firewall engine's configuration record and its defaults. In harbell it
// is the `firewall` section of the configuration file, taken in inline.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/yamlcfg/fields.h"
#include "sentrel/git/config.h"
#include "sentrel/httpsource/config.h"
#include "sentrel/storage/config.h"

namespace harbell::sentrel::firewall {

// A duration key of the firewall section. YAML gives it as text with unit
// suffixes ("1h", "90s", "1m30s") or as a plain integer, read as whole
// seconds (as everywhere else in the configuration file). It is written back
// as duration text ("1h0m0s").
struct ConfigDuration {
  // A static constant takes no room in the object and plays no part in the defaulted comparison.
  // The other records of the section each carry their own.
  static constexpr std::string_view kYamlType = "time.Duration";

  // Signed, and not range-checked by the type: zero and negative values can both stand here, and
  // their meaning is up to the key that holds the duration.
  Duration value{0};

  // Chooses by the scalar's tag: an integer 90 is ninety seconds, while a string goes to
  // parse_duration, and every other tag is refused. Returns false for an integer with trailing
  // characters or outside the range that fits in nanoseconds. The value is assigned only on
  // success, so a failed read leaves the earlier one in place.
  bool from_yaml(std::string_view text, config::ScalarTag tag);
  // The result is duration text even when the value was read from a plain integer, so the form the
  // user wrote is not kept, only its length.
  std::string to_yaml() const { return format_duration(value); }
  // True for exactly zero; a negative duration does not count as zero.
  bool is_zero() const { return value.count() == 0; }

  // Compares lengths, not spellings: 60 read as an integer equals "1m" read as text.
  bool operator==(const ConfigDuration&) const = default;
};

// The key itself never enters this record, only the name of the variable that holds it, so copying
// or comparing the record does not touch the key.
struct SigningConfig {
  static constexpr std::string_view kYamlType = "firewall.SigningConfig";

  bool Enabled = false;
  std::string KeyEnv;
  // Three cases matter: a positive value is the lifetime, zero means signed URLs never expire, and
  // a negative one is turned into one hour by FirewallConfig::applyDefaults. DefaultConfig starts
  // it at one hour.
  ConfigDuration URLTTL;

  // Ties each member to its key, options and help text, in one place for whatever visitor is
  // passed in. Members are handed over as lvalues, so a visitor can fill them as well as read
  // them, and for that reason the method is not const. A member added to a record but not listed
  // in its visit stays invisible to visitors, although the defaulted comparison does take it in.
  // The other records follow the same pattern.
  template <class V>
  void visit(V& v) {
    using config::Key;
    v(Enabled, Key("enabled").omitempty().usage("Enable HMAC signing of embedded URL metadata"));
    v(KeyEnv, Key("key_env").omitempty().usage("Environment variable holding the hex-encoded HMAC signing key"));
    v(URLTTL, Key("url_ttl").omitempty().usage("How long a signed URL stays valid (0 disables expiry)"));
  }

  bool operator==(const SigningConfig&) const = default;
};

// A level of its own so that the keys nest: the lifetime of a signed URL is
// redirects.signing.url_ttl within the firewall section.
struct RedirectsConfig {
  static constexpr std::string_view kYamlType = "firewall.RedirectsConfig";

  SigningConfig Signing;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(Signing, Key("signing").omitempty().usage("HMAC signing of metadata the firewall embeds in rewritten URLs"));
  }

  bool operator==(const RedirectsConfig&) const = default;
};

struct FirewallWebhookConfig {
  static constexpr std::string_view kYamlType = "firewall.FirewallWebhookConfig";

  std::string URL;
  // Stays empty when the key is left out; applyDefaults does not write GET into it, so code that
  // reads the member meets the empty string.
  std::string Method;
  // Being a std::map, it holds one value for each exact name and runs through them in sorted
  // order, not in the order of the file. Names that differ only in case are separate entries.
  std::map<std::string, std::string> Headers;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(URL, Key("url").omitempty().usage("URL to send a HTTP request to when rulesets are reloaded"));
    v(Method, Key("method").omitempty().usage("HTTP method for the webhook request (default: GET)"));
    // Header values can carry credentials, such as an Authorization header, which is why the key
    // is marked secret.
    v(Headers, Key("headers").omitempty().secret().usage("Custom HTTP headers to include in the webhook request"));
  }

  bool operator==(const FirewallWebhookConfig&) const = default;
};

// One entry of `rulesets`: a local path, a git repository or an archive.
struct FirewallRulesetConfig {
  static constexpr std::string_view kYamlType = "firewall.FirewallRulesetConfig";

  std::string Path;
  // The optional tells an absent section from one that is present with all its members at their
  // defaults. The same holds for HTTP below, whereas Path can only signal absence by being empty.
  std::optional<git::Config> Git;
  std::optional<httpsource::Config> HTTP;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(Path, Key("path").omitempty().usage("Path to a ruleset file or directory"));
    v(Git, Key("git").omitempty().restart().usage("Git repository as a ruleset source"));
    v(HTTP, Key("http").omitempty().restart().usage("Archive fetched over HTTP(S) as a ruleset source"));
  }

  Status Validate() const;

  bool operator==(const FirewallRulesetConfig&) const = default;
};

struct RouteConfig {
  static constexpr std::string_view kYamlType = "firewall.RouteConfig";

  // Either this or PathPrefix may be left empty, as the other is then enough to match on.
  std::string Host;
  // Must begin with "/". The prefix is matched but not stripped: with "/npm", a request for
  // "/npm/left-pad" goes upstream under that same path.
  std::string PathPrefix;
  // Empty leaves the ecosystem to be detected for each request; a name here replaces that
  // detection for everything the route matches.
  std::string ForceEcosystem;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(Host, Key("host").omitempty().usage("Host header to match. Optional when path_prefix is set."));
    v(PathPrefix, Key("path_prefix")
                      .omitempty()
                      .usage("URL path prefix to match, forwarded upstream with the rest of the path. Optional when "
                             "host is set. Must start with /."));
    v(ForceEcosystem, Key("force_ecosystem")
                          .omitempty()
                          .usage("Ecosystem of every request this route matches (npm, pypi, ...), in place of "
                                 "detecting it per request."));
  }

  // "route entry is nil" cannot happen for a value; the route's own rule,
  // then a path_prefix that does not start with "/".
  Status Validate() const;
  // "host %q path_prefix %q", each part only when set.
  std::string describe() const;

  bool operator==(const RouteConfig&) const = default;
};

struct RegistryConfig {
  static constexpr std::string_view kYamlType = "firewall.RegistryConfig";

  std::string Name;
  // A path written here has no effect on where requests go, because the client's own path is used
  // with this scheme and host.
  std::string RemoteURL;
  // The address clients reach the firewall under, in contrast to RemoteURL, which is where the
  // firewall itself connects. Mixing up the two would write the wrong host into package URLs.
  std::string BaseURL;
  std::vector<RouteConfig> Routes;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(Name, Key("name").omitempty().usage("Registry identifier, used by rule scoping and audit logs"));
    v(RemoteURL, Key("remote_url")
                     .omitempty()
                     .usage("Upstream registry URL to proxy to. Only its scheme and host are used: requests go "
                            "upstream with the client's path."));
    v(BaseURL, Key("base_url")
                   .omitempty()
                   .usage("Public-facing base URL of this firewall, used to rewrite package URLs in manifests"));
    v(Routes, Key("routes").omitempty().usage("Matchers that direct incoming requests to this registry"));
  }

  // The entry's rules, its URLs, then each route.
  Status Validate() const;

  bool operator==(const RegistryConfig&) const = default;
};

// Upstream time-outs as duration texts; empty means the default.
struct UpstreamConfig {
  static constexpr std::string_view kYamlType = "firewall.UpstreamConfig";

  // The three time-outs are kept as text, unlike the ConfigDuration members, so that "not set"
  // (empty) stays distinct from a zero written out as "0s", which withDefaults leaves alone.
  // Nothing in this record parses them, so a malformed text is carried along unchanged.
  std::string ConnectTimeout;
  std::string ResponseHeaderTimeout;
  std::string BodyIdleTimeout;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(ConnectTimeout, Key("connect_timeout")
                          .omitempty()
                          .usage("Longest wait to open a connection to an upstream, and again for its TLS handshake "
                                 "(default 30s)"));
    v(ResponseHeaderTimeout,
      Key("response_header_timeout")
          .omitempty()
          .usage("Longest wait for the response headers once the request is sent (default 60s)"));
    v(BodyIdleTimeout, Key("body_idle_timeout")
                           .omitempty()
                           .usage("Longest wait for the next part of a response body, or for the upstream to take "
                                  "the next part of a request (default 60s)"));
  }

  // A copy with empty time-outs replaced by "30s", "60s" and "60s".
  UpstreamConfig withDefaults() const;

  // Compares the texts as written, so "60s" and "1m" count as different, as do an empty time-out
  // and its default spelled out. Apply withDefaults to both sides first if the latter should be
  // equal.
  bool operator==(const UpstreamConfig&) const = default;
};

// Default endpoints of the ecosystems' public services.
inline constexpr std::string_view kDefaultMavenSolrURL = "https://search.maven.org/solrsearch/select";
// The same address is repeated in the usage text of api_url, and the other endpoints likewise in
// theirs, so changing a default means changing both places.
inline constexpr std::string_view kDefaultPyPIAPIURL = "https://pypi.org/pypi";
inline constexpr std::string_view kDefaultNuGetRegistrationURL = "https://api.nuget.org/v3/registration5-gz-semver2";
inline constexpr std::string_view kDefaultSigstoreTUFURL = "https://tuf-repo-cdn.sigstore.dev";
inline constexpr std::string_view kDefaultTerraformRegistryURL = "https://registry.terraform.io";

struct MavenConfig {
  static constexpr std::string_view kYamlType = "firewall.MavenConfig";

  // Empty in a record built directly, which means Solr is off; DefaultConfig puts the public
  // endpoint in. applyDefaults leaves an empty value alone, so that switching Solr off lasts.
  std::string SolrURL;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(SolrURL, Key("solr_url")
                   .omitempty()
                   .usage("Solr search endpoint used for Maven quarantine timestamps (default "
                          "https://search.maven.org/solrsearch/select). Empty disables Solr; the HEAD fallback still "
                          "runs."));
  }

  bool operator==(const MavenConfig&) const = default;
};

struct PyPIConfig {
  static constexpr std::string_view kYamlType = "firewall.PyPIConfig";

  // A second source, read only when the registry's own JSON API gives no publish times. Emptying
  // it therefore does not switch quarantine off where the registry does supply them.
  std::string APIURL;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(APIURL, Key("api_url")
                  .omitempty()
                  .usage("PyPI JSON API root that quarantine reads publish times from when the registry's own JSON "
                         "API has none (default https://pypi.org/pypi). Empty leaves only the registry's."));
  }

  bool operator==(const PyPIConfig&) const = default;
};

struct NuGetConfig {
  static constexpr std::string_view kYamlType = "firewall.NuGetConfig";

  // Emptying this has a price: versions whose registration page lacks a publish time stay undated
  // and pass without quarantine.
  std::string RegistrationURL;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(RegistrationURL,
      Key("registration_url")
          .omitempty()
          .usage("NuGet registration base that quarantine reads publish times from when a registration page has "
                 "none, as some Artifactory remotes serve them (default "
                 "https://api.nuget.org/v3/registration5-gz-semver2). Empty leaves those versions undated, so "
                 "quarantine does not apply to them."));
  }

  bool operator==(const NuGetConfig&) const = default;
};

struct NPMSignaturesConfig {
  static constexpr std::string_view kYamlType = "firewall.NPMSignaturesConfig";

  // False in a record built directly, but DefaultConfig sets it to true. Code that makes its own
  // NPMSignaturesConfig gets no verification unless it turns this on.
  bool Enabled = false;
  std::string RepositoryURL;
  // Lets the firewall start on local keys instead of waiting for the repository; RepositoryURL
  // still names where the keys come from.
  std::string BootKeys;
  // These keys add to npm's own and do not replace them. The file has the format of a registry's
  // key endpoint, which is not the one BootKeys takes.
  std::string TrustedKeys;
  // Needed for a TUF repository other than the public one, whose root is built in. Changing
  // RepositoryURL to such a repository therefore usually means setting this too.
  std::string Root;

  template <class V>
  void visit(V& v) {
    using config::Key;
    // The only key of these records without omitempty. Its default is true, so a false has to be
    // written out: were it dropped as empty, reading the text back over DefaultConfig would turn
    // verification on again.
    v(Enabled, Key("enabled").usage("Verify npm registry signatures (default true)"));
    v(RepositoryURL, Key("repository_url")
                         .omitempty()
                         .usage("Sigstore TUF repository, or a mirror of it, that supplies the npm registry's "
                                "signing keys (default https://tuf-repo-cdn.sigstore.dev)"));
    v(BootKeys, Key("boot_keys")
                    .omitempty()
                    .usage("Local file of npm's signing keys, in the form of the keys.json that Sigstore's TUF "
                           "repository publishes for the npm registry, to start on instead of waiting for the "
                           "repository"));
    v(TrustedKeys, Key("trusted_keys")
                       .omitempty()
                       .usage("Local file of signing keys to trust alongside npm's, such as an Artifactory npm local "
                              "repository's, in the format of a registry's /-/npm/v1/keys"));
    v(Root, Key("root")
                .omitempty()
                .usage("Local file of the TUF repository's trusted root metadata (root.json) to start from, for a "
                       "repository other than the public one; the public repository's root, and npm's keys as boot "
                       "keys, are built into the program"));
  }

  bool operator==(const NPMSignaturesConfig&) const = default;
};

struct NPMConfig {
  static constexpr std::string_view kYamlType = "firewall.NPMConfig";

  NPMSignaturesConfig Signatures;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(Signatures, Key("signatures").omitempty().usage("Verification of npm registry signatures in manifests."));
  }

  bool operator==(const NPMConfig&) const = default;
};

struct TerraformConfig {
  static constexpr std::string_view kYamlType = "firewall.TerraformConfig";

  // Empty takes quarantine away from Terraform providers altogether, as publish times come from
  // this registry's API. DefaultConfig fills it in, and applyDefaults does not.
  std::string RegistryURL;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(RegistryURL, Key("registry_url")
                       .omitempty()
                       .usage("Terraform registry whose API supplies provider publish times for quarantine (default "
                              "https://registry.terraform.io). Empty disables quarantine for Terraform providers."));
  }

  bool operator==(const TerraformConfig&) const = default;
};

struct ArtifactoryConfig {
  static constexpr std::string_view kYamlType = "firewall.ArtifactoryConfig";

  // Also bounds where the account may go: the credentials are sent to this Artifactory only, which
  // is why a password without a URL is not accepted.
  std::string URL;
  // Decides how the password is sent: with a name it belongs to that user, without one it goes out
  // as a bearer token.
  std::string Username;
  std::string PasswordEnv;
  // Stays zero when the key is left out, since neither DefaultConfig nor applyDefaults fills it
  // in; the hour named in the usage text is not stored here. A negative value is not corrected
  // either, unlike url_ttl.
  ConfigDuration TypeCacheTTL;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(URL, Key("url").omitempty().usage(
               "Base URL of the Artifactory the account below belongs to, such as "
               "https://artifactory.example.com; the account is sent to no other. Required with password_env."));
    v(Username, Key("username")
                    .omitempty()
                    .usage("Artifactory user the firewall reads a repository's type as, when the client's own "
                           "credential cannot. Empty sends the password as a bearer token."));
    v(PasswordEnv, Key("password_env")
                       .omitempty()
                       .secret()
                       .usage("Environment variable holding that user's password or access token"));
    v(TypeCacheTTL,
      Key("type_cache_ttl").omitempty().usage("How long a repository's type is kept once read (default 1h)"));
  }

  bool operator==(const ArtifactoryConfig&) const = default;
};

// The member initializers are bare zeros and empty strings, not the documented defaults. Start
// from DefaultConfig to get those; applyDefaults alone restores only some of them and leaves, for
// example, Port at 0 and DefaultAction empty.
struct FirewallConfig {
  static constexpr std::string_view kYamlType = "firewall.FirewallConfig";

  std::string Address;
  std::string LogLevel;
  std::string LogOutput;
  std::string AuditLogOutput;
  int64_t Port = 0;
  std::vector<FirewallRulesetConfig> Rulesets;
  std::string DefaultAction;  // allow, hide, deny
  // Zero switches the default quarantine off, and it is also what DefaultConfig leaves here, so
  // quarantine by default has to be asked for.
  int64_t DefaultQuarantineDays = 0;
  RedirectsConfig Redirects;
  FirewallWebhookConfig Webhook;
  bool PreserveManifest = false;
  // In bytes. Zero or less is replaced by applyDefaults, so the limit can be raised but not
  // removed.
  int64_t MaxManifestSize = 0;
  std::string WorkDir;
  // Only its Path matters to CacheDir, where it takes precedence over WorkDir when it is not
  // empty.
  storage::Config Storage;
  bool PreserveOrder = false;
  // Both bounds are inclusive. With the defaults 9 and 4, a severity of 9 resolves to deny and one
  // of 4 to allow, while 6.5 meets neither. In a record built directly both are 0, so a severity
  // of 0 meets both; applyDefaults does not change that.
  double SeverityDenyThreshold = 0;
  double SeverityAllowThreshold = 0;
  std::string Mode;  // normal, hide, report
  std::string Deployment;
  // Empty is a real setting that turns the admin API off, so applyDefaults trims it but puts no
  // default in its place. DefaultConfig starts it on a loopback address, which can do without a
  // token.
  std::string APIAddress;
  // Holds the variable's name, not the token. adminToken looks the variable up at each call: an
  // empty name gives an empty token, while a name whose variable is unset or empty is an error.
  std::string APITokenEnv;
  std::vector<RegistryConfig> Registries;
  UpstreamConfig Upstream;
  MavenConfig Maven;
  PyPIConfig PyPI;
  NuGetConfig NuGet;
  NPMConfig NPM;
  TerraformConfig Terraform;
  ArtifactoryConfig Artifactory;
  std::string MetricsAddress;

  // Nested sections are handed over whole under a single key, so their own keys are listed in
  // their own visit and not here.
  template <class V>
  void visit(V& v) {
    using config::Key;
    v(Address, Key("address").omitempty().change_error().usage("Address to listen on"));
    v(LogLevel, Key("log_level").omitempty().usage("Log level for firewall actions (debug, info, warn, error)"));
    v(LogOutput, Key("log_output")
                     .omitempty()
                     .change_error()
                     .usage("Process log output (stdout, stderr, otel, file path). Inside harbell, empty writes "
                            "where harbell.log_output does."));
    v(AuditLogOutput, Key("audit_log_output")
                          .omitempty()
                          .change_error()
                          .usage("Audit log output (stdout or -, stderr, otel, file path). Inside harbell, empty "
                                 "is firewall-audit.log in harbell.work_dir."));
    v(Port, Key("port").omitempty().change_error().usage("Port to listen on"));
    v(Rulesets, Key("rulesets").omitempty().usage("Paths to firewall ruleset files or directories"));
    v(DefaultAction,
      Key("default_action").omitempty().usage("Default action when no rules match (allow, hide, deny)"));
    v(DefaultQuarantineDays, Key("default_quarantine_days")
                                 .omitempty()
                                 .usage("Default quarantine window in days for new packages (0 = disabled)"));
    v(Redirects, Key("redirects")
                     .omitempty()
                     .change_error()
                     .usage("URLs the firewall rewrites to route a client back through it"));
    v(Webhook, Key("webhook").omitempty().usage("Webhook configuration for reload notifications"));
    v(PreserveManifest,
      Key("preserve_manifest").omitempty().usage("Pass manifests through unchanged without any transformation"));
    v(MaxManifestSize,
      Key("max_manifest_size").omitempty().usage("Maximum manifest body size in bytes (default 64MiB)"));
    v(WorkDir, Key("work_dir").omitempty().change_error().usage(
                   "Working directory for remote ruleset caches. Inside harbell, empty is firewall in "
                   "harbell.work_dir."));
    v(Storage, Key("storage")
                   .omitempty()
                   .change_error()
                   .usage("Persistent storage for ruleset caches (overrides work_dir for caches when set)"));
    v(PreserveOrder, Key("preserve_order")
                         .omitempty()
                         .usage("Preserve JSON key order in manifests (slower, useful for debugging)"));
    v(SeverityDenyThreshold,
      Key("severity_deny_threshold")
          .omitempty()
          .usage("Severity threshold at or above which rules resolve to deny (default: 9)"));
    v(SeverityAllowThreshold,
      Key("severity_allow_threshold")
          .omitempty()
          .usage("Severity threshold at or below which rules resolve to allow (default: 4)"));
    v(Mode, Key("mode").omitempty().usage("Firewall mode: normal, hide, report"));
    v(Deployment,
      Key("deployment").omitempty().change_error().usage("Deployment mode: standalone (default) or integrated"));
    v(APIAddress, Key("api_address")
                      .omitempty()
                      .change_error()
                      .usage("Listen address for the admin API (/api/*). Empty disables the admin API."));
    v(APITokenEnv, Key("api_token_env")
                       .omitempty()
                       .change_error()
                       .secret()
                       .usage("Environment variable holding the token the admin API's changing routes require as "
                              "\"Authorization: Bearer <token>\" (every route but /api/eval). Required when "
                              "api_address is not a loopback address."));
    v(Registries, Key("registries")
                      .omitempty()
                      .usage("Upstream registries this firewall proxies to; each registry has one or more matching "
                             "routes. Standalone mode only."));
    v(Upstream,
      Key("upstream").omitempty().change_error().usage("Timeouts for requests to upstream registries."));
    v(Maven, Key("maven").omitempty().change_error().usage("Maven-specific configuration."));
    v(PyPI, Key("pypi").omitempty().change_error().usage("PyPI-specific configuration."));
    v(NuGet, Key("nuget").omitempty().change_error().usage("NuGet-specific configuration."));
    v(NPM, Key("npm").omitempty().change_error().usage("npm-specific configuration."));
    v(Terraform, Key("terraform").omitempty().change_error().usage("Terraform-specific configuration."));
    v(Artifactory, Key("artifactory")
                       .omitempty()
                       .usage("How the firewall reads an Artifactory repository's type, to check files fetched by "
                              "their repository path."));
    v(MetricsAddress,
      Key("metrics_address").omitempty().usage("Deprecated and ignored. Configure metrics under otel.metrics."));
  }

  // Completes the record in place: work_dir, max_manifest_size, a negative
  // url_ttl, mode, deployment and the upstream time-outs get their defaults;
  // api_address is trimmed (blank disables the admin API).
  void applyDefaults();
  // The directory of the remote ruleset caches: storage.path when set, else
  // work_dir.
  std::string CacheDir() const;
  // The firewall engine's own checks of the section. They arrive with the
  // engine; until then every record passes, so nothing is refused on a guess.
  // The first problem of the section, naming its key; registries are
  // required when requireRegistries holds and the deployment is standalone.
  Status validate(bool requireRegistries) const;
  // The stricter form, which insists on registries in a standalone deployment. A caller that can
  // accept a section without them has to call validate(false) itself.
  Status Validate() const { return validate(true); }
  // The checks as the embedding program runs the engine: deployment
  // "integrated", whatever the section says.
  Status ValidateEmbedded() const;

  // Needs a comparison on every member type, nested sections included, and compares the vectors in
  // order, so the same registries listed in another order make the records unequal. The thresholds
  // are doubles: a NaN in one makes a record differ even from its own copy.
  bool operator==(const FirewallConfig&) const = default;
};

// Every default of the firewall section.
FirewallConfig DefaultConfig();

}  // namespace harbell::sentrel::firewall

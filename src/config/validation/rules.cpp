/*
 * Builds the table of configuration states to refuse. Conditions used by several rows get a name
 * first; each row then joins a record type, a path, a condition and a message. A condition
 * describes the bad state, so a row reads as "refuse when this holds". The type decides which
 * records a row applies to, and its condition looks at keys from that record downwards, which is
 * why the ACME rows that also need the HTTPS listeners are typed on the whole Config.
 */
#include "src/config/validation/rules.h"

#include "src/config/config.h"

namespace harbell::config {

using namespace sentrel::schema;  // NOLINT: the rule table reads best unqualified

// The order of the rows is visible to users, because the first one that holds supplies the
// message. A certificate with cert and self_signed but no private_key matches both the second and
// the fourth certificate row, and is reported as a cert/self_signed conflict rather than as a
// missing key.
std::vector<Rule> SchemaRules() {
  // Takes a key relative to the record of the row, such as "cert", not a full path.
  auto set = [](const char* key) { return Has(key, Set()); };
  // Path text for messages, with "[]" for a list item. The schema generator attaches rules by
  // record type, so changing this text does not move a rule to another place.
  const char* kCert = "brumel.https[].certificates[]";
  const char* kRemoteAuth = "virtual_registry.registries[].remote_auth";
  // A discovery block with enabled: false does not count as a peer source, so it may stay in the
  // file beside peers.
  Cond discovery_on = Has("discovery", Object(Has("enabled", IsTrue())));
  Cond peers = Has("peers", NonEmpty());
  // A peer_group block counts only once its url is set.
  Cond peer_group = Has("peer_group", Object(set("url")));
  // Half a pair is enough here: a lone private_key beside combined is already a conflict, before
  // the rows about incomplete pairs are reached.
  Cond cert_or_key = AnyOf({set("cert"), set("private_key")});
  // A non-empty domains list is what turns ACME on. This form looks from the root Config; the next
  // one is the same test from inside the acme record.
  Cond acme_on = Has("acme", Object(Has("domains", NonEmpty())));
  Cond domains = Has("domains", NonEmpty());

  // The typed null pointer only carries T into the lambda, whose template argument is awkward to
  // write at a call. It has no parameter name and is not dereferenced.
  auto rule = []<class T>(T*, const char* path, const Cond& c, const char* text) {
    return RefuseWhen<T>(path, c, text);
  };
  // Exclusions among three sources are written as pairs, so two or all three together are refused,
  // while one or none passes. "Set together" needs both one-sided cases, as in the remote_address
  // row. AtMost(0) refuses zero and below: an enabled watcher with interval 0 fails, with interval
  // 1 it passes.
  return {
      rule((ClusterConfig*)nullptr, "cluster",
           AnyOf({AllOf({peers, peer_group}), AllOf({peers, discovery_on}), AllOf({peer_group, discovery_on})}),
           "only one of peers, peer_group or discovery can be configured"),
      rule((CertificateConfig*)nullptr, kCert, AllOf({set("combined"), set("self_signed")}),
           "combined and self_signed cannot both be set"),
      rule((CertificateConfig*)nullptr, kCert, AllOf({cert_or_key, set("self_signed")}),
           "cert/private_key and self_signed cannot both be set"),
      rule((CertificateConfig*)nullptr, kCert, AllOf({cert_or_key, set("combined")}),
           "cert/private_key and combined cannot both be set"),
      rule((CertificateConfig*)nullptr, kCert, AllOf({set("cert"), Not(set("private_key"))}),
           "both cert and private_key must be specified together"),
      rule((CertificateConfig*)nullptr, kCert, AllOf({set("private_key"), Not(set("cert"))}),
           "both cert and private_key must be specified together"),
      rule((FirewallConfig*)nullptr, "firewall",
           AllOf({set("address"), AnyOf({set("remote_address"), set("remote_api_address")})}),
           "address and remote_address are mutually exclusive: address is where the embedded firewall listens, "
           "remote_address a firewall running outside harbell"),
      rule((FirewallConfig*)nullptr, "firewall",
           AnyOf({AllOf({set("remote_address"), Not(set("remote_api_address"))}),
                  AllOf({Not(set("remote_address")), set("remote_api_address")})}),
           "remote_address and remote_api_address must be set together"),
      rule((ConfigWatchConfig*)nullptr, "harbell.config_watch", AllOf({Has("enabled", IsTrue()), Has("interval", AtMost(0))}),
           "interval must be at least 1 second (use enabled: false to turn the watcher off)"),
      rule((BCLRouteConfig*)nullptr, "brumel.bcls[].routes[]", AllOf({Not(set("host")), Not(set("path"))}),
           "host or path is required"),
      rule((StorageConfig*)nullptr, "brumel.storage",
           AllOf({Has("stores", Contains(set("category"))), Not(set("default_category"))}),
           "default_category must be set when using categories"),
      rule((StorageConfig*)nullptr, "brumel.storage",
           AllOf({Not(Has("stores", Contains(set("category")))), set("default_category")}),
           "default_category is set but no stores have categories"),
      rule((ACMEConfig*)nullptr, "acme", AllOf({domains, Not(set("email"))}), "email is required when ACME is enabled"),
      rule((ACMEConfig*)nullptr, "acme", AllOf({domains, Has("renew_before_days", AtMost(0))}),
           "renew before days must be positive"),
      rule((ACMEConfig*)nullptr, "acme", AllOf({domains, Has("fetch_timeout_sec", AtMost(0))}),
           "fetch_timeout_sec must be positive"),
      rule((ACMEConfig*)nullptr, "acme", AllOf({domains, Has("port", Equals(int64_t{0}))}),
           "port must be set when ACME is enabled"),
      rule((Config*)nullptr, "brumel.https", AllOf({acme_on, Not(Has("brumel", Object(Has("https", NonEmpty()))))}),
           "ACME is enabled but no HTTPS listeners are configured - add at least one HTTPS listener (e.g., port 443)"),
      rule((Config*)nullptr, "brumel.https[].certificates",
           AllOf({acme_on, Has("brumel", Object(Has("https", Contains(Has("certificates", NonEmpty())))))}),
           "manual certificates cannot be specified when ACME is enabled - ACME will provide certificates "
           "automatically"),
      rule((SigningConfig*)nullptr, "virtual_registry.redirects.signing",
           AllOf({Has("enabled", IsTrue()), Not(set("key_env"))}), "key_env is required when signing is enabled"),
      rule((RegistryConfig*)nullptr, "virtual_registry.registries[]",
           AllOf({Has("auth_policy", Equals("drop")), Has("remote_auth", Object(Has("policy", NotIn({"", "disabled"}))))}),
           "remote_auth.policy cannot be combined with auth_policy: drop"),
      rule((RemoteAuthConfig*)nullptr, kRemoteAuth, AllOf({set("password_env"), set("password_file")}),
           "password_env and password_file are mutually exclusive"),
      rule((RemoteAuthConfig*)nullptr, kRemoteAuth,
           AllOf({set("username"), Not(set("password_env")), Not(set("password_file"))}),
           "password_env or password_file is required"),
      rule((RemoteAuthConfig*)nullptr, kRemoteAuth,
           AllOf({Not(set("username")), AnyOf({set("password_env"), set("password_file")})}),
           "username is required with password_env or password_file"),
  };
}

}  // namespace harbell::config

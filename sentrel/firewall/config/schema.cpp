/*
 * Builds the list of cross-field rules for the firewall configuration structs. Each rule pairs a
 * refusal condition with its message and is tied to a struct by its template argument and to a
 * place by its path. The validation code keeps one such list and hands it to the schema check
 * together with the struct at hand.
 */
#include "sentrel/firewall/config/schema.h"

#include "sentrel/firewall/config/config.h"

namespace harbell::sentrel::firewall {

std::vector<schema::Rule> SchemaRules() {
  using namespace schema;
  // These three conditions are shared by the terms of the ruleset rule. Path must be more than
  // blanks to count, so an entry with only "  " as its path has no source and is refused.
  Cond p = Has("path", NotBlank());
  Cond g = Has("git", Object());
  Cond h = Has("http", Object());
  // Conditions describe what is refused, not what is allowed. For rulesets, the three pairs catch
  // two or more sources and the last term catches none, which leaves exactly one. For storage, the
  // two terms catch path without size and size without path.
  return {
      RefuseWhen<RegistryConfig>("firewall.registries[]", Not(Has("name", NotBlank())), "name is required"),
      RefuseWhen<RegistryConfig>("firewall.registries[]", Not(Has("remote_url", NotBlank())),
                                 "remote_url is required"),
      RefuseWhen<RegistryConfig>("firewall.registries[]", Not(Has("routes", NonEmpty())),
                                 "at least one route is required"),
      RefuseWhen<RouteConfig>("firewall.registries[].routes[]",
                              AllOf({Not(Has("host", NotBlank())), Not(Has("path_prefix", NotBlank()))}),
                              "host or path_prefix is required"),
      RefuseWhen<FirewallRulesetConfig>(
          "firewall.rulesets[]", AnyOf({AllOf({p, g}), AllOf({p, h}), AllOf({g, h}), AllOf({Not(p), Not(g), Not(h)})}),
          "set exactly one of path, git or http"),
      RefuseWhen<storage::Config>(
          "firewall.storage",
          AnyOf({AllOf({Has("path", Set()), Not(Has("size", Set()))}), AllOf({Not(Has("path", Set())), Has("size", Set())})}),
          "path and size must both be set or both omitted"),
      RefuseWhen<SigningConfig>("firewall.redirects.signing",
                                AllOf({Has("enabled", IsTrue()), Not(Has("key_env", Set()))}),
                                "key_env is required when signing is enabled"),
      RefuseWhen<ArtifactoryConfig>(
          "firewall.artifactory",
          AllOf({Not(Has("password_env", Set())), AnyOf({Has("username", Set()), Has("url", Set())})}),
          "username and url need password_env"),
      RefuseWhen<ArtifactoryConfig>("firewall.artifactory",
                                    AllOf({Has("password_env", Set()), Not(Has("url", NotBlank()))}),
                                    "password_env needs url, the Artifactory the account belongs to"),
      RefuseWhen<FirewallConfig>("firewall", Has("default_quarantine_days", Below(0)),
                                 "default_quarantine_days must be 0 or more"),
      RefuseWhen<FirewallConfig>("firewall",
                                 AllOf({Has("deployment", Equals("integrated")), Has("registries", NonEmpty())}),
                                 "registries are only valid in deployment: standalone"),
  };
}

}  // namespace harbell::sentrel::firewall

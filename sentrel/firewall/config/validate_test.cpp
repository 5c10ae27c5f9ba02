/*
 * Pins the exact messages of firewall validation and the warnings about remote URL paths. The main
 * test starts from a valid configuration, applies one case's change and compares the resulting
 * message, or expects success when none is given. Further tests call the registry requirement, the
 * path warning and the route description directly, and check that credentials in a URL stay out of
 * logs and messages.
 */
#include <gtest/gtest.h>

#include <functional>

#include "sentrel/firewall/config/config.h"
#include "sentrel/firewall/config/registry_router.h"

namespace harbell::sentrel::firewall {
namespace {

// The defaults form a registry that passes, so a case overrides just the part it is about. The
// route is filled by position: host, path prefix, then a third field left empty here.
RegistryConfig registry(std::string name = "npm", std::string remote = "https://registry.npmjs.org",
                        std::vector<RouteConfig> routes = {{"", "/npm", ""}}) {
  RegistryConfig r;
  r.Name = std::move(name);
  r.RemoteURL = std::move(remote);
  r.Routes = std::move(routes);
  return r;
}

// The action is set because an empty one is refused, and the registry because a standalone
// deployment needs at least one. Every case relies on this configuration passing unchanged, which
// the first row confirms.
FirewallConfig valid() {
  FirewallConfig c = DefaultConfig();
  c.DefaultAction = "allow";
  c.Registries = {registry()};
  return c;
}

struct Case {
  std::string name;
  // Edits the configuration in place, before it is validated.
  std::function<void(FirewallConfig&)> change;
  std::string want;  // exact message, or "" for valid
};

// Messages are compared whole, so wording, index and prefix are all fixed by these rows. The row
// with both a bad log level and a bad mode fixes the order too: the log level is reported.
TEST(FirewallValidate, MessagesInOrder) {
  const std::vector<Case> cases = {
      {"valid", [](FirewallConfig&) {}, ""},
      {"log level any case", [](FirewallConfig& c) { c.LogLevel = "WARNING"; }, ""},
      {"bad log level", [](FirewallConfig& c) { c.LogLevel = "loud"; },
       "unknown log_level \"loud\" (expected one of: debug, error, info, warn, warning)"},
      {"bad log level before bad mode", [](FirewallConfig& c) { c.LogLevel = "x"; c.Mode = "Hide"; },
       "unknown log_level \"x\" (expected one of: debug, error, info, warn, warning)"},
      {"default action any case", [](FirewallConfig& c) { c.DefaultAction = "DENY"; }, ""},
      {"empty default action", [](FirewallConfig& c) { c.DefaultAction = ""; },
       "unknown default_action \"\" (expected one of: allow, hide, deny)"},
      {"mode letter case", [](FirewallConfig& c) { c.Mode = "Hide"; },
       "unknown mode \"Hide\" (expected one of: normal, hide, report)"},
      {"deployment letter case", [](FirewallConfig& c) { c.Deployment = "Integrated"; },
       "unknown deployment \"Integrated\" (expected one of: standalone, integrated)"},
      {"storage path without size", [](FirewallConfig& c) { c.Storage.Path = "/x"; },
       "firewall.storage: path and size must both be set or both omitted"},
      {"storage both set, bad size", [](FirewallConfig& c) { c.Storage.Path = "/x"; c.Storage.Size = "10X"; },
       "storage.size: invalid size \"10X\": strconv.ParseInt: parsing \"10X\": invalid syntax"},
      {"storage both set", [](FirewallConfig& c) { c.Storage.Path = "/x"; c.Storage.Size = " 10g "; }, ""},
      {"negative size", [](FirewallConfig& c) { c.Storage.Path = "/x"; c.Storage.Size = "-1K"; },
       "storage.size: size must be non-negative: -1"},
      {"signing without key", [](FirewallConfig& c) { c.Redirects.Signing.Enabled = true; },
       "firewall.redirects.signing: key_env is required when signing is enabled"},
      {"bad upstream", [](FirewallConfig& c) { c.Upstream.ConnectTimeout = "soon"; },
       "upstream.connect_timeout: time: invalid duration \"soon\""},
      {"non-positive upstream", [](FirewallConfig& c) { c.Upstream.BodyIdleTimeout = "0s"; },
       "upstream.body_idle_timeout must be positive, got \"0s\""},
      {"artifactory user without password", [](FirewallConfig& c) { c.Artifactory.Username = "u"; },
       "firewall.artifactory: username and url need password_env"},
      {"artifactory password with blank url",
       [](FirewallConfig& c) { c.Artifactory.PasswordEnv = "P"; c.Artifactory.URL = "  "; },
       "firewall.artifactory: password_env needs url, the Artifactory the account belongs to"},
      {"ftp repository url", [](FirewallConfig& c) { c.NPM.Signatures.RepositoryURL = "ftp://x"; },
       "npm.signatures.repository_url must be an http or https URL with a host, got \"ftp://x\""},
      {"https without host", [](FirewallConfig& c) { c.NPM.Signatures.RepositoryURL = "https:///x"; },
       "npm.signatures.repository_url must be an http or https URL with a host, got \"https:///x\""},
      {"api_address by name", [](FirewallConfig& c) { c.APIAddress = "localhost:6090"; },
       "api_address \"localhost:6090\": the host must be an IP address (such as 127.0.0.1), not a name"},
      {"api_address without port", [](FirewallConfig& c) { c.APIAddress = "127.0.0.1"; },
       "api_address \"127.0.0.1\": missing port"},
      {"api_address port out of range", [](FirewallConfig& c) { c.APIAddress = "127.0.0.1:70000"; },
       "api_address \"127.0.0.1:70000\": invalid port"},
      {"api_address on IPv6 loopback", [](FirewallConfig& c) { c.APIAddress = "[::1]:6090"; }, ""},
      {"negative quarantine", [](FirewallConfig& c) { c.DefaultQuarantineDays = -1; },
       "firewall: default_quarantine_days must be 0 or more"},
      {"integrated with registries", [](FirewallConfig& c) { c.Deployment = "integrated"; },
       "firewall: registries are only valid in deployment: standalone"},
      {"integrated without registries",
       [](FirewallConfig& c) { c.Deployment = "integrated"; c.Registries.clear(); }, ""},
      {"standalone needs registries", [](FirewallConfig& c) { c.Registries.clear(); },
       "deployment=standalone requires at least one entry in registries"},
      {"registry without name", [](FirewallConfig& c) { c.Registries[0].Name = " "; },
       "registries[0]: firewall.registries[]: name is required"},
      {"registry without remote", [](FirewallConfig& c) { c.Registries[0].RemoteURL = ""; },
       "registries[0]: firewall.registries[]: remote_url is required"},
      {"registry without routes", [](FirewallConfig& c) { c.Registries[0].Routes.clear(); },
       "registries[0]: firewall.registries[]: at least one route is required"},
      {"bare host remote", [](FirewallConfig& c) { c.Registries[0].RemoteURL = "registry.npmjs.org"; },
       "registries[0]: registry \"npm\": remote_url must include scheme and host"},
      {"ftp remote passes", [](FirewallConfig& c) { c.Registries[0].RemoteURL = "ftp://mirror"; }, ""},
      {"prefix without slash", [](FirewallConfig& c) { c.Registries[0].Routes[0].PathPrefix = "npm"; },
       "registries[0]: registry \"npm\": routes[0]: path_prefix must start with '/'"},
      {"route with only force_ecosystem",
       [](FirewallConfig& c) { c.Registries[0].Routes[0] = RouteConfig{"", "", "npm"}; },
       "registries[0]: registry \"npm\": routes[0]: firewall.registries[].routes[]: host or path_prefix is required"},
      {"duplicate registry name", [](FirewallConfig& c) { c.Registries.push_back(registry("npm", "https://b", {{"b", "", ""}})); },
       "registries[1]: duplicate name \"npm\""},
      {"ruleset with path and git",
       [](FirewallConfig& c) {
         // The first entry is valid, so the expected index 1 shows that the message names the
         // faulty entry and not simply the first. The second has both a path and a git source,
         // which the one-source rule refuses before the git settings are looked at.
         c.Rulesets.resize(2);
         c.Rulesets[0].Path = "/a";
         c.Rulesets[1].Path = "/b";
         c.Rulesets[1].Git.emplace();
       },
       "ruleset[1]: firewall.rulesets[]: set exactly one of path, git or http"},
      {"ruleset with a blank path only",
       [](FirewallConfig& c) { c.Rulesets.resize(1); c.Rulesets[0].Path = "  "; },
       "ruleset[0]: firewall.rulesets[]: set exactly one of path, git or http"},
      {"git ruleset source without a url",
       [](FirewallConfig& c) {
         c.Rulesets.resize(2);
         c.Rulesets[0].Path = "/a";
         // emplace() creates the git source with its default fields, which already counts as
         // having one. Name and sub path are then filled in, leaving the url as the missing
         // setting.
         c.Rulesets[1].Git.emplace();
         c.Rulesets[1].Git->Name = "corp";
         c.Rulesets[1].Git->SubPath = "rules";
       },
       "ruleset[1]: git ruleset \"corp\": firewall.rulesets[].git: url is required"},
      {"git ruleset source with a bad interval",
       [](FirewallConfig& c) {
         // Everything but the interval matches the complete git source that passes further down,
         // so the interval alone causes the failure.
         c.Rulesets.resize(1);
         c.Rulesets[0].Git.emplace();
         c.Rulesets[0].Git->Name = "corp";
         c.Rulesets[0].Git->URL = "https://git.example/rules.git";
         c.Rulesets[0].Git->SubPath = "rules";
         c.Rulesets[0].Git->Interval = "often";
       },
       "ruleset[0]: git ruleset \"corp\": invalid interval \"often\": time: invalid duration \"often\""},
      {"http ruleset source without a sub path",
       [](FirewallConfig& c) {
         // Name and url are given, so the missing sub path is what gets reported. The message
         // shows the http source check wrapped with the ruleset index.
         c.Rulesets.resize(1);
         c.Rulesets[0].HTTP.emplace();
         c.Rulesets[0].HTTP->Name = "feed";
         c.Rulesets[0].HTTP->URL = "https://feed.example/rules.tar.gz";
       },
       "ruleset[0]: http ruleset \"feed\": firewall.rulesets[].http: sub_path or sub_paths is required"},
      {"complete git ruleset source passes",
       [](FirewallConfig& c) {
         // The counterpart of the failing git rows: name, url and sub path are enough, and no
         // interval has to be given.
         c.Rulesets.resize(1);
         c.Rulesets[0].Git.emplace();
         c.Rulesets[0].Git->Name = "corp";
         c.Rulesets[0].Git->URL = "https://git.example/rules.git";
         c.Rulesets[0].Git->SubPath = "rules";
       },
       ""},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure in this round of the loop, which the shared assertions
    // could not tell apart otherwise.
    SCOPED_TRACE(c.name);
    // A fresh configuration per case keeps one change from leaking into the next.
    FirewallConfig cfg = valid();
    c.change(cfg);
    auto st = cfg.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // Must be ASSERT, because the error is read on the next line and exists only on failure. It
      // also ends the whole test, so later rows do not run after a case that wrongly passes.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// The same configuration is tried with both values of the flag, so the missing registries are the
// sole reason for the second result.
TEST(FirewallValidate, RegistriesOptionalWhenNotRequired) {
  FirewallConfig c = valid();
  c.Registries.clear();
  EXPECT_TRUE(c.validate(false));
  EXPECT_FALSE(c.validate(true));
}

TEST(FirewallValidate, UnusedRemotePathsWarn) {
  // Shared between the logger and the test, which reads the captured entries back afterwards.
  auto cap = std::make_shared<log::CaptureHandler>();
  log::Logger logger(cap);
  // Only the first registry should warn. The second has just "/" as its path, which is stripped to
  // nothing, and the third adds no entry either.
  warnUnusedRemotePaths(logger, {registry("a", "https://x/artifactory/api/npm/"), registry("b", "https://x/"),
                                 registry("c", "::bad")});
  auto entries = cap->entries();
  // Stops the test if the count is wrong, since the lines below index the first entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "remote_url path is not used, clients have to send it");
  // The configured URL ends in a slash; the logged path has it removed.
  EXPECT_EQ(entries[0].attr("path"), "/artifactory/api/npm");
  EXPECT_EQ(entries[0].attr("registry"), "a");

  // Credentials in a configured URL never reach the log or a message.
  auto cap2 = std::make_shared<log::CaptureHandler>();
  // One secret sits in the user part and one in the query, so both places are covered. The path
  // /repo is needed to make the warning appear at all.
  warnUnusedRemotePaths(log::Logger(cap2), {registry("s", "https://user:hunter2@x/repo?token=t0ps3cret")});
  ASSERT_EQ(cap2->entries().size(), 1u);
  // Searches the whole logged line rather than one attribute, so a secret under any key would be
  // found.
  EXPECT_EQ(cap2->entries()[0].line.find("hunter2"), std::string::npos) << cap2->entries()[0].line;
  EXPECT_EQ(cap2->entries()[0].line.find("t0ps3cret"), std::string::npos) << cap2->entries()[0].line;
  // The ftp scheme forces the refusal whose message quotes the URL; an accepted URL would leave no
  // message to search.
  auto st = validRepositoryURL("ftp://user:hunter2@x/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find("hunter2"), std::string::npos) << st.error().message();
  // The unclosed bracket makes parsing itself fail. The parser's message is wrapped into
  // validation errors, so it must not repeat the password either.
  auto bad = parseURL("https://user:hunter2@[::1/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("hunter2"), std::string::npos) << bad.error().message();
}

TEST(RouteDescribe, NamesSetParts) {
  // The extra parentheses keep the macro from splitting the braced list at its commas. The third
  // field is set here but does not appear in the description.
  EXPECT_EQ((RouteConfig{"h", "/p", "npm"}.describe()), "host \"h\" path_prefix \"/p\"");
  EXPECT_EQ((RouteConfig{"", "/p", ""}.describe()), "path_prefix \"/p\"");
  // A route with neither host nor prefix gives an empty text, not a placeholder.
  EXPECT_EQ((RouteConfig{}.describe()), "");
}

}  // namespace
}  // namespace harbell::sentrel::firewall

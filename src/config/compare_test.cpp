/*
 * Checks how two YAML texts, each merged onto the default record, compare into a list of changes,
 * and how the start-up report groups such changes by section. Table cases run through load,
 * compareConfigs and line, so one expected string pins the path, both shown values and the action
 * together. Other tests look at the change records themselves for field paths, announced kinds and
 * hidden secrets. One test scans the source headers and needs HARBELL_SOURCE_DIR to be set. The
 * tests share constant text and helpers but no changing state, so their order does not matter.
 */
#include "src/config/compare.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/format.h"

namespace harbell::config {
namespace {

// The default record with the YAML text merged onto it, as a load gives.
Config load(const std::string& yaml) {
  // Starting from the defaults keeps keys that a text leaves out equal on both sides, so they add
  // no changes to a case.
  Config c = newDefaultConfig();
  auto st = decodeConfigYAML(yaml, c);
  // The streamed message is evaluated only when the check fails, so error() is not asked of a good
  // status. A failure is recorded but does not stop the test.
  EXPECT_TRUE(st) << st.error().message() << "\n" << yaml;
  return c;
}

// One change as "yaml_path: old -> new (action)".
std::string line(const configChange& ch) {
  std::string s = ch.YAMLPath + ": " + ch.OldValue + " -> " + ch.NewValue;
  // An unmarked key gets no suffix, so an expected string without parentheses also asserts that
  // the key has no mark.
  if (!ch.Action.empty()) s += " (" + ch.Action + ")";
  return s;
}

// Takes a as the old record and b as the new one and keeps the order compareConfigs gives, so
// comparing the result with a list checks the order of changes too.
std::vector<std::string> lines(const Config& a, const Config& b) {
  auto changes = compareConfigs(a, b);
  EXPECT_TRUE(changes);
  std::vector<std::string> out;
  for (const auto& ch : *changes) out.push_back(line(ch));
  return out;
}

// The text ends with a newline inside the registries list, so a further "    - name: ..." block
// appended to it becomes a third element. AppendedRegistry depends on that and on the four-space
// indentation.
const std::string kTwoRegistries = R"(
virtual_registry:
  registries:
    - name: npm
      remotes: [{url: "https://registry.npmjs.org"}]
    - name: pypi
      remotes: [{url: "https://pypi.org"}]
)";

TEST(CompareConfigs, Cases) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    // Expected changes in order; an empty list means the two records must compare as equal.
    std::vector<std::string> want;
  };
  // Registries pair by name, so a swap changes just the name list. After a rename, b has no
  // partner and is compared with an empty registry: its name goes from empty to b, while a shows
  // up only in [a] -> [b]. Two registries named a cannot be told apart by name, so positions
  // decide. Equal text on both sides is still a change: thread_pools 0 -> 0 differs in the
  // presence set, and a changed secret reads [redacted] twice.
  const Case cases[] = {
      {"identical", kTwoRegistries, kTwoRegistries, {}},
      {"scalar", "harbell: {log_level: info}", "harbell: {log_level: debug}", {"harbell.log_level: info -> debug"}},
      {"registries swapped",
       kTwoRegistries,
       R"(
virtual_registry:
  registries:
    - name: pypi
      remotes: [{url: "https://pypi.org"}]
    - name: npm
      remotes: [{url: "https://registry.npmjs.org"}]
)",
       {"virtual_registry.registries: [npm pypi] -> [pypi npm]"}},
      {"field of a matched registry reported at its new position",
       kTwoRegistries,
       R"(
virtual_registry:
  registries:
    - name: pypi
      remotes: [{url: "https://pypi.example"}]
    - name: npm
      remotes: [{url: "https://registry.npmjs.org"}]
)",
       {"virtual_registry.registries[0].remotes[0].url: https://pypi.org -> https://pypi.example",
        "virtual_registry.registries: [npm pypi] -> [pypi npm]"}},
      {"renamed registry compares against an empty one",
       "virtual_registry: {registries: [{name: a, remotes: [{url: 'https://x.test'}]}]}",
       "virtual_registry: {registries: [{name: b, remotes: [{url: 'https://x.test'}]}]}",
       {"virtual_registry.registries[0].name:  -> b",
        "virtual_registry.registries[0].remotes[0].url:  -> https://x.test",
        "virtual_registry.registries: [a] -> [b]"}},
      {"duplicate names compare by position",
       "virtual_registry: {registries: [{name: a, remotes: []}, {name: a, remotes: []}]}",
       "virtual_registry: {registries: [{name: a, remotes: []}, {name: a, remotes: [], readonly: true}]}",
       {"virtual_registry.registries[1].readonly: false -> true"}},
      {"listener removed from the end",
       "brumel: {http: [{address: '', port: 80}, {address: 127.0.0.1, port: 8080}]}",
       "brumel: {http: [{address: '', port: 80}]}",
       {"brumel.http[1]: {Address:127.0.0.1 Port:8080} -> [removed]"}},
      {"parameter written at its default is a presence change",
       "brumel: {params: {}}",
       "brumel: {params: {thread_pools: 0}}",
       {"brumel.params.thread_pools: 0 -> 0"}},
      {"secret changed", "cluster: {token: one}", "cluster: {token: two}",
       {"cluster.token: [redacted] -> [redacted]"}},
      {"secret set for the first time", "cluster: {}", "cluster: {token: two}",
       {"cluster.token: [unset] -> [redacted]"}},
      {"secret list compared whole", "cluster: {extra_tokens: [a]}", "cluster: {extra_tokens: [a, b]}",
       {"cluster.extra_tokens: [redacted] -> [redacted]"}},
      {"secret map by path", "firewall: {webhook: {headers: {X-Key: one}}}",
       "firewall: {webhook: {headers: {X-Key: two}}}", {"firewall.webhook.headers: [redacted] -> [redacted]"}},
      {"announced list compared whole", "acme: {domains: [a.test]}", "acme: {domains: [a.test, b.test]}",
       {"acme.domains: [a.test] -> [a.test b.test] (event)"}},
      {"refused mark on the field", "acme: {email: a@x.test}", "acme: {email: b@x.test}",
       {"acme.email: a@x.test -> b@x.test (error)"}},
      {"mark on a record does not reach its fields", "firewall: {}",
       "firewall: {npm: {signatures: {repository_url: 'https://tuf.test'}}}",
       {"firewall.npm.signatures.repository_url: https://tuf-repo-cdn.sigstore.dev -> https://tuf.test"}},
      {"inline sections keep their keys at the section's level", "firewall: {}",
       "firewall: {remote_address: '127.0.0.1:1', port: 7000}",
       {"firewall.port: 6089 -> 7000 (error)", "firewall.remote_address:  -> 127.0.0.1:1"}},
      {"optional block appears", "cluster: {}", "cluster: {discovery: {enabled: true}}",
       {"cluster.discovery.enabled: false -> true"}},
      {"optional block given empty", "cluster: {}", "cluster: {discovery: {}}", {}},
      {"element of a list of text", "virtual_registry: {extra_root_bcl: [a, b]}",
       "virtual_registry: {extra_root_bcl: [a, c]}", {"virtual_registry.extra_root_bcl[1]: b -> c"}},
  };
  for (const Case& c : cases) {
    // The case name goes into the message because a mismatch does not end the loop.
    EXPECT_EQ(lines(load(c.before), load(c.after)), c.want) << c.name;
  }
}

TEST(CompareConfigs, AppendedRegistry) {
  Config before = load(kTwoRegistries);
  // The new registry has no partner in the old list, so its given keys are reported against an
  // empty registry at index 2, its position in the new list.
  Config after = load(kTwoRegistries + "    - name: go\n      readonly: false\n      remotes: [{url: 'https://proxy.golang.org'}]\n");
  auto changes = compareConfigs(before, after);
  ASSERT_TRUE(changes);
  std::vector<std::string> got;
  for (const auto& ch : *changes) got.push_back(line(ch));
  std::vector<std::string> want = {
      "virtual_registry.registries[2].name:  -> go",
      // given at its zero value: only the presence set tells
      "virtual_registry.registries[2].readonly: false -> false",
      "virtual_registry.registries[2].remotes[0].url:  -> https://proxy.golang.org",
      "virtual_registry.registries: [npm pypi] -> [npm pypi go]",
  };
  EXPECT_EQ(got, want);
  // The name-list change follows those of the elements, so it is the last entry; its path names
  // the list itself and carries no index.
  const configChange& list = changes->back();
  EXPECT_EQ(list.Path, "VirtualRegistry.Registries");
  EXPECT_EQ((*changes)[0].Path, "VirtualRegistry.Registries[2].Name");
}

// Field paths take the records' own field names, initialisms included, and
// the changes of one record come out in the byte order of those names.
TEST(CompareConfigs, FieldPathsUseTheRecordsOwnNames) {
  struct Case {
    const char* yaml;
    std::vector<std::string> paths;
  };
  // The YAML order is deliberately different from the expected one: bsl_mask is written first, but
  // BCCErrUnref sorts before BCLCooldown (C before L) and both before BSLMask. In the last case
  // Auth precedes URL for the same reason, and the path includes FirewallConfig, a level the YAML
  // keys do not have.
  const Case cases[] = {
      {"brumel: {params: {bsl_mask: '+Hash', bcl_cooldown: 5, bcc_err_unref: true}}",
       {"Brumel.Params.BCCErrUnref", "Brumel.Params.BCLCooldown", "Brumel.Params.BSLMask"}},
      {"brumel: {params: {pcre_match_limit: 5, numa_aware: true, ssl_buffer: 4k, tls_ja3: true}}",
       {"Brumel.Params.NUMAAware", "Brumel.Params.PCREMatchLimit", "Brumel.Params.SSLBuffer",
        "Brumel.Params.TLSJA3"}},
      {"tarrow: {ssh: {port: 2222}}", {"Tarrow.SSH.Port"}},
      {"firewall: {rulesets: [{git: {url: 'https://g/r.git', auth: {github_app: {client_id: c}}}}]}",
       {"Firewall.FirewallConfig.Rulesets[0].Git.Auth.GitHubApp.ClientID", "Firewall.FirewallConfig.Rulesets[0].Git.URL"}},
  };
  for (const Case& c : cases) {
    // With the defaults as the old record, the keys named in the text are the ones that can
    // differ.
    auto changes = compareConfigs(newDefaultConfig(), load(c.yaml));
    ASSERT_TRUE(changes) << c.yaml;
    std::vector<std::string> got;
    for (const auto& ch : *changes) got.push_back(ch.Path);
    EXPECT_EQ(got, c.paths) << c.yaml;
  }
}

// Every declared field of the records the configuration holds is named in
// field paths as the record names it: a key whose capitalised words do not
// give the member's name must say .field("Name").
TEST(CompareConfigs, EveryDeclaredFieldPathNameIsTheMembersName) {
  const char* src = std::getenv("HARBELL_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  // Group 1 is the member, group 2 the YAML key and group 4 the name inside a .field() that
  // directly follows Key(). For v(ACME, Key("acme")) they are ACME, acme and empty, so the
  // capitalised key alone must give ACME. The pattern itself contains a parenthesis followed by a
  // quote, hence the raw string's own delimiter.
  const std::regex decl(R"re(v\(\s*([A-Za-z0-9_]+),\s*Key\("([a-z0-9_]+)"\)(\.field\("([A-Za-z0-9_]+)"\))?)re");
  size_t seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const std::string path = entry.path().string();
    if (!entry.is_regular_file() || entry.path().extension() != ".h") continue;
    // The rfind at position 0 is a prefix test, so base/ is skipped only directly below the source
    // root, whereas "/build" excludes a path wherever it occurs.
    if (path.find("/build") != std::string::npos || path.rfind(std::string(src) + "/base/", 0) == 0) continue;
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), decl), end; it != end; ++it) {
      const std::string key = (*it)[2].str();
      const std::string declared = (*it)[4].str();
      Field f = Key(key);
      // Without a declared name, fieldPathName has to derive one from the key's words.
      if (!declared.empty()) f = f.field(declared);
      EXPECT_EQ(fieldPathName(f), (*it)[1].str()) << path << ": key " << (*it)[2].str();
      ++seen;
    }
  }
  // A wrong directory or a pattern that no longer matches would otherwise pass without checking
  // anything.
  EXPECT_GT(seen, 0u);
}

TEST(CompareConfigs, AnnouncedChangeCarriesItsKind) {
  auto changes = compareConfigs(load("acme: {domains: [a.test]}"), load("acme: {domains: [b.test]}"));
  ASSERT_TRUE(changes);
  // An announced list is compared whole, so replacing its one element gives a single change at
  // ACME.Domains, not one at an index.
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].Path, "ACME.Domains");
  EXPECT_EQ((*changes)[0].ChangeEvent, events::ChangeEvent::ACMEDomains);
  auto port = compareConfigs(load("tarrow: {port: 1}"), load("tarrow: {port: 2}"));
  ASSERT_TRUE(port);
  ASSERT_EQ(port->size(), 1u);
  EXPECT_EQ((*port)[0].ChangeEvent, events::ChangeEvent::TarrowPort);
  EXPECT_EQ((*port)[0].Action, "event");
}

TEST(CompareConfigs, SecretsNeverShown) {
  // Each secret contains "s3cret" in one letter case or the other, so a single search of the
  // upper-cased text finds any of them.
  Config a = load("cluster: {token: s3cret-one, extra_tokens: [s3cret-two]}\n"
                  "firewall: {webhook: {headers: {Authorization: s3cret-three}}, artifactory: {password_env: S3CRET_ENV}}");
  Config b = load("cluster: {token: s3cret-four, extra_tokens: []}\n"
                  "firewall: {webhook: {headers: {}}, artifactory: {password_env: ''}}");
  Config defaults = newDefaultConfig();
  // The three pairs cover secrets being changed or emptied, the reverse, and secrets set over the
  // defaults.
  for (const auto& [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}, std::pair{&defaults, &a}}) {
    auto changes = compareConfigs(*x, *y);
    ASSERT_TRUE(changes);
    // One change for each of token, extra_tokens, headers and password_env: hiding a value must
    // not hide the change, and the search below needs entries to look through.
    EXPECT_EQ(changes->size(), 4u);
    for (const auto& ch : *changes) {
      EXPECT_EQ(ch.OldValue.find("S3CRET"), std::string::npos) << ch.YAMLPath;
      EXPECT_EQ(to_upper(ch.OldValue + ch.NewValue).find("S3CRET"), std::string::npos) << line(ch);
    }
  }
  // The report prints new values against the defaults, a second way for a secret to reach the log.
  auto lines = effectiveConfigLines(a);
  ASSERT_TRUE(lines);
  for (const auto& l : *lines) {
    for (const auto& attr : l) EXPECT_EQ(to_upper(attr.value.text()).find("S3CRET"), std::string::npos);
  }
}

TEST(SectionOf, Paths) {
  // An indexed element is a section when a key follows it: brumel.http[0].port gives
  // brumel.http[0], while brumel.http[1], the element itself, falls back to brumel. Deeper indices
  // stay with the key, so remotes[1] is not part of its section.
  const std::pair<const char*, const char*> cases[] = {
      {"virtual_registry.registries[0].remotes[1].url", "virtual_registry.registries[0]"},
      {"brumel.http[0].port", "brumel.http[0]"},
      {"harbell.log_level", "harbell"},
      {"virtual_registry.extra_root_bcl[1]", "virtual_registry"},
      {"brumel.http[1]", "brumel"},
      {"acme", "acme"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(sectionOf(path), want) << path;
}

// Flattens attributes to "key=value" in order, so a misplaced name or section fails the
// comparison.
std::vector<std::string> render(const log::Attrs& attrs) {
  std::vector<std::string> out;
  for (const auto& a : attrs) out.push_back(a.key + "=" + a.value.text());
  return out;
}

TEST(EffectiveConfigLines, Report) {
  auto defaults = effectiveConfigLines(newDefaultConfig());
  ASSERT_TRUE(defaults);
  // Stops the test on a wrong size, since the next check indexes the first line.
  ASSERT_EQ(defaults->size(), 1u);
  EXPECT_TRUE((*defaults)[0].empty());

  // The name is written last here, yet the report must put it right after the section.
  Config c = load(R"(
harbell: {log_level: debug}
virtual_registry:
  registries:
    - remotes: [{url: "https://registry.npmjs.org"}]
      readonly: true
      name: npm
)");
  auto got = effectiveConfigLines(c);
  ASSERT_TRUE(got);
  // The registries' name list is reported only against a list that had names.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(render((*got)[0]), (std::vector<std::string>{"section=harbell", "log_level=debug"}));
  // Keys lose the section's prefix: virtual_registry.registries[0].remotes[0].url is printed as
  // remotes[0].url.
  EXPECT_EQ(render((*got)[1]),
            (std::vector<std::string>{"section=virtual_registry.registries[0]", "name=npm", "readonly=true",
                                      "remotes[0].url=https://registry.npmjs.org"}));
}

}  // namespace
}  // namespace harbell::config

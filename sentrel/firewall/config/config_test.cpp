/*
 * Checks how the firewall configuration record is filled from YAML, completed, written back and
 * marked. Text passes through decodeOnto into a record the caller has prepared, either bare or
 * from DefaultConfig(), and applyDefaults() may then complete it. The choice of starting record
 * matters, because decoding leaves absent keys as they were. The encoding test runs the opposite
 * way and reads its own output back, and the marks test walks the record's fields without any
 * YAML.
 */
#include "sentrel/firewall/config/config.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/yamlcfg/codec.h"
#include "base/yamlcfg/yaml_emit.h"
#include "base/yamlcfg/yaml_node.h"

namespace harbell::sentrel::firewall {
namespace {

using namespace std::chrono_literals;

// Decodes over what out already holds, so the caller picks the base record. A parse error returns
// before out is touched, and it reaches the caller as the same kind of failed Status as a decoding
// error.
Status decodeOnto(std::string_view text, FirewallConfig& out) {
  auto doc = config::yaml::parse_first_document(text);
  if (!doc) return fail(doc.error());
  return config::codec::decode_document(*doc, out);
}

// The document stays in a local because emit reads it through its root node.
std::string encode(const FirewallConfig& c) {
  auto doc = config::codec::encode_document(c, config::codec::EncodeOptions{});
  return config::yaml::emit(*doc.root());
}

TEST(FirewallDefaults, Values) {
  FirewallConfig c = DefaultConfig();
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.AuditLogOutput, "stdout");
  EXPECT_EQ(c.Port, 6089);
  EXPECT_EQ(c.DefaultAction, "allow");
  EXPECT_EQ(c.Redirects.Signing.URLTTL.value, 1h);
  EXPECT_FALSE(c.Redirects.Signing.Enabled);
  // 64 * 1024 * 1024.
  EXPECT_EQ(c.MaxManifestSize, 67108864);
  EXPECT_EQ(c.WorkDir, "/var/lib/brumel-sentrel");
  EXPECT_EQ(c.SeverityDenyThreshold, 9);
  EXPECT_EQ(c.SeverityAllowThreshold, 4);
  EXPECT_EQ(c.Mode, "normal");
  EXPECT_EQ(c.Deployment, "standalone");
  EXPECT_EQ(c.APIAddress, "127.0.0.1:6090");
  EXPECT_EQ(c.Upstream.ConnectTimeout, "30s");
  EXPECT_EQ(c.Upstream.ResponseHeaderTimeout, "60s");
  EXPECT_EQ(c.Upstream.BodyIdleTimeout, "60s");
  EXPECT_TRUE(c.NPM.Signatures.Enabled);
  // Pins the scheme but not the host, so a default may move to another host without a change here.
  // Three of the paths are pinned below.
  for (auto url : {c.Maven.SolrURL, c.PyPI.APIURL, c.NuGet.RegistrationURL, c.NPM.Signatures.RepositoryURL,
                   c.Terraform.RegistryURL})
    EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(c.Maven.SolrURL.ends_with("/solrsearch/select"));
  EXPECT_TRUE(c.PyPI.APIURL.ends_with("/pypi"));
  EXPECT_TRUE(c.NuGet.RegistrationURL.ends_with("/v3/registration5-gz-semver2"));
  EXPECT_TRUE(c.Rulesets.empty());
  EXPECT_TRUE(c.Registries.empty());
  EXPECT_EQ(c.Address, "");
  EXPECT_EQ(c.LogOutput, "");
  EXPECT_EQ(c.Artifactory.TypeCacheTTL.value, 0ns);

  // Files without firewall keys leave the defaults, and completing them
  // changes nothing.
  FirewallConfig decoded = DefaultConfig();
  // An empty mapping names no key. A decoder that reset absent fields would fail the comparison
  // below.
  ASSERT_TRUE(decodeOnto("{}", decoded));
  EXPECT_EQ(decoded, DefaultConfig());
  // Completing a record that is already complete must be a no-op.
  decoded.applyDefaults();
  EXPECT_EQ(decoded, DefaultConfig());
}

// Starts from a bare record rather than DefaultConfig(), which shows what applyDefaults() fills in
// and what it leaves at zero. The two routes differ: the URL lifetime is 1h in DefaultConfig() but
// stays 0 here.
TEST(FirewallDefaults, ApplyDefaultsCompletesABareRecord) {
  FirewallConfig c;
  ASSERT_TRUE(decodeOnto("deployment: integrated\n", c));
  c.applyDefaults();
  EXPECT_EQ(c.WorkDir, "/var/lib/brumel-sentrel");
  EXPECT_EQ(c.MaxManifestSize, 67108864);
  EXPECT_EQ(c.Mode, "normal");
  EXPECT_EQ(c.Deployment, "integrated");
  EXPECT_EQ(c.Upstream, (UpstreamConfig{"30s", "60s", "60s"}));
  EXPECT_EQ(c.Redirects.Signing.URLTTL.value, 0ns);  // no expiry stays
  EXPECT_EQ(c.APIAddress, "");                        // no admin API
  EXPECT_EQ(c.LogLevel, "");                          // read as info

  // ttl and api are the values expected after applyDefaults(), not those in the text.
  struct Case {
    std::string yaml;
    Duration ttl;
    std::string api;
  };
  // A negative lifetime falls back to 1h, while zero is kept and a positive 90s is left alone. The
  // address is trimmed, so one made of blanks counts as unset.
  for (const auto& k : {Case{"redirects: {signing: {url_ttl: -1s}}\napi_address: \" 127.0.0.1:7000 \"\n", 1h,
                             "127.0.0.1:7000"},
                        Case{"redirects: {signing: {url_ttl: 0}}\napi_address: \"   \"\n", 0ns, ""},
                        Case{"max_manifest_size: -5\nredirects: {signing: {url_ttl: 90s}}\n", 90s, ""}}) {
    FirewallConfig d;
    ASSERT_TRUE(decodeOnto(k.yaml, d)) << k.yaml;
    d.applyDefaults();
    EXPECT_EQ(d.Redirects.Signing.URLTTL.value, k.ttl) << k.yaml;
    EXPECT_EQ(d.APIAddress, k.api) << k.yaml;
    // Two of the texts leave the size unset and one gives -5; both count as missing and end at the
    // default.
    EXPECT_EQ(d.MaxManifestSize, 67108864);
  }
}

// While Storage.Path is empty the cache directory falls back to WorkDir. It is worked out on each
// call, so a path set later takes effect.
TEST(FirewallDefaults, CacheDirPrefersStoragePath) {
  FirewallConfig c = DefaultConfig();
  EXPECT_EQ(c.CacheDir(), "/var/lib/brumel-sentrel");
  c.Storage.Path = "/srv/cache";
  EXPECT_EQ(c.CacheDir(), "/srv/cache");
}

// A duration key takes text with units or a bare integer counted in seconds: 3600 gives 1h and -2
// gives -2s. Fractions, booleans and the unit d are refused. So is 99999999999999999, which would
// be about 1e26 nanoseconds, far beyond a signed 64-bit count.
TEST(ConfigDurationKeys, TextOrWholeSeconds) {
  struct Case {
    const char* value;
    bool ok;
    Duration want;
  };
  for (auto k : {Case{"1h", true, 1h}, Case{"1m30s", true, 90s}, Case{"\"250ms\"", true, 250ms},
                 Case{"-1s", true, -1s}, Case{"3600", true, 1h}, Case{"0", true, 0ns}, Case{"-2", true, -2s},
                 Case{"abc", false, {}}, Case{"5", true, 5s}, Case{"1.5", false, {}}, Case{"true", false, {}},
Case{"99999999999999999", false, {}}, Case{"1d", false, {}}}) {
    FirewallConfig c;
    auto st = decodeOnto(std::string("artifactory:\n    type_cache_ttl: ") + k.value + "\n", c);
    EXPECT_EQ(bool(st), k.ok) << k.value << (st ? "" : ": " + st.error().message());
    // Rows that must fail carry an empty want, so the value is compared only after an expected
    // success.
    if (st && k.ok) {
      EXPECT_EQ(c.Artifactory.TypeCacheTTL.value, k.want) << k.value;
    }
  }
  FirewallConfig c;
  auto st = decodeOnto("redirects: {signing: {url_ttl: forever}}\n", c);
  ASSERT_FALSE(st);
  // The whole message is pinned, with its line number and type name, so rewording it in the codec
  // breaks this test.
  EXPECT_EQ(st.error().message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `forever` into time.Duration");
}

TEST(FirewallRulesets, EveryValidEntryDecodesStrictly) {
  FirewallConfig c = DefaultConfig();
  ASSERT_TRUE(decodeOnto(R"(
rulesets:
    - path: /etc/rules
    - git:
        name: corp
        url: https://git.example/rules.git
        ref: v2
        sub_paths: [npm, pypi]
        interval: 10m
        fetch_timeout: 45s
        boot_path: /opt/boot
        auth:
            github_app:
                client_id: Iv1.abc
                private_key_env: APP_KEY
                api_base_url: https://api.example
    - http:
        name: archive
        url: https://files.example/rules.tar.gz?v=1
        sub_path: rules
        interval: 1h
        fetch_timeout: 30s
        max_size: 64M
        boot_path: /opt/boot2
        auth: {token_env: RULES_TOKEN}
    - git: {name: plain, url: https://git.example/p.git, sub_path: ., auth: {token_env: GIT_TOKEN}}
)",
                         c));
  // Stops the test on a mismatch, because the lines below index entries 0 to 3.
  ASSERT_EQ(c.Rulesets.size(), 4u);
  EXPECT_EQ(c.Rulesets[0].Path, "/etc/rules");
  // A path entry leaves both other sources unset.
  EXPECT_FALSE(c.Rulesets[0].Git || c.Rulesets[0].HTTP);
  ASSERT_TRUE(c.Rulesets[1].Git);
  const git::Config& g = *c.Rulesets[1].Git;
  EXPECT_EQ(g.Ref, "v2");
  EXPECT_EQ(g.SubPaths, (std::vector<std::string>{"npm", "pypi"}));
  EXPECT_EQ(g.Interval, "10m");
  EXPECT_EQ(g.WorkDir, "");
  ASSERT_TRUE(g.Auth && g.Auth->GitHubApp);
  EXPECT_EQ(g.Auth->GitHubApp->PrivateKeyEnv, "APP_KEY");
  EXPECT_EQ(g.Auth->TokenEnv, "");
  ASSERT_TRUE(c.Rulesets[2].HTTP);
  EXPECT_EQ(c.Rulesets[2].HTTP->MaxSize, "64M");
  EXPECT_EQ(c.Rulesets[2].HTTP->Auth->TokenEnv, "RULES_TOKEN");
  EXPECT_FALSE(c.Rulesets[3].Git->Auth->GitHubApp);

  // Closed at every depth; WorkDir is never read from the files.
  for (auto bad : {"rulesets: [{git: {name: a, work_dir: /x}}]\n", "rulesets: [{http: {name: a, ref: main}}]\n",
                   "rulesets: [{git: {auth: {password: x}}}]\n", "rulesets: [{svn: {}}]\n"}) {
    // Each text has one key that its level does not know, and a fresh record keeps the attempts
    // apart.
    FirewallConfig d;
    EXPECT_FALSE(decodeOnto(bad, d)) << bad;
  }
}

TEST(FirewallEncoding, ZeroKeysAreLeftOutButSignaturesEnabledStays) {
  FirewallConfig c;
  // The untouched npm section is left out whole, so its enabled key does not appear either.
  EXPECT_EQ(encode(c), "{}\n");
  c.NPM.Signatures.BootKeys = "/etc/keys.json";
  // Once the section is written, the false must be too. If it were dropped, reading the file onto
  // DefaultConfig(), where the flag is true, would switch it back on.
  EXPECT_EQ(encode(c), "npm:\n    signatures:\n        enabled: false\n        boot_keys: /etc/keys.json\n");
  c.Redirects.Signing.URLTTL.value = 1h;
  c.Webhook.Headers = {{"X-Token", "t"}};
  std::string out = encode(c);
  EXPECT_NE(out.find("url_ttl: 1h0m0s\n"), std::string::npos) << out;
  // What is written reads back as the same record.
  FirewallConfig back;
  // The base is a bare record on purpose: with DefaultConfig() as the base, a key missing from the
  // output would go unnoticed.
  ASSERT_TRUE(decodeOnto(encode(DefaultConfig()), back));
  EXPECT_EQ(back, DefaultConfig());
}

// The marks that reload classes, comparison and redaction read.
struct Marks {
  // Keyed by dotted path, such as webhook.headers. Sections have entries of their own beside those
  // of their fields.
  std::map<std::string, config::Field> fields;
  // Empty, or ending in a dot, so a key can be appended directly.
  std::string prefix;
  // Records the field, then descends if it is itself a record, using a second Marks with a longer
  // prefix. For url_ttl the prefix grows from "" to "redirects." to "redirects.signing.", and the
  // results are merged upwards.
  template <class T>
  void operator()(T& f, const config::Field& d) {
    std::string key = prefix + std::string(d.key);
    fields[key] = d;
    if constexpr (config::Record<T>) {
      Marks inner{{}, key + "."};
      f.visit(inner);
      fields.merge(inner.fields);
    }
  }
  // Takes fields visited with a third argument, which has no bearing on the marks.
  template <class T, class D>
  void operator()(T& f, const config::Field& d, const D&) { (*this)(f, d); }
};

TEST(FirewallMarks, RefusedSecretAndRestartKeys) {
  FirewallConfig c;
  Marks m;
  c.visit(m);
  // Top-level keys only. The loop compares both ways, so a nested key such as redirects.signing
  // must not carry kError itself.
  const std::set<std::string> refused = {"address",   "log_output", "audit_log_output", "port",  "redirects",
                                         "work_dir",  "storage",    "deployment",       "api_address", "api_token_env", "upstream",
                                         "maven",     "pypi",       "nuget",            "npm",   "terraform"};
  for (const auto& [key, d] : m.fields) {
    EXPECT_EQ(d.change_mark == config::Change::kError, refused.count(key) == 1) << key;
    EXPECT_EQ(d.is_secret, key == "webhook.headers" || key == "artifactory.password_env" || key == "api_token_env")
        << key;
    EXPECT_EQ(d.reload_class, config::Reload::kInherit) << key;
    EXPECT_EQ(d.is_omitempty, key != "npm.signatures.enabled") << key;
    EXPECT_FALSE(d.usage_text.empty()) << key;
  }
  // The sum is 56, sections included. Adding or removing a key means changing it, which prompts a
  // look at the new key's marks.
  EXPECT_EQ(m.fields.size(), 30u + 4 + 3 + 2 + 3 + 1 + 1 + 1 + 6 + 1 + 4);
  // Marks does not step into list elements, so a ruleset entry is visited on its own.
  FirewallRulesetConfig r;
  Marks rm;
  r.visit(rm);
  EXPECT_EQ(rm.fields["git"].reload_class, config::Reload::kRestart);
  EXPECT_EQ(rm.fields["http"].reload_class, config::Reload::kRestart);
  EXPECT_EQ(rm.fields["path"].reload_class, config::Reload::kInherit);
}

}  // namespace
}  // namespace harbell::sentrel::firewall

#include "sentrel/trust/trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "sentrel/trust/builtin.h"
#include "sentrel/trust/trust_test_util.h"
#include "sentrel/trust/tuf.h"

namespace harbell::sentrel::trust {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::ReadFile;

// A repository made by the test and served on loopback, with the settings
// of a source that reads it.
class Repo : public testing::TufRepo {
 public:
  Config config() const {
    Config c;
    c.RepositoryURL = url();
    c.CacheDir = (dir() / "cache").string();
    c.Targets = {"npm-keys.json"};
    c.Root = root();
    return c;
  }
};

TEST(TrustTest, LoadsVerifiedKeysAndFollowsRootRotation) {
  Repo repo;
  REQUIRE_TUF_REPO(repo);
  Source src(repo.config());
  EXPECT_EQ(src.Current(), nullptr);
  EXPECT_EQ(src.NextRefresh(), 60s);  // nothing loaded yet
  auto [before, st] = src.Refresh();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(before.Loaded);
  auto m = src.Current();
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->Boot);
  ASSERT_EQ(m->KeysFor("npm-keys.json", "npm:signatures").size(), 1u);
  EXPECT_EQ(m->KeysFor("npm-keys.json", "npm:signatures")[0].ID, "SHA256:test-key");
  EXPECT_TRUE(m->KeysFor("npm-keys.json", "NPM:signatures").empty());
  EXPECT_TRUE(m->KeysFor("other", "npm:signatures").empty());
  // The earliest expiry is the one-day timestamp, snapshot and targets.
  auto left = m->ValidUntil - std::chrono::system_clock::now();
  EXPECT_GT(left, 23h);
  EXPECT_LT(left, 25h);
  EXPECT_EQ(src.NextRefresh(), 6h);

  // New root keys, signed by the old and the new ones, then new metadata.
  ASSERT_TRUE(repo.run("rotate"));
  ASSERT_TRUE(repo.run("publish 2"));
  auto [b2, st2] = src.Refresh();
  ASSERT_TRUE(st2) << st2.error().message();
  EXPECT_TRUE(b2.Loaded);
  // The cache now starts from root 2: a client made afresh from root 1
  // still works, and one trusting only the new metadata does too.
  Source again(repo.config());
  ASSERT_TRUE(again.Refresh().second);
  EXPECT_NE(ReadFile(repo.dir() / "cache" / CacheFolderName(repo.url()) / "root.json").find("\"version\": 2"),
            std::string::npos);
}

TEST(TrustTest, RefusesTamperedRolledBackAndExpiredMetadata) {
  Repo repo;
  REQUIRE_TUF_REPO(repo);
  ASSERT_TRUE(repo.run("publish 2"));
  ASSERT_TRUE(repo.run("save timestamp.json"));
  ASSERT_TRUE(repo.run("publish 3"));
  Source src(repo.config());
  ASSERT_TRUE(src.Refresh().second);
  auto good = src.Current();

  struct Case {
    std::string what;
    std::vector<std::string> steps;  // applied to the repository
    std::string error;               // expected in the refresh error
  };
  const std::vector<Case> cases = {
      {"tampered targets", {"publish 4", "tamper targets.json"}, "targets metadata has 0 valid signatures"},
      {"tampered timestamp", {"publish 5", "tamper timestamp.json"}, "timestamp metadata has 0 valid signatures"},
      {"rolled-back timestamp", {"restore timestamp.json"}, "timestamp version 2 is older than the trusted version"},
      {"expired timestamp", {"publish 6 timestamp=-60"}, "timestamp metadata expired"},
      {"expired targets", {"publish 7 targets=-60"}, "targets metadata expired"},
      {"target bytes changed", {"publish 8", "corrupt-target"}, "does not match its sha256 hash"},
      {"root signed by new keys only", {"publish 9", "rotate --only-new"},
       "new root not signed by the trusted root: root metadata has 0 valid signatures, threshold is 2"},
      {"root signed twice by one trusted key", {"rotate --one-old-twice"},
       "new root not signed by the trusted root: root metadata has 1 valid signatures, threshold is 2"},
  };
  int failures = 0;
  for (const auto& c : cases) {
    for (const auto& s : c.steps) ASSERT_TRUE(repo.run(s)) << s;
    auto [before, st] = src.Refresh();
    ASSERT_FALSE(st) << c.what;
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << c.what << ": " << st.error().message();
    EXPECT_EQ(st.error().message().rfind("updating TUF metadata from " + repo.url(), 0) == 0 ||
                  st.error().message().rfind("loading TUF target", 0) == 0,
              true)
        << st.error().message();
    EXPECT_EQ(before.Failures, failures++) << c.what;
    EXPECT_FALSE(before.Expired);
    // The material in force stays.
    EXPECT_EQ(src.Current(), good) << c.what;
    EXPECT_EQ(src.NextRefresh(), 60s);
  }
}

TEST(TrustTest, ExpiredMaterialFallsBackToBootKeys) {
  Repo repo;
  REQUIRE_TUF_REPO(repo);
  auto clock = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  Config cfg = repo.config();
  fs::path boot = repo.dir() / "boot.json";
  std::ofstream(boot) << ReadFile(repo.dir() / "repo" / "targets" / "npm-keys.json");
  cfg.Boot = {{"npm-keys.json", boot.string()}};
  Source src(cfg, [clock] { return *clock; });
  auto b = src.Boot();
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(*b);
  EXPECT_TRUE((*b)->Boot);
  EXPECT_EQ(src.Current(), *b);
  ASSERT_TRUE(src.Refresh().second);
  auto loaded = src.Current();
  EXPECT_FALSE(loaded->Boot);

  // NextRefresh: an hour before expiry, bounded by the two intervals.
  *clock = loaded->ValidUntil - 3h;
  EXPECT_EQ(src.NextRefresh(), 2h);
  *clock = loaded->ValidUntil - 30min;
  EXPECT_EQ(src.NextRefresh(), 60s);

  // Past ValidUntil the boot keys answer, and the first failed refresh
  // reports the expiry once.
  *clock = loaded->ValidUntil + 1s;
  EXPECT_EQ(src.Current(), *b);
  auto [b1, s1] = src.Refresh();  // the repository's metadata has expired too
  ASSERT_FALSE(s1);
  EXPECT_TRUE(b1.Expired);
  EXPECT_TRUE(b1.Boot);
  auto [b2, s2] = src.Refresh();
  ASSERT_FALSE(s2);
  EXPECT_FALSE(b2.Expired);
  EXPECT_EQ(b2.Failures, 1);
}

TEST(TrustTest, BootAndKeyFileFailures) {
  fs::path dir = fs::temp_directory_path() / ("trust-boot-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "empty.json") << R"({"keys":[]})";
  std::ofstream(dir / "badkey.json") << R"({"keys":[{"keyId":"k1","keyUsage":"u","publicKey":{"rawBytes":"AAAA"}}]})";
  std::ofstream(dir / "notb64.json") << R"({"keys":[{"keyId":"k2","keyUsage":"u","publicKey":{"rawBytes":"@@"}}]})";
  struct Case {
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing.json", "reading boot keys for t: open "},
      {"empty.json", "parsing boot keys " + (dir / "empty.json").string() + " for t: no keys"},
      {"badkey.json", "for t: key k1: not a PKIX public key"},
      {"notb64.json", "for t: key k2: illegal base64 data"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Boot = {{"t", (dir / c.file).string()}};
    Source src(cfg);
    auto r = src.Boot();
    ASSERT_FALSE(r) << c.file;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_EQ(src.Current(), nullptr);  // nothing installed
  }
  Source none(Config{});
  auto r = none.Boot();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
  fs::remove_all(dir);
}

// The public repository's root and npm's keys are built in, so that npm
// signatures verify with the defaults; a configured key file takes a
// target's place, and a source that does not ask for them gets none.
TEST(TrustTest, BuiltInRootAndBootKeys) {
  auto root = nlohmann::json::parse(DefaultRoot());
  EXPECT_EQ(root["signed"]["_type"], "root");
  EXPECT_GE(root["signed"]["version"].get<int>(), 14);
  EXPECT_FALSE(root["signatures"].empty());
  EXPECT_TRUE(BuiltinTarget("npm-keys.json").empty());

  const std::string npm = "registry.npmjs.org/keys.json";
  auto dir = fs::path(::testing::TempDir()) / "builtin-boot";
  fs::create_directories(dir);
  {
    Config c;
    c.Targets = {npm};
    c.BuiltinBoot = true;
    Source s(c);
    auto m = s.Boot();
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_NE(*m, nullptr);
    // The registry's retired key and its current one.
    auto keys = (*m)->KeysFor(npm, "npm:signatures");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].ID, "SHA256:jl3bwswu80PjjokCgh0o2w5c2U4LhQAE57gj9cz1kzA");
    EXPECT_EQ(keys[1].ID, "SHA256:DhQ8wR5APBvFHLF/+Tc+AYvPOdTpcIDqOhxsBHRwC7U");
    for (const auto& k : keys) EXPECT_NE(k.Public, nullptr);
    EXPECT_TRUE((*m)->Boot);
  }
  {
    auto file = dir / "own-keys.json";
    auto own = nlohmann::json::parse(BuiltinTarget(npm));
    own["keys"] = nlohmann::json::array({own["keys"][0]});
    own["keys"][0]["keyId"] = "SHA256:own";
    std::ofstream(file) << own.dump();
    Config c;
    c.Targets = {npm};
    c.BuiltinBoot = true;
    c.Boot = {{npm, file.string()}};
    Source s(c);
    auto m = s.Boot();
    ASSERT_TRUE(m) << m.error().message();
    auto keys = (*m)->KeysFor(npm, "npm:signatures");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].ID, "SHA256:own");
  }
  {
    Config c;
    c.Targets = {npm};
    Source s(c);
    auto m = s.Boot();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, nullptr);
  }
}

TEST(TufTest, DeeplyNestedMetadataIsRefusedBeforeItsSignaturesAreChecked) {
  // Canonicalising comes before signature checks; a hostile file nested
  // hundreds of thousands of levels deep must fail, not exhaust the stack.
  char tmpl[] = "/tmp/tuf-nest-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  struct Case {
    int depth;
    std::string error;
  };
  for (const Case& c : {Case{250000, "metadata is nested more than 128 levels deep"},
                        Case{3, "root metadata has 0 valid signatures, threshold is 1"}}) {
    TufOptions o;
    o.repository_url = "http://127.0.0.1:9";
    o.cache_dir = (dir / "cache").string();
    o.root = R"({"signed":{"_type":"root","version":1,"expires":"2030-01-01T00:00:00Z","keys":{},)"
             R"("roles":{"root":{"keyids":[],"threshold":1}},"x":)" +
             std::string(c.depth, '[') + std::string(c.depth, ']') + R"(},"signatures":[]})";
    auto r = TufClient::Create(o);
    ASSERT_FALSE(r) << c.depth;
    EXPECT_EQ(r.error().message(), c.error) << c.depth;
  }
  fs::remove_all(dir);
}

TEST(TufTest, ParsesRFC3339Times) {
  auto base = *ParseRFC3339("2030-01-01T00:00:00Z");
  EXPECT_EQ(*ParseRFC3339("2030-01-01T01:00:00+01:00"), base);
  EXPECT_EQ(*ParseRFC3339("2029-12-31T23:30:00-00:30"), base);
  EXPECT_EQ(*ParseRFC3339("2030-01-01T00:00:00.5Z") - base, 500ms);
  EXPECT_FALSE(ParseRFC3339("2030-01-01"));
  EXPECT_FALSE(ParseRFC3339("2030-01-01T00:00:00"));
  EXPECT_FALSE(ParseRFC3339("garbage garbage garbage"));
  EXPECT_EQ(*ParseRFC3339("2028-02-29T00:00:00.000000001Z") - *ParseRFC3339("2028-02-29T00:00:00Z"), 1ns);
  // Texts from a remote server: never a crash, never a value rolled over.
  for (const char* bad : {"2030-01-01T00:00:00+ab:cd", "2030-01-01T00:00:00+1:00", "2030-01-01T00:00:infZ",
                          "2030-01-01T00:00:nanZ", "2030-01-01T00:00:1e300Z", "2030-01-01T00:00:-5Z",
                          "2030-13-01T00:00:00Z", "2030-02-29T00:00:00Z", "2030-01-01T24:00:00Z", "2030-01-01T00:00:00.Z",
                          "2030-01-01T00:00:00Zjunk", "+030-01-01T00:00:00Z", "2030-01-01t00:00:00Z"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

}  // namespace
}  // namespace harbell::sentrel::trust

namespace harbell::sentrel::trust {
namespace {

// Key files come from a repository: members of the wrong type must fail or
// read as absent, never throw out of the parser.
TEST(TrustKeysTest, MembersOfTheWrongTypeNeverThrow) {
  for (const char* text : {R"({"keys":[{"keyId":{"r":1},"publicKey":{"rawBytes":"AAAA"}}]})",
                           R"({"keys":[{"keyId":"a","keyUsage":[1],"publicKey":{"rawBytes":5}}]})",
                           R"({"keys":[{"keyId":7,"publicKey":"x"}]})"}) {
    auto keys = ParseKeys(text);
    EXPECT_FALSE(keys) << text;
  }
}

}  // namespace
}  // namespace harbell::sentrel::trust

/*
 * Tests the link-signing key, the merging of what handlers ask, and the trust source from boot
 * keys through refreshes, failures and expiry. The fake askingHandler answers UseTrust with preset
 * values and its replacement keeps the getter, so tests read keys the way a handler would, through
 * the map that configure rewrote. Captured log records are compared by text, level and fields, so
 * rewording a message in RefreshTrust breaks tests here. Network cases use a closed loopback port
 * or a local TufRepo, and expiry is reached by shifting the clock passed to signingTrust.
 */
#include "sentrel/firewall/rulesets/signing_trust.h"

#include "sentrel/matrixparams/matrixparams.h"
#include "sentrel/trust/trust_test_util.h"
#include "sentrel/firewall/handler/transformer_test_util.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace harbell::sentrel::firewall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves as the target the fake handler asks for, the name boot files are listed under and the
// name keys are looked up by, so the test repository has to publish this same target.
constexpr const char* kTarget = "npm-keys.json";

// A key file as the TUF repository publishes it: one fresh P-256 key per
// usage, made with OpenSSL.
std::string keyFile(const std::vector<std::string>& usages) {
  std::string out = "{\"keys\":[";
  for (size_t i = 0; i < usages.size(); ++i) {
    EVP_PKEY* pk = EVP_EC_gen("P-256");
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer itself, hence the OPENSSL_free
    // below.
    int n = i2d_PUBKEY(pk, &der);
    // Base64 writes four characters for every three bytes begun: 91 bytes of DER give 4 * (93 / 3)
    // = 124. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
    // terminator.
    std::string b64(4 * ((n + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der, n);
    OPENSSL_free(der);
    EVP_PKEY_free(pk);
    if (i > 0) out += ",";
    out += "{\"keyId\":\"SHA256:boot" + std::to_string(i) + "\",\"keyUsage\":\"" + usages[i] +
           "\",\"publicKey\":{\"rawBytes\":\"" + b64 + "\"}}";
  }
  return out + "]}";
}

// A port on loopback that nothing listens on.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port asks the kernel to pick a free port, which getsockname reads back after
  // the bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket never listened and is now gone, so a connection to the port is refused as long as
  // no other process takes it.
  close(fd);
  return ntohs(a.sin_port);
}

using trust::testing::TufRepo;

// Evaluates the expression once, which matters for calls such as RefreshTrust that change state.
// ASSERT_TRUE returns from the enclosing function, so the macro fits only functions returning
// void.
#define ASSERT_OK(expr)                                       \
  do {                                                        \
    auto st_ = (expr);                                        \
    ASSERT_TRUE(st_) << st_.error().message();                \
  } while (0)

// A handler that only reads requests; the trust tests never call it.
using plainHandler = fakes::nullTransformer;

// A verifying handler: answers with a fresh handler of its own kind that
// keeps the key getter, as a real one would.
class askingHandler : public plainHandler, public TrustUser {
 public:
  // The defaults describe a handler that asks for kTarget from the default repository with a check
  // that says yes. Tests name just the fields that differ, and designated initialisers must keep
  // the order of declaration.
  struct Wants {
    bool asks = true;
    std::string repository;
    std::vector<std::string> targets = {kTarget};
    std::map<std::string, std::string> boot;
    // False leaves Use.Verifying empty, which leads to the fallback in useTrust; the next field is
    // what a supplied check returns.
    bool verifier = true;
    bool verifying = true;
    std::string error;
  };
  explicit askingHandler(Wants s) : wants(std::move(s)) {}

  // The method is const, so the getter goes into the replacement and the original's stays empty.
  // Tests therefore have to take the handler out of the map after configure.
  Result<TrustAnswer> UseTrust(const FirewallConfig&, TrustGetter trust) const override {
    if (!wants.error.empty()) return fail(Error(wants.error));
    auto replacement = std::make_shared<askingHandler>(wants);
    replacement->getter = std::move(trust);
    TrustAnswer a;
    // Set even when asks is false, so tests can see that replacing a handler does not depend on
    // its wanting keys.
    a.Handler = replacement;
    a.Asks = wants.asks;
    a.Use.RepositoryURL = wants.repository;
    a.Use.Targets = wants.targets;
    a.Use.BootKeys = wants.boot;
    bool v = wants.verifying;
    // Captures a copy of the flag and not this, since the handler that answered may be gone once
    // the map holds its replacement.
    if (wants.verifier) a.Use.Verifying = [v](const log::Logger&) { return v; };
    return a;
  }

  Wants wants;
  TrustGetter getter;
};

// Captures from debug level up, because routine refreshes and repeated failures are logged there.
std::shared_ptr<log::CaptureHandler> capture() { return std::make_shared<log::CaptureHandler>(log::Level::kDebug); }

FirewallConfig baseConfig(const fs::path& work) {
  FirewallConfig cfg = DefaultConfig();
  // With an empty storage path the cache directory comes out as this folder, which SourceSettings
  // checks.
  cfg.WorkDir = work.string();
  // A registry that may carry any ecosystem: one that can carry npm is what
  // makes the npm keys wanted.
  RegistryConfig any;
  any.Name = "any";
  any.RemoteURL = "http://127.0.0.1:1";
  cfg.Registries = {any};
  cfg.applyDefaults();
  return cfg;
}

TEST(SigningKeyTest, ResolvesTheKeyFromTheNamedVariable) {
  struct Case {
    std::string name;
    bool enabled;
    std::string env;    // variable name in key_env
    const char* value;  // null: unset
    std::string key;    // expected bytes
    std::string err;    // expected error, empty for none
    bool warns = false;
  };
  // With signing off, links are still signed: with the process's own key.
  const std::string processKey = matrixparams::ProcessKey();
  // The messages show both layers: the outer prefix comes from signingKey, the rest from
  // resolveKey. The last rows fix the order of checks: "00 ff" has five characters, yet its blank
  // is reported and not the odd length, while "abc" holds only valid digits and so fails on
  // length. Expected keys with a zero byte in front need an explicit size, as the text would
  // otherwise end at that byte.
  std::vector<Case> cases = {
      {"disabled, nothing set", false, "", nullptr, processKey, ""},
      {"disabled with key_env", false, "FW_TEST_KEY", "00ff", processKey, "", true},
      {"mixed case hex", true, "FW_TEST_KEY", "00fFaB", std::string("\x00\xff\xab", 3), ""},
      {"no key_env", true, "", nullptr, "",
       "signing key error: firewall.redirects.signing: key_env is required when signing is enabled"},
      {"unset", true, "FW_TEST_KEY", nullptr, "",
       "signing key error: redirects.signing.key_env names \"FW_TEST_KEY\", which is unset or empty"},
      {"empty", true, "FW_TEST_KEY", "", "",
       "signing key error: redirects.signing.key_env names \"FW_TEST_KEY\", which is unset or empty"},
      {"not hex", true, "FW_TEST_KEY", "0g", "",
       "signing key error: signing key in FW_TEST_KEY is not valid hex: invalid byte: U+0067 'g'"},
      {"white space", true, "FW_TEST_KEY", "00 ff", "",
       "signing key error: signing key in FW_TEST_KEY is not valid hex: invalid byte: U+0020 ' '"},
      {"odd length", true, "FW_TEST_KEY", "abc", "",
       "signing key error: signing key in FW_TEST_KEY is not valid hex: odd length hex string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both branches are needed, since a value set for one row would still be there for the next.
    if (c.value != nullptr)
      setenv("FW_TEST_KEY", c.value, 1);
    else
      unsetenv("FW_TEST_KEY");
    FirewallConfig cfg = DefaultConfig();
    cfg.Redirects.Signing.Enabled = c.enabled;
    cfg.Redirects.Signing.KeyEnv = c.env;
    auto h = capture();
    auto key = signingKey(cfg, log::Logger(h));
    if (c.err.empty()) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(*key, c.key);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), c.err);
    }
    // Compared in both directions: the warning has to appear in the row that expects it and stay
    // away in the others, failing rows included.
    EXPECT_EQ(h->has("redirects.signing.key_env is set but redirects.signing is not enabled, signing will not be "
                     "applied"),
              c.warns);
  }
  unsetenv("FW_TEST_KEY");
}

TEST(SigningKeyTest, ProcessKeyIsRandomStableAndNeverLogged) {
  FirewallConfig cfg = DefaultConfig();
  // Two separate loggers show that the announcement is limited per process and not per logger.
  auto first = capture();
  auto second = capture();
  auto a = signingKey(cfg, log::Logger(first));
  auto b = signingKey(cfg, log::Logger(second));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, std::string(32, '\0'));
  // Announced once per process (an earlier test may already have seen it),
  // and never with the key itself in any form.
  const std::string msg = "redirects.signing is not enabled, signing links with a random per-process key";
  EXPECT_LE(int(first->has(msg)) + int(second->has(msg)), 1);
  // Two lower-case digits per byte, so the 32 bytes make 64 characters. The loop variable is
  // unsigned so that high bytes do not format as negative numbers.
  std::string hex;
  for (unsigned char c : *a) hex += fmt::format("{:02x}", c);
  for (const auto& h : {first, second}) {
    // Searches the whole line, so a key placed in a field would be found as well as one in the
    // message.
    for (const auto& e : h->entries()) {
      EXPECT_EQ(e.line.find(hex), std::string::npos) << e.line;
      EXPECT_EQ(e.line.find(*a), std::string::npos) << e.line;
    }
  }
  // A configured key replaces it.
  setenv("FW_TEST_KEY", "0011", 1);
  cfg.Redirects.Signing.Enabled = true;
  cfg.Redirects.Signing.KeyEnv = "FW_TEST_KEY";
  auto configured = signingKey(cfg, log::Logger(capture()));
  // Cleared before the assertion, which returns on failure and would leave the variable set for
  // later tests.
  unsetenv("FW_TEST_KEY");
  ASSERT_TRUE(configured);
  EXPECT_EQ(*configured, std::string("\x00\x11", 2));
}

// Runs useTrust alone, without a source, so repository URLs and boot paths are only compared and
// nothing is fetched or opened.
TEST(UseTrustTest, CombinesWhatTheHandlersAsk) {
  using Wants = askingHandler::Wants;
  auto asking = [](Wants s) { return std::make_shared<askingHandler>(std::move(s)); };
  struct Case {
    std::string name;
    TransformerMap handlers;
    std::string err;  // empty: success
    std::vector<std::string> targets;
    std::string repository;
    std::map<std::string, std::string> boot;
    std::vector<std::string> verifiers;
  };
  // Handlers are asked in the order of the map, and the expected errors depend on it. gem comes
  // before npm, so its default repository is recorded first and npm is the one reported as
  // differing; likewise /a.json is named before /b.json. In the shared-targets row cargo brings
  // npm-keys.json and a.json, npm brings b.json and npm-keys.json, and sorting without duplicates
  // leaves three. Rows that expect an error leave the later fields empty.
  std::vector<Case> cases = {
      {"nobody asks", {{"npm", std::make_shared<plainHandler>()}, {"pypi", asking({.asks = false})}}, "", {}, "", {},
       {}},
      {"shared targets once, sorted",
       {{"npm", asking({.targets = {"b.json", kTarget}, .boot = {{kTarget, "/k/npm.json"}}})},
        {"cargo", asking({.targets = {kTarget, "a.json"}, .boot = {{kTarget, "/k/npm.json"}}, .verifier = false})}},
       "",
       {"a.json", "b.json", kTarget},
       std::string(kDefaultSigstoreTUFURL),
       {{kTarget, "/k/npm.json"}},
       {"cargo", "npm"}},
      {"same mirror named by both",
       {{"npm", asking({.repository = "https://mirror.example"})},
        {"gem", asking({.repository = "https://mirror.example"})}},
       "",
       {kTarget},
       "https://mirror.example",
       {},
       {"gem", "npm"}},
      {"two repositories",
       {{"npm", asking({.repository = "https://mirror.example"})}, {"gem", asking({})}},
       "signatures from more than one TUF repository are not supported: npm names https://mirror.example, another "
       "ecosystem https://tuf-repo-cdn.sigstore.dev"},
      {"boot file named twice",
       {{"npm", asking({.boot = {{kTarget, "/b.json"}}})}, {"gem", asking({.boot = {{kTarget, "/a.json"}}})}},
       "npm signatures: boot keys for npm-keys.json named twice: /a.json and /b.json"},
      {"invalid repository", {{"npm", asking({.repository = "ftp://x"})}}, "npm signatures: "},
      {"handler refuses", {{"npm", asking({.error = "no keys for you"})}}, "npm signatures: no keys for you"},
  };
  FirewallConfig cfg = DefaultConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = useTrust(c.handlers, cfg, [] { return nullptr; });
    if (!c.err.empty()) {
      ASSERT_FALSE(u);
      // Only the start is compared, so the row with the invalid repository can check the ecosystem
      // prefix without fixing the wording of the URL check.
      EXPECT_EQ(u.error().message().substr(0, c.err.size()), c.err);
      continue;
    }
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->use.Targets, c.targets);
    EXPECT_EQ(u->use.RepositoryURL, c.repository);
    EXPECT_EQ(u->use.BootKeys, c.boot);
    std::vector<std::string> verifiers;
    // The map yields its types in sorted order, so the lists in the rows must be sorted too.
    for (const auto& [type, f] : u->verifiers) {
      verifiers.push_back(type);
      EXPECT_TRUE(f(log::default_logger()));  // absent Verifying means always
    }
    EXPECT_EQ(verifiers, c.verifiers);
    ASSERT_EQ(u->handlers.size(), c.handlers.size());
    for (const auto& [type, h] : c.handlers) {
      // A TrustUser is replaced by what it answered, asking or not.
      bool user = handler_cast<TrustUser>(h.get()) != nullptr;
      EXPECT_EQ(u->handlers.at(type) != h, user) << type;
    }
  }
}

TEST(SigningTrustTest, WithoutAskersThereIsNoSource) {
  // The process id in the name keeps test runs that overlap from sharing a folder.
  auto dir = fs::temp_directory_path() / ("signing-trust-none-" + std::to_string(getpid()));
  auto h = capture();
  signingTrust t{log::Logger(h)};
  TransformerMap handlers = {{"npm", std::make_shared<plainHandler>()}};
  FirewallConfig cfg = baseConfig(dir);
  // Together with an npm handler that is no TrustUser, this meets the condition for the warning in
  // configure.
  cfg.NPM.Signatures.Enabled = true;
  auto v = t.configure(handlers, "1.2.3", cfg);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->empty());
  EXPECT_FALSE(t.enabled());
  EXPECT_EQ(t.Trust(), nullptr);
  // The first call makes the getter and the second asks it for keys, which has to work without a
  // source.
  EXPECT_EQ(t.getter()(), nullptr);
  EXPECT_EQ(t.NextTrustRefresh(), 0ns);
  EXPECT_TRUE(t.bootTrust());
  EXPECT_TRUE(t.RefreshTrust());
  EXPECT_TRUE(h->has("npm signatures are not checked, since the npm transformer does not verify them"));
  // The one record is the warning from configure, so bootTrust and RefreshTrust returned success
  // without logging anything.
  EXPECT_EQ(h->entries().size(), 1u);
}

TEST(SigningTrustTest, SourceSettings) {
  auto dir = fs::temp_directory_path() / ("signing-trust-cfg-" + std::to_string(getpid()));
  struct Case {
    std::string version, storage, ua, cache;
  };
  // The first row leaves both inputs empty: the user agent keeps its slash with nothing after it,
  // and the cache falls back to the work folder.
  std::vector<Case> cases = {
      {"", "", "sentrel/", (dir / "sigstore-tuf").string()},
      {"2.0.1", "/srv/fw-cache", "sentrel/2.0.1", "/srv/fw-cache/sigstore-tuf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    signingTrust t{log::Logger(capture())};
    TransformerMap handlers = {{"npm", std::make_shared<askingHandler>(askingHandler::Wants{})}};
    FirewallConfig cfg = baseConfig(dir);
    // Set after baseConfig applied the defaults, so CacheDir sees the row's own value, the empty
    // one included.
    cfg.Storage.Path = c.storage;
    cfg.NPM.Signatures.Enabled = true;
    ASSERT_TRUE(t.configure(handlers, c.version, cfg));
    ASSERT_TRUE(t.enabled());
    EXPECT_EQ(t.config().UserAgent, c.ua);
    EXPECT_EQ(t.config().CacheDir, c.cache);
    // The handler named no repository, so this is the default filled in by useTrust, and
    // repository() has to report the same.
    EXPECT_EQ(t.config().RepositoryURL, kDefaultSigstoreTUFURL);
    EXPECT_EQ(t.repository(), kDefaultSigstoreTUFURL);
    EXPECT_EQ(t.config().Targets, std::vector<std::string>{kTarget});
    // configure sets neither interval, so these are the trust source's own defaults. Other tests
    // rely on them when they expect 6h after a success and 60s after a failure.
    EXPECT_EQ(t.config().RefreshInterval, 6h);
    EXPECT_EQ(t.config().RetryInterval, 60s);
  }
}

// Keys are fetched only where npm traffic can come: a standalone firewall
// whose every route forces another ecosystem makes no source (and so never
// contacts the repository), while an integrated one always may serve npm.
TEST(SigningTrustTest, NoSourceWithoutARegistryThatCanServeNPM) {
  auto dir = fs::temp_directory_path() / ("signing-trust-nonpm-" + std::to_string(getpid()));
  struct Case {
    std::string name, deployment;
    std::vector<std::string> forced;  // one route per entry; "" forces nothing
    bool wanted;
  };
  // One suitable route is enough: with pypi and npm the first is passed over and the second
  // decides. The integrated row has the same routes as the first row and differs only in
  // deployment.
  const std::vector<Case> cases = {
      {"pypi only", "standalone", {"pypi"}, false},
      {"pypi and cargo", "standalone", {"pypi", "cargo"}, false},
      {"npm forced", "standalone", {"pypi", "npm"}, true},
      {"detected per request", "standalone", {""}, true},
      {"no routes", "standalone", {}, true},
      {"integrated", "integrated", {"pypi"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signingTrust t{log::Logger(capture())};
    TransformerMap handlers = {{"npm", std::make_shared<askingHandler>(askingHandler::Wants{})}};
    FirewallConfig cfg = baseConfig(dir);
    cfg.Deployment = c.deployment;
    cfg.NPM.Signatures.Enabled = true;
    // Drops whatever routes the defaults may have added, so the row without routes really has
    // none.
    cfg.Registries[0].Routes.clear();
    for (const auto& f : c.forced) {
      RouteConfig r;
      r.Host = "fw.test";
      r.ForceEcosystem = f;
      cfg.Registries[0].Routes.push_back(r);
    }
    auto v = t.configure(handlers, "1", cfg);
    ASSERT_TRUE(v) << v.error().message();
    // Source and verifier go together here: npm is the sole asker, so erasing its entry empties
    // the map and configure makes no source.
    EXPECT_EQ(t.enabled(), c.wanted);
    EXPECT_EQ(v->count("npm"), c.wanted ? 1u : 0u);
  }
}

// The repository cannot be used (here: nothing listens): the first failure
// is a warning naming the settings that would give keys, the next ones debug records
// with a rising count; with boot keys the handlers get those meanwhile.
TEST(SigningTrustTest, UnusableRepository) {
  auto dir = fs::temp_directory_path() / ("signing-trust-down-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string bootFile = (dir / "boot-keys.json").string();
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read. Two usages make two keys, the count expected in the log below.
  std::ofstream(bootFile) << keyFile({"npm:signatures", "npm:attestations"});
  std::string down = "http://127.0.0.1:" + std::to_string(closedPort());

  // Each round builds its own signingTrust, so the failure count starts from zero again.
  for (bool withBoot : {false, true}) {
    SCOPED_TRACE(withBoot ? "boot keys" : "no boot keys");
    auto h = capture();
    signingTrust t{log::Logger(h)};
    askingHandler::Wants wants{.repository = down};
    if (withBoot) wants.boot = {{kTarget, bootFile}};
    TransformerMap handlers = {{"npm", std::make_shared<askingHandler>(wants)}};
    ASSERT_TRUE(t.configure(handlers, "1", baseConfig(dir)));
    // This is the replacement that configure put in the map; the handler created above never
    // receives a getter.
    auto* npm = dynamic_cast<askingHandler*>(handlers.at("npm").get());
    ASSERT_NE(npm, nullptr);

    ASSERT_OK(t.bootTrust());
    EXPECT_EQ(h->has("loaded boot signing keys"), withBoot);
    if (withBoot) {
      EXPECT_EQ(h->entries().back().attr("keys"), "2");
      ASSERT_NE(npm->getter(), nullptr);
      EXPECT_TRUE(npm->getter()->Boot);
    } else {
      // A source exists here, unlike in the test without askers, but it has no material yet, and
      // the getter answers null in both cases.
      EXPECT_EQ(npm->getter(), nullptr);
    }

    // Nothing was loaded and no failure came before, so RefreshTrust reaches its last two
    // branches, and boot keys decide between them.
    ASSERT_FALSE(t.RefreshTrust());
    auto first = h->entries().back();
    if (withBoot) {
      EXPECT_EQ(first.message, "could not load signing keys, using the boot keys");
      EXPECT_EQ(first.level, log::Level::kWarn);
    } else {
      // Said once, with the settings that would give keys.
      EXPECT_EQ(first.message.rfind("could not load signing keys, signatures are not verified until they load; set "
                                    "npm.signatures.boot_keys",
                                    0),
                0u)
          << first.message;
      EXPECT_EQ(first.level, log::Level::kWarn);
    }
    EXPECT_EQ(first.attr("repository"), down);
    EXPECT_FALSE(first.attr("err").empty());
    // After a failure the wait is the retry interval and not the six hours of the refresh
    // interval.
    EXPECT_EQ(t.NextTrustRefresh(), 60s);

    // The attempt above was failure 1. The next one finds one earlier failure and logs 1 + 1 = 2,
    // the one after it 3.
    for (int failures : {2, 3}) {
      ASSERT_FALSE(t.RefreshTrust());
      auto e = h->entries().back();
      EXPECT_EQ(e.message, "signing keys still unavailable");
      EXPECT_EQ(e.level, log::Level::kDebug);
      EXPECT_EQ(e.attr("failures"), std::to_string(failures));
      // Holds in the round with boot keys as well: keys_loaded speaks of keys from the repository,
      // and boot keys do not count.
      EXPECT_EQ(e.attr("keys_loaded"), "false");
    }
    // Three failed refreshes leave the boot keys in place and create nothing where there were
    // none.
    EXPECT_EQ(t.Trust() != nullptr, withBoot);
  }
  fs::remove_all(dir);
}

TEST(SigningTrustTest, BootFileFailures) {
  auto dir = fs::temp_directory_path() / ("signing-trust-bootbad-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Cut off after the colon, so the file opens but does not parse, while the other path does not
  // exist.
  std::ofstream(dir / "garbage.json") << "{\"keys\":";
  for (std::string file : {(dir / "missing.json").string(), (dir / "garbage.json").string()}) {
    SCOPED_TRACE(file);
    signingTrust t{log::Logger(capture())};
    TransformerMap handlers = {
        {"npm", std::make_shared<askingHandler>(askingHandler::Wants{.boot = {{kTarget, file}}})}};
    // Succeeds even with a bad path, because boot files are read in bootTrust and not while the
    // source is set up.
    ASSERT_TRUE(t.configure(handlers, "1", baseConfig(dir)));
    auto st = t.bootTrust();
    ASSERT_FALSE(st);
    // rfind with position 0 looks only at the start, so a result of 0 means that the message
    // begins with this prefix.
    EXPECT_EQ(st.error().message().rfind("loading boot signing keys: ", 0), 0u) << st.error().message();
    EXPECT_NE(st.error().message().find(file), std::string::npos);
  }
  fs::remove_all(dir);
}

// Keys from a real repository on loopback: loaded, refreshed, kept through
// failures, renewed after them, and what happens when they expire while the
// repository cannot be used.
TEST(SigningTrustTest, KeysFromTheRepositoryOverTime) {
  // The steps build on each other: each expected message depends on the failures and loads before
  // it, so moving or removing a refresh changes what later ones log.
  TufRepo repo;
  REQUIRE_TUF_REPO(repo);
  std::string bootFile = (repo.dir() / "boot.json").string();
  std::ofstream(bootFile) << keyFile({"npm:signatures"});

  // The clock holds this by reference, so a new value moves time for a source already made. Both
  // are declared before the signingTrust that uses them and so outlive it.
  std::atomic<int64_t> skew{0};  // seconds added to the clock
  auto clock = [&] { return std::chrono::system_clock::now() + std::chrono::seconds(skew.load()); };
  auto h = capture();
  signingTrust t{log::Logger(h), clock};
  TransformerMap handlers = {
      {"npm", std::make_shared<askingHandler>(
                  askingHandler::Wants{.repository = repo.url(), .boot = {{kTarget, bootFile}}})},
      {"pypi", std::make_shared<plainHandler>()}};
  std::string root = repo.root();
  // The option swaps in the test repository's own root before the source is made, since its
  // metadata has to verify against that root.
  auto verifiers = t.configure(handlers, "9", baseConfig(repo.dir() / "work"),
                               [&](trust::Config& c) { c.Root = root; });
  ASSERT_TRUE(verifiers) << verifiers.error().message();
  EXPECT_EQ(verifiers->count("npm"), 1u);
  EXPECT_EQ(verifiers->count("pypi"), 0u);
  auto* npm = dynamic_cast<askingHandler*>(handlers.at("npm").get());
  ASSERT_NE(npm, nullptr);

  ASSERT_OK(t.bootTrust());
  // Boot keys have a message of their own; this one is kept for keys that came from the
  // repository.
  EXPECT_FALSE(h->has("loaded signing keys"));

  ASSERT_OK(t.RefreshTrust());
  auto e = h->entries().back();
  EXPECT_EQ(e.message, "loaded signing keys");
  EXPECT_EQ(e.level, log::Level::kInfo);
  EXPECT_EQ(e.attr("repository"), repo.url());
  // The boot file holds a single key, so a count of 2 cannot be the boot file alone.
  EXPECT_EQ(e.attr("keys"), "2");
  auto m = npm->getter();
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->Boot);
  // The id tells the origin: keys from the boot file would be called SHA256:boot0.
  EXPECT_EQ(m->KeysFor(kTarget, "npm:signatures")[0].ID, "SHA256:test-key");
  EXPECT_EQ(t.NextTrustRefresh(), 6h);

  ASSERT_TRUE(repo.run("publish 2"));
  ASSERT_OK(t.RefreshTrust());
  EXPECT_EQ(h->entries().back().message, "refreshed signing keys");
  // Keys were loaded and the last attempt had not failed, so this is routine and stays at debug
  // level.
  EXPECT_EQ(h->entries().back().level, log::Level::kDebug);

  // A tampered timestamp makes the repository unusable; the loaded keys stay.
  ASSERT_TRUE(repo.run("publish 3"));
  ASSERT_TRUE(repo.run("tamper timestamp.json"));
  ASSERT_FALSE(t.RefreshTrust());
  e = h->entries().back();
  EXPECT_EQ(e.message, "could not refresh signing keys, keeping the ones loaded");
  EXPECT_EQ(e.level, log::Level::kWarn);
  EXPECT_FALSE(e.attr("loaded_at").empty());
  EXPECT_FALSE(e.attr("valid_until").empty());
  // The handler's getter still gives the repository's key after the failed refresh, since the
  // loaded keys have not expired.
  EXPECT_EQ(npm->getter()->KeysFor(kTarget, "npm:signatures")[0].ID, "SHA256:test-key");
  EXPECT_EQ(t.NextTrustRefresh(), 60s);
  ASSERT_FALSE(t.RefreshTrust());
  EXPECT_EQ(h->entries().back().message, "signing keys still unavailable");
  // True this time, as repository keys had loaded before the failures, in contrast to the unusable
  // repository above.
  EXPECT_EQ(h->entries().back().attr("keys_loaded"), "true");

  ASSERT_TRUE(repo.run("publish 4"));
  ASSERT_OK(t.RefreshTrust());
  e = h->entries().back();
  EXPECT_EQ(e.message, "refreshed signing keys after failures");
  // Counts the two failed attempts since the last success.
  EXPECT_EQ(e.attr("failures"), "2");

  // Two days on, the loaded keys and the repository's metadata have expired:
  // the first failure says so once, later ones are routine; the boot keys serve.
  skew = 2 * 86400;
  // The clock now stands 2 * 86400 = 172800 seconds ahead, so the state before this attempt is
  // already expired and the expiry branch is taken, although no failure had been counted.
  ASSERT_FALSE(t.RefreshTrust());
  e = h->entries().back();
  EXPECT_EQ(e.message, "signing keys expired, the repository could not be reached to renew them, using the boot keys");
  EXPECT_EQ(e.level, log::Level::kWarn);
  // Starts from 1 again, which shows that the successful refresh above reset the count.
  EXPECT_EQ(e.attr("failures"), "1");
  EXPECT_FALSE(e.attr("valid_until").empty());
  ASSERT_NE(npm->getter(), nullptr);
  // The handler changes nothing: the getter it already holds switches to the boot keys once the
  // loaded ones expire.
  EXPECT_TRUE(npm->getter()->Boot);
  ASSERT_FALSE(t.RefreshTrust());
  // The keys are still expired, yet the second failure takes the debug branch, so the expiry
  // warning is not repeated.
  EXPECT_EQ(h->entries().back().message, "signing keys still unavailable");
  EXPECT_EQ(h->entries().back().attr("failures"), "2");
}

TEST(SigningTrustTest, ExpiredKeysWithoutBootKeys) {
  TufRepo repo;
  REQUIRE_TUF_REPO(repo);
  std::atomic<int64_t> skew{0};
  auto clock = [&] { return std::chrono::system_clock::now() + std::chrono::seconds(skew.load()); };
  auto h = capture();
  signingTrust t{log::Logger(h), clock};
  TransformerMap handlers = {{"npm", std::make_shared<askingHandler>(askingHandler::Wants{.repository = repo.url()})}};
  std::string root = repo.root();
  ASSERT_TRUE(t.configure(handlers, "9", baseConfig(repo.dir() / "work"), [&](trust::Config& c) { c.Root = root; }));
  // No boot files are configured, so the repository is the only place keys can come from and
  // bootTrust is left out.
  ASSERT_OK(t.RefreshTrust());
  EXPECT_EQ(h->entries().back().message, "loaded signing keys");
  skew = 2 * 86400;
  ASSERT_FALSE(t.RefreshTrust());
  auto e = h->entries().back();
  EXPECT_EQ(e.message, "signing keys expired, the repository could not be reached to renew them");
  // An error and not a warning, because without boot keys there is nothing left to verify with.
  EXPECT_EQ(e.level, log::Level::kError);
  // Expired keys are withheld even though they were loaded, so callers must be ready for null
  // after an earlier success.
  EXPECT_EQ(t.Trust(), nullptr);
}

}  // namespace
}  // namespace harbell::sentrel::firewall

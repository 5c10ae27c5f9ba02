// npm's signing keys delivered the way the firewall gets them: boot keys on
// disk, then a TUF repository signed by the test and served on loopback,
// refreshed, rotated and expired.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/firewall/config/config.h"
#include "sentrel/firewall/rulesets/signing_trust.h"
#include "sentrel/npm/npm.h"
#include "sentrel/npm/signatures.h"
#include "sentrel/npm/signing_test_util.h"
#include "sentrel/trust/trust_test_util.h"

namespace harbell::sentrel::npm {
namespace {

namespace fs = std::filesystem;
using ecosystem::testing::Context;
using ecosystem::testing::responseFor;

using testing::Base64;

struct SigningKey {
  std::string id;
  std::shared_ptr<EVP_PKEY> pk = testing::NewECKey();

  // The key file entry the trust repository publishes for npm.
  std::string entry() const {
    std::string raw = Base64(testing::SpkiDER(pk.get()));
    return R"({"keyId":")" + id + R"(","keyUsage":"npm:signatures","publicKey":{"rawBytes":")" + raw + "\"}}";
  }
  std::string sign(std::string_view payload) const { return testing::SignBase64(pk.get(), payload); }
  // A one-version packument of "demo" signed by this key.
  std::string packument() const {
    std::string integrity = "sha512-" + Base64("demo 1.0.0");
    return R"({"name":"demo","dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":{"name":"demo","version":"1.0.0",)"
           R"("dist":{"tarball":"https://registry.npmjs.org/demo/-/demo-1.0.0.tgz","integrity":")" +
           integrity + R"(","signatures":[{"keyid":")" + id + R"(","sig":")" + sign("demo@1.0.0:" + integrity) +
           "\"}]}}}}";
  }
};

std::string keyFile(const SigningKey& k) { return R"({"keys":[)" + k.entry() + "]}"; }

TEST(NpmSignaturesTuf, KeysFromBootFileRepositoryRotationAndExpiry) {
  SigningKey boot{"SHA256:boot"}, first{"SHA256:first"}, rotated{"SHA256:rotated"};
  trust::testing::TufRepo repo(kNPMKeysTarget, keyFile(first));
  REQUIRE_TUF_REPO(repo);
  std::string bootFile = (repo.dir() / "boot.json").string();
  std::ofstream(bootFile) << keyFile(boot);

  std::atomic<int64_t> skew{0};
  auto clock = [&] { return std::chrono::system_clock::now() + std::chrono::seconds(skew.load()); };
  auto logs = std::make_shared<log::CaptureHandler>(log::Level::kDebug);
  firewall::signingTrust trust{log::Logger(logs), clock};
  firewall::FirewallConfig cfg = firewall::DefaultConfig();
  cfg.WorkDir = (repo.dir() / "work").string();
  cfg.applyDefaults();
  cfg.NPM.Signatures.Enabled = true;
  cfg.NPM.Signatures.RepositoryURL = repo.url();
  cfg.NPM.Signatures.BootKeys = bootFile;
  // A registry that may carry npm traffic: without one no keys are fetched.
  cfg.Registries.emplace_back();
  firewall::TransformerMap handlers = {{"npm", Transformer()}};
  std::string root = repo.root();
  auto verifiers = trust.configure(handlers, "1", cfg, [&](trust::Config& c) { c.Root = root; });
  ASSERT_TRUE(verifiers) << verifiers.error().message();
  ASSERT_EQ(verifiers->count("npm"), 1u);
  const auto& verifying = verifiers->at("npm");
  EXPECT_FALSE(logs->has("npm signatures are not checked, since the npm transformer does not verify them"));
  const auto* handler = dynamic_cast<const NPMTransformer*>(handlers.at("npm").get());
  ASSERT_NE(handler, nullptr);
  ASSERT_NE(handler->signatures(), nullptr);

  // status of the packument signed by k, served by the public registry.
  auto serve = [&](const SigningKey& k) {
    Context t({});
    t.ctx.RemoteURL = "https://registry.npmjs.org/";
    auto r = responseFor("/demo", "application/json");
    std::string out = handler->TransformManifest(k.packument(), r, t.ctx);
    return r.Status;
  };
  auto log = log::Logger(logs);

  // Before any key is known nothing is checked.
  EXPECT_FALSE(verifying(log));
  EXPECT_EQ(serve(first), 200);

  ASSERT_TRUE(trust.bootTrust());
  EXPECT_TRUE(verifying(log));
  EXPECT_EQ(serve(boot), 200);
  EXPECT_EQ(serve(first), 502);

  // The repository's key replaces the boot key.
  ASSERT_TRUE(trust.RefreshTrust()) << logs->entries().back().attr("err");
  EXPECT_EQ(serve(first), 200);
  EXPECT_EQ(serve(boot), 502);

  // The repository rotates npm's key.
  repo.setTarget(keyFile(rotated));
  ASSERT_TRUE(repo.run("publish 2"));
  ASSERT_TRUE(trust.RefreshTrust());
  EXPECT_EQ(serve(rotated), 200);
  EXPECT_EQ(serve(first), 502);

  // Two days on the loaded keys have expired and the repository cannot
  // renew them: the boot keys are back in force.
  skew = 2 * 86400;
  ASSERT_FALSE(trust.RefreshTrust());
  EXPECT_TRUE(verifying(log));
  EXPECT_EQ(serve(rotated), 502);
  EXPECT_EQ(serve(boot), 200);
}

}  // namespace
}  // namespace harbell::sentrel::npm

// npm's signing keys delivered the way the firewall gets them: boot keys on
// disk, then a TUF repository signed by the test and served on loopback,
// refreshed, rotated and expired.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/firewall/config.h"
#include "sentrel/firewall/signing_trust.h"
#include "sentrel/npm/npm.h"
#include "sentrel/npm/signatures.h"

extern char** environ;

namespace harbell::sentrel::npm {
namespace {

namespace fs = std::filesystem;
using ecosystem::testing::Context;
using ecosystem::testing::responseFor;

constexpr const char* kPython = "/usr/bin/python3";

std::string sourceDir() {
  const char* d = std::getenv("HARBELL_SOURCE_DIR");
  return d != nullptr ? d : "../..";
}

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

struct SigningKey {
  std::string id;
  std::shared_ptr<EVP_PKEY> pk{EVP_EC_gen("P-256"), EVP_PKEY_free};

  // The key file entry the trust repository publishes for npm.
  std::string entry() const {
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(pk.get(), &der);
    std::string raw = base64(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    OPENSSL_free(der);
    return R"({"keyId":")" + id + R"(","keyUsage":"npm:signatures","publicKey":{"rawBytes":")" + raw + "\"}}";
  }
  std::string sign(std::string_view payload) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t n = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pk.get());
    EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    std::string sig(n, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    sig.resize(n);
    EVP_MD_CTX_free(md);
    return base64(sig);
  }
  // A one-version packument of "demo" signed by this key.
  std::string packument() const {
    std::string integrity = "sha512-" + base64("demo 1.0.0");
    return R"({"name":"demo","dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":{"name":"demo","version":"1.0.0",)"
           R"("dist":{"tarball":"https://registry.npmjs.org/demo/-/demo-1.0.0.tgz","integrity":")" +
           integrity + R"(","signatures":[{"keyid":")" + id + R"(","sig":")" + sign("demo@1.0.0:" + integrity) +
           "\"}]}}}}";
  }
};

std::string keyFile(const SigningKey& k) { return R"({"keys":[)" + k.entry() + "]}"; }

// A TUF repository whose one target is npm's key file, served from a
// temporary directory on loopback.
class TufRepo {
 public:
  explicit TufRepo(const SigningKey& first) {
    char tmpl[] = "/tmp/npm-tuf-XXXXXX";
    dir_ = mkdtemp(tmpl);
    repo_ = dir_ / "repo";
    setTarget(first);
    ok_ = run("init");
    if (!ok_) return;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = sourceDir() + "/sentrel/trust/testdata/serve.py";
    std::string dir = repo_.string();
    const char* argv[] = {kPython, script.c_str(), dir.c_str(), nullptr};
    if (posix_spawn(&pid_, kPython, &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    if (f == nullptr || std::fscanf(f, "%d", &port_) != 1) ok_ = false;
    if (f != nullptr) std::fclose(f);
  }
  ~TufRepo() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_ && port_ > 0; }
  // The key file the next publish signs.
  void setTarget(const SigningKey& k) {
    fs::path p = repo_ / "targets" / kNPMKeysTarget;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << keyFile(k);
  }
  bool run(const std::string& args) {
    std::string cmd = "TUFREPO_TARGET=" + kNPMKeysTarget + " " + kPython + " " + sourceDir() +
                      "/sentrel/trust/testdata/tufrepo.py " + repo_.string() + " " + args;
    return std::system(cmd.c_str()) == 0;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string root() const { return readAll(repo_ / "1.root.json"); }
  fs::path dir() const { return dir_; }

 private:
  fs::path dir_, repo_;
  bool ok_ = false;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

bool haveSecuresystemslib() {
  return std::system((std::string(kPython) + " -c 'import securesystemslib' 2>/dev/null").c_str()) == 0;
}

TEST(NpmSignaturesTuf, KeysFromBootFileRepositoryRotationAndExpiry) {
  if (!haveSecuresystemslib()) {
    if (std::getenv("CI") != nullptr) FAIL() << "python3-securesystemslib is missing";
    GTEST_SKIP() << "python3-securesystemslib is missing";
  }
  SigningKey boot{"SHA256:boot"}, first{"SHA256:first"}, rotated{"SHA256:rotated"};
  TufRepo repo(first);
  ASSERT_TRUE(repo.ok());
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
  repo.setTarget(rotated);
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

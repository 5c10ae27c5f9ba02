#include "tarrow/mirrorer/mirrorer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"

namespace harbell::tarrow::mirrorer {
namespace {

class FixedProvider : public Provider {
 public:
  Config cfg = DefaultConfig();
  std::vector<Route> routes{{"main", true, "http://127.0.0.1:1", "main.test", "https://main.test"}};
  Config GetConfig() const override { return cfg; }
  std::vector<Route> Routes() const override { return routes; }
  std::vector<std::string> Remotes() const override { return {}; }
};

class MirrorerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarrow-mirrorer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    provider_->cfg.Port = 0;  // any free port
  }
  void TearDown() override { (void)remove_all(dir_); }
  std::string dir_;
  std::shared_ptr<FixedProvider> provider_ = std::make_shared<FixedProvider>();
  log::Logger logger_{std::make_shared<log::CaptureHandler>()};
};

TEST_F(MirrorerTest, RunCreatesARelativeStorageFolderAndStopsCleanly) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  provider_->cfg.Storage = "rel/store";
  provider_->cfg.GitTokenEnv = "TARROW_TEST_UNSET_TOKEN";
  unsetenv("TARROW_TEST_UNSET_TOKEN");
  auto m = Mirrorer::New(provider_, nullptr, "", logger_);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->ssh_server(), nullptr);
  std::stop_source stop;
  Status result = ok();
  std::thread t([&] { result = (*m)->Run(stop.get_token()); });
  for (int i = 0; i < 200 && (*m)->http_server().port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE((*m)->http_server().port(), 0);
  EXPECT_TRUE(is_directory(dir_ + "/rel/store"));
  stop.request_stop();
  t.join();
  EXPECT_TRUE(result) << result.error().message();
  ASSERT_EQ(chdir(old), 0);
}

TEST_F(MirrorerTest, SshFailuresFailConstruction) {
  provider_->cfg.Storage = dir_ + "/store";
  provider_->cfg.SSH.Port = 2222;
  provider_->cfg.SSH.HostKey = dir_ + "/host_key";
  struct Case {
    std::string authorized_keys;
    std::vector<Route> routes;
    std::string want_prefix;
  } cases[] = {
      {"", provider_->routes, "failed to initialize SSH server: ssh.authorized_keys must name"},
      {dir_ + "/missing", provider_->routes, "failed to initialize SSH server: read authorized keys"},
      {dir_ + "/ak", {}, "failed to initialize SSH server: build routes: no registries with a remote to mirror"},
  };
  ASSERT_TRUE(write_file_atomic(dir_ + "/ak", ""));
  for (const auto& c : cases) {
    provider_->cfg.SSH.AuthorizedKeys = c.authorized_keys;
    provider_->routes = c.routes;
    auto m = Mirrorer::New(provider_, nullptr, "", logger_);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message().rfind(c.want_prefix, 0), 0u) << m.error().message();
  }
  // The host key was made once, private to the owner.
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/host_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(write_file_atomic(dir_ + "/bad_key", "not a key"));
  provider_->cfg.SSH.HostKey = dir_ + "/bad_key";
  auto m = Mirrorer::New(provider_, nullptr, "", logger_);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "failed to initialize SSH server: parse host key: not an unencrypted private key");
}

}  // namespace
}  // namespace harbell::tarrow::mirrorer

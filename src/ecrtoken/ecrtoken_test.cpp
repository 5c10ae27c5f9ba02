/*
 * Drives the token file manager through its public calls with a fake minter and a hand-moved
 * clock, so that twelve-hour lifetimes pass without waiting. Each manager test builds a fixture
 * with its own directory, calls Prepare, Activate or Refresh, then looks at the files, the due
 * times, the mint counts or the captured log. The fake minter and the manager read the same time
 * variable, so moving it shifts expiry and renewal together. The region selection and token
 * decoding tests need no manager.
 */
#include "src/ecrtoken/ecrtoken.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "base/files.h"

namespace harbell::ecrtoken {
namespace {

using namespace std::chrono_literals;

class TempDir {
 public:
  // mkdtemp fills in the X characters in place, so the template has to be a writable array; the
  // result is copied into path_ before that array goes away.
  TempDir() {
    char tmpl[] = "/tmp/ecrtoken_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // The result is discarded, so a failed cleanup doesn't fail a test.
  ~TempDir() { (void)remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Mints "pw-<region>-<n>" valid for `lifetime`, or fails for regions listed.
class FakeMinter : public Minter {
 public:
  explicit FakeMinter(std::function<Clock::time_point()> now) : now_(std::move(now)) {}
  // The call is counted before the failure check, so failed attempts show in calls too. The count
  // also ends up in the password, which lets a test tell a first token (pw-eu-west-1-1) from its
  // renewal (pw-eu-west-1-2).
  Result<MintResult> Mint(const aws::Context&, const std::string& region) override {
    ++calls[region];
    if (failing.count(region)) return fail("the token is not an AWS:<password> credential");
    return MintResult{fmt::format("pw-{}-{}", region, calls[region]), now_() + lifetime};
  }
  std::map<std::string, int> calls;
  std::set<std::string> failing;
  Clock::duration lifetime = 12h;

 private:
  std::function<Clock::time_point()> now_;
};

// The defaults make a registry that needs a token; a test overrides only the policy to switch that
// off.
RegistryTokenNeed ecr(std::string region, std::string policy = "always") {
  return {true, true, std::move(policy), std::move(region)};
}

// Members are destroyed in reverse order, so the manager goes before the minter and clock it uses,
// and the directory is removed last. The lambdas capture this, so a fixture must stay where it was
// built.
struct Fixture {
  TempDir tmp;
  std::string dir = path_join(tmp.path(), "ecr");
  Clock::time_point now = Clock::from_time_t(1700000000);
  std::shared_ptr<FakeMinter> minter = std::make_shared<FakeMinter>([this] { return now; });
  std::shared_ptr<log::CaptureHandler> cap = std::make_shared<log::CaptureHandler>();
  std::unique_ptr<Manager> m;

  Fixture() {
    EXPECT_TRUE(make_dirs(dir));
    // Planted before the manager exists, to stand for the leftover of an earlier process that
    // newManager has to clear.
    EXPECT_TRUE(write_file_atomic(path_join(dir, "us-east-1"), "old run"));
    auto r = Manager::newManager(log::Logger(cap), dir, minter);
    EXPECT_TRUE(r);
    m = std::move(*r);
    // Set before any pass runs, since due times computed from the real clock would not match now.
    m->set_clock([this] { return now; });
  }
};

TEST(EcrToken, NeededRegions) {
  TokenConfig c;
  c.registries = {
      ecr("eu-west-1"),
      ecr("eu-west-1", "if_anonymous"),            // same region: once
      ecr("us-east-2", "disabled"),                // policy off
      ecr("us-east-2", ""),                        // policy empty
      {true, false, "always", "ap-south-1"},       // username or password given
      {false, true, "always", "ap-south-1"},       // no remote_auth
      {true, true, "always", std::nullopt},        // no single region
      ecr("us-west-2", "if_anonymous"),
  };
  // us-east-2 and ap-south-1 are absent because each of their entries fails one condition; the two
  // that remain keep the order of first appearance.
  EXPECT_EQ(neededRegions(c), (std::vector<std::string>{"eu-west-1", "us-west-2"}));
  EXPECT_TRUE(neededRegions({}).empty());
}

TEST(EcrToken, DecodeToken) {
  struct Case {
    std::string token, want, err;
  };
  std::vector<Case> cases = {
      {"QVtVOtHuG8ZkgN==", "secret", ""},  // AWS:secret
      {"QVdTOg==", "", "the token is not an AWS:<password> credential"},        // AWS:
      {"VVNFUjpzZWNyZXQ=", "", "the token is not an AWS:<password> credential"},  // USER:secret
      {"QVdTc2VjcmV0", "", "the token is not an AWS:<password> credential"},      // AWSsecret
      {"QVdTOnNlY3JldA", "", "decode the token: "},                              // unpadded
      {"QVdT*nNlY3JldA==", "", "decode the token: "},
  };
  // An empty err marks a case that must succeed. Otherwise err is compared as a prefix, because
  // the decoding failures go on with further detail after "decode the token: ".
  for (const auto& c : cases) {
    auto r = decodeToken(c.token);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.token;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.token;
      EXPECT_TRUE(starts_with(r.error().message(), c.err)) << r.error().message();
    }
  }
}

TEST(EcrToken, StartsEmptyMintsOncePerRegionAndRenewsAtHalfLife) {
  Fixture f;
  EXPECT_TRUE(std::filesystem::is_empty(f.dir));  // the earlier run's file is gone
  TokenConfig cfg;
  cfg.registries = {ecr("eu-west-1"), ecr("eu-west-1"), ecr("us-west-2")};

  f.m->Prepare({}, cfg);
  EXPECT_EQ(f.minter->calls["eu-west-1"], 1);
  EXPECT_EQ(f.minter->calls["us-west-2"], 1);
  EXPECT_EQ(*read_file(f.m->Path("eu-west-1")), "pw-eu-west-1-1");
  EXPECT_EQ(f.m->due("eu-west-1"), f.now + 6h);
  EXPECT_TRUE(f.cap->has("renewed ECR token"));
  // The password must not reach any log line, and every password of the fake minter starts with
  // "pw-".
  for (const auto& e : f.cap->entries()) EXPECT_EQ(e.line.find("pw-"), std::string::npos) << e.line;

  f.m->Prepare({}, cfg);  // same regions again: nothing minted
  f.m->Activate();
  f.now += 5h;
  f.m->Refresh({}, cfg);  // not yet due
  EXPECT_EQ(f.minter->calls["eu-west-1"], 1);
  // Now exactly six hours after the mint, half of twelve: a region is due at its time, not only
  // after it. The new token is then due six hours later again.
  f.now += 1h;
  f.m->Refresh({}, cfg);
  EXPECT_EQ(f.minter->calls["eu-west-1"], 2);
  EXPECT_EQ(*read_file(f.m->Path("eu-west-1")), "pw-eu-west-1-2");

  // A short-lived token waits at least a minute.
  f.minter->lifetime = 90s;
  // Thirteen hours after the start, past the second due time at twelve. Half of 90 s would be 45
  // s, which is raised to one minute.
  f.now += 7h;
  f.m->Refresh({}, cfg);
  EXPECT_EQ(f.m->due("us-west-2"), f.now + 1min);
  // Only the token files: no temporary names left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(f.dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"eu-west-1", "us-west-2"}));
}

TEST(EcrToken, FailuresRetryAMinuteLaterAndKeepTheOldFile) {
  Fixture f;
  TokenConfig cfg;
  cfg.registries = {ecr("eu-west-1")};
  f.m->Prepare({}, cfg);
  f.m->Activate();
  f.minter->failing.insert("eu-west-1");
  f.now += 6h;
  f.m->Refresh({}, cfg);
  // The failed renewal leaves the earlier password in place; at half its lifetime it is still
  // valid for six hours, so there is time for retries.
  EXPECT_EQ(*read_file(f.m->Path("eu-west-1")), "pw-eu-west-1-1");
  EXPECT_EQ(f.m->due("eu-west-1"), f.now + 1min);
  auto last = f.cap->entries().back();
  EXPECT_EQ(last.message, "failed to renew ECR token");
  EXPECT_EQ(last.attr("region"), "eu-west-1");
  EXPECT_EQ(last.level, log::Level::kError);

  // A region never minted successfully gets no file at all.
  TokenConfig other;
  other.registries = {ecr("ap-east-1")};
  f.minter->failing.insert("ap-east-1");
  f.m->Prepare({}, other);
  EXPECT_FALSE(path_exists(f.m->Path("ap-east-1")));
  EXPECT_EQ(f.m->due("ap-east-1"), f.now + 1min);

  // A region name that is not one never becomes a path.
  TokenConfig bad;
  bad.registries = {ecr("../escape")};
  f.m->Prepare({}, bad);
  EXPECT_FALSE(path_exists(path_join(f.tmp.path(), "escape")));
  // The name is refused before the minter is asked. count is used because operator[] would insert
  // the key it is looking for.
  EXPECT_EQ(f.minter->calls.count("../escape"), 0u);
}

TEST(EcrToken, RegionsLeaveWhenNeitherActiveNorNeeded) {
  Fixture f;
  TokenConfig a, b;
  a.registries = {ecr("eu-west-1")};
  b.registries = {ecr("us-west-2")};
  f.m->Prepare({}, a);
  f.m->Activate();
  f.m->Prepare({}, b);  // new generation built, not yet active: both kept
  EXPECT_TRUE(f.m->due("eu-west-1"));
  EXPECT_TRUE(f.m->due("us-west-2"));
  f.m->Activate();
  // After the second Activate only us-west-2 is in use, and b doesn't need eu-west-1 either, so
  // this pass drops its due time.
  f.m->Refresh({}, b);
  EXPECT_FALSE(f.m->due("eu-west-1"));
  EXPECT_TRUE(path_exists(f.m->Path("eu-west-1")));  // left on disk, no longer renewed
  EXPECT_EQ(f.m->Path("us-west-2"), path_join(f.dir, "us-west-2"));
}

TEST(EcrToken, FileOwnershipAndMode) {
  Fixture f;
  TokenConfig cfg;
  cfg.registries = {ecr("eu-west-1")};
  f.m->set_worker_user("no-such-user-here");
  f.m->Prepare({}, cfg);
  struct stat st {};
  ASSERT_EQ(::stat(f.m->Path("eu-west-1").c_str(), &st), 0);
  // With an unknown worker name the file is still written, but stays private to the process's own
  // user.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  if (::geteuid() != 0) GTEST_SKIP() << "sharing with the worker needs root";
  struct passwd* daemon = ::getpwnam("daemon");
  if (daemon == nullptr) GTEST_SKIP() << "no daemon user to stand in for the worker";
  TokenConfig other;
  // A second region is needed because Prepare would not write eu-west-1 again while it has a
  // token.
  other.registries = {ecr("us-west-2")};
  f.m->set_worker_user("daemon");
  f.m->Prepare({}, other);
  ASSERT_EQ(::stat(f.m->Path("us-west-2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  // The worker reads through its primary group; root stays the owner and others get no access.
  EXPECT_EQ(st.st_gid, daemon->pw_gid);
}

TEST(EcrToken, RunRefreshesOnEachTickUntilStopped) {
  Fixture f;
  TokenConfig cfg;
  cfg.registries = {ecr("eu-west-1")};
  f.m->set_tick(10ms);
  f.minter->failing.insert("eu-west-1");  // every pass is then due a minute later
  std::stop_source stop;
  std::atomic<int> passes{0};
  std::thread t([&] {
    f.m->Run(stop.get_token(), [&] {
      // Stopping from inside the callback makes the count exact: Run must not ask for the
      // configuration again once stop is requested.
      if (++passes == 3) stop.request_stop();
      return cfg;
    });
  });
  t.join();
  EXPECT_EQ(passes.load(), 3);
  // The fixture's clock stands still, so after the first failure the region is not due again and
  // later passes need not mint.
  EXPECT_GE(f.minter->calls["eu-west-1"], 1);
}

}  // namespace
}  // namespace harbell::ecrtoken

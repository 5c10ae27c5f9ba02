#include "tarrow/mirror/manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "tarrow/mirror/process.h"

namespace harbell::tarrow::mirror {
namespace {

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarrow-mirror-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)remove_all(dir_); }
  std::string dir_;
  std::shared_ptr<log::CaptureHandler> capture_ = std::make_shared<log::CaptureHandler>();
  log::Logger logger_{capture_};
};

TEST_F(ManagerTest, FailedFirstCloneLeavesNoMirror) {
  // Port 1 on loopback refuses the connection at once.
  Manager m(dir_, logger_, "");
  auto r = m.InitMirror("http://127.0.0.1:1", "acme", "tool.git");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("failed to clone mirror: git clone failed"), std::string::npos) << r.error().message();
  // No folder is made for a repository that could not be cloned: requests
  // for made-up repositories must not grow the store.
  EXPECT_FALSE(path_exists(dir_ + "/127.0.0.1:1"));
  EXPECT_EQ(entries(dir_), std::vector<std::string>{});
  // Nothing half-made stays beside it either.
  auto again = m.InitMirror("http://127.0.0.1:1", "acme", "tool.git");
  EXPECT_FALSE(again);
  EXPECT_FALSE(capture_->has("found existing mirror"));
}

TEST_F(ManagerTest, RefusesOriginsOutsideTheRemotes) {
  Manager m(dir_, logger_, "tok", [] { return std::vector<std::string>{"https://git.example.test/mirrors"}; });
  for (const char* origin : {"https://other.test/mirrors", "https://git.example.test/elsewhere",
                             "http://git.example.test/mirrors"}) {
    auto r = m.InitMirror(origin, "acme", "tool.git");
    ASSERT_FALSE(r) << origin;
    EXPECT_NE(r.error().message().find("not below a configured registry remote"), std::string::npos);
  }
  // Nothing was created for a refused origin.
  EXPECT_FALSE(path_exists(dir_ + "/other.test"));
}

TEST_F(ManagerTest, RefusesEscapesBeforeCreatingFolders) {
  Manager m(dir_ + "/store", logger_, "");
  auto r = m.InitMirror("http://127.0.0.1:1", "../..", "x.git");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "repository path \"127.0.0.1:1/../../x.git\" escapes storage directory");
  EXPECT_FALSE(path_exists(dir_ + "/store"));
}

TEST_F(ManagerTest, HasMirrorChecksLikeInitMirrorAndCreatesNothing) {
  Manager m(dir_ + "/store", logger_, "", [] { return std::vector<std::string>{"http://127.0.0.1:1"}; });
  ASSERT_TRUE(make_dirs(dir_ + "/store/127.0.0.1:1/acme/tool.git", 0755));
  struct Case {
    const char* origin;
    const char* org;
    const char* name;
    bool ok;
    bool has;
  } cases[] = {
      {"http://127.0.0.1:1", "acme", "tool.git", true, true},
      {"http://127.0.0.1:1", "x/../acme", "tool.git", false, false},
      {"http://127.0.0.1:1", "acme", "other.git", true, false},
      {"http://127.0.0.1:1", "new/org", "tool.git", true, false},
      {"http://127.0.0.1:2", "acme", "tool.git", false, false},
      {"http://127.0.0.1:1", "../..", "tool.git", false, false},
  };
  for (const auto& c : cases) {
    auto r = m.HasMirror(c.origin, c.org, c.name);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.origin << " " << c.org;
    if (r) {
      EXPECT_EQ(*r, c.has) << c.org << "/" << c.name;
    }
  }
  EXPECT_FALSE(path_exists(dir_ + "/store/127.0.0.1:1/new"));
  EXPECT_FALSE(path_exists(dir_ + "/store/127.0.0.1:2"));
}

// Names are decoded once before they get here; what still holds an escape of
// a separator or a dot, or decodes further to a dot segment, would be read
// by the origin as another repository.
TEST(ValidateRepoNames, RefusesEscapesDotSegmentsAndBounds) {
  struct Case {
    std::string org;
    std::string name;
    bool ok;
  } cases[] = {
      {"acme", "tool.git", true},
      {"", "tool.git", true},
      {"a/b/c", "tool.git", true},
      {"hb/..%2fteamB%2forg", "tool.git", false},
      {"hb/..%2FteamB", "tool.git", false},
      {"hb", "..%2ftool.git", false},
      {"%2e%2e", "tool.git", false},
      {"%2E.", "tool.git", false},
      {"%252e%252e", "tool.git", false},
      {"%25252e%25252e", "tool.git", false},
      {"a%5cb", "tool.git", false},
      {"a\\b", "tool.git", false},
      {"a//b", "tool.git", false},
      {"a/./b", "tool.git", false},
      {"a/../b", "tool.git", false},
      {"acme", "..", false},
      {"acme", "a/b.git", false},
      {"acme", "", false},
      {"100%25", "tool.git", true},
      {std::string(256, 'a'), "tool.git", false},
      {"a/a/a/a/a/a/a/a/a/a/a/a/a/a/a", "tool.git", true},
      {"a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a", "tool.git", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(validateRepoNames(c.org, c.name)), c.ok) << c.org << " " << c.name;
  }
}

TEST_F(ManagerTest, StoreIsKeyedOnTheWholeRemote) {
  Manager m(dir_ + "/store", logger_, "");
  ASSERT_TRUE(make_dirs(dir_ + "/store/h:1/teamA/org/tool.git", 0755));
  struct Case {
    const char* origin;
    bool has;
  } cases[] = {
      {"http://h:1/teamA", true},
      {"http://h:1/teamA/", true},
      {"http://alice:pw@h:1/teamA", true},  // user information picks no other mirror
      {"http://h:1/teamB", false},
      {"http://h:1", false},
      {"https://h:1/teamA", false},
      {"http://h:2/teamA", false},
  };
  for (const auto& c : cases) {
    auto r = m.HasMirror(c.origin, "org", "tool.git");
    ASSERT_TRUE(r) << c.origin << ": " << r.error().message();
    EXPECT_EQ(*r, c.has) << c.origin;
  }
}

// A listening socket on 127.0.0.1 at a port the kernel picks.
int listenOnLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 64), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// An origin that accepts connections and never answers: the kernel
// completes the handshake for the backlog, nobody reads.
class StalledOrigin {
 public:
  StalledOrigin() {
    uint16_t port = 0;
    fd_ = listenOnLoopback(&port);
    url_ = "http://127.0.0.1:" + std::to_string(port);
  }
  ~StalledOrigin() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST_F(ManagerTest, ClonesFromAStalledOriginAreBoundedInTime) {
  StalledOrigin origin;
  struct Case {
    Limits limits;
    const char* says;
  } cases[] = {
      // The overall deadline ends it whatever git's own limits are.
      {{.git_deadline = std::chrono::seconds(2), .low_speed_time = std::chrono::seconds(600)}, "did not finish within"},
      // git's low-speed limit gives up on an origin that sends nothing.
      {{.git_deadline = std::chrono::seconds(120), .low_speed_time = std::chrono::seconds(1)}, "git clone failed"},
  };
  for (const auto& c : cases) {
    Manager m(dir_, logger_, "", {}, c.limits);
    auto t = Clock::now();
    auto r = m.InitMirror(origin.url(), "acme", "tool.git");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
    EXPECT_LT(seconds_since(t), 60.0);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{});
  }
}

TEST_F(ManagerTest, WaitForARepositoryLockIsBounded) {
  StalledOrigin origin;
  Manager m(dir_, logger_, "", {}, {.git_deadline = std::chrono::seconds(8), .lock_wait = std::chrono::milliseconds(300)});
  auto first = std::async(std::launch::async, [&] { return m.InitMirror(origin.url(), "acme", "tool.git"); });
  // The first clone holds the lock as soon as it logs that it started.
  for (int i = 0; i < 500 && !capture_->has("mirroring new repository"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(capture_->has("mirroring new repository"));
  auto t = Clock::now();
  auto second = m.InitMirror(origin.url(), "acme", "tool.git");
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), kBusy)) << second.error().message();
  EXPECT_LT(seconds_since(t), 5.0);
  m.Stop();
  EXPECT_FALSE(first.get());
}

// A repository that is stored is served while its refresh waits on a
// stalled origin; a second refresh does not queue behind the first; Stop
// ends the running one.
TEST_F(ManagerTest, ReadsOfAStoredMirrorNeverWaitForItsRefresh) {
  StalledOrigin origin;
  Manager m(dir_, logger_, "", {}, {.git_deadline = std::chrono::seconds(60), .low_speed_time = std::chrono::seconds(600)});
  std::string repo = dir_ + "/127.0.0.1:" + origin.url().substr(origin.url().rfind(':') + 1) + "/acme/tool.git";
  ProcessResult pr;
  auto nothing = [](std::string_view) { return ok(); };
  ASSERT_TRUE(run_process({.argv = {"git", "init", "-q", "--bare", repo}}, "", nothing, {}, &pr)) << pr.stderr_text;
  ASSERT_TRUE(run_process({.argv = {"git", "-C", repo, "remote", "add", "origin", origin.url() + "/acme/tool.git"}}, "", nothing, {}, &pr));
  auto refresh = std::async(std::launch::async, [&] { return m.FetchUpdates(repo); });
  for (int i = 0; i < 300; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the refresh holds the lock
  auto t = Clock::now();
  auto got = m.InitMirror(origin.url(), "acme", "tool.git");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, repo);
  EXPECT_TRUE(m.FetchUpdates(repo));
  EXPECT_TRUE(capture_->has("refresh already running"));
  EXPECT_LT(seconds_since(t), 5.0);
  t = Clock::now();
  m.Stop();
  auto st = refresh.get();
  ASSERT_FALSE(st);
  EXPECT_LT(seconds_since(t), 5.0);
}

// git as the tests run it: no system or user configuration, a fixed
// identity; the output, or a failed assertion with git's complaint.
std::string run_git(std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  ProcessResult pr;
  auto st = run_process({.argv = argv, .extra_env = {"GIT_CONFIG_NOSYSTEM=1", "HOME=/nonexistent"}}, "",
                        [&](std::string_view d) { out.append(d); return ok(); }, {}, &pr);
  EXPECT_TRUE(st) << pr.stderr_text;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Whether a child of this process runs git with the given subcommand.
bool child_running(std::string_view subcommand) {
  std::string me = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    auto stat = read_file(e.path().string() + "/stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != me || state == "Z") continue;
    auto cmd = read_file(e.path().string() + "/cmdline");
    if (!cmd) continue;
    std::string want = std::string(1, '\0') + std::string(subcommand) + std::string(1, '\0');
    std::string argv0 = cmd->substr(0, cmd->find('\0'));
    if (argv0.size() >= 3 && argv0.compare(argv0.size() - 3, 3, "git") == 0 && cmd->find(want) != std::string::npos) return true;
  }
  return false;
}

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A mirror that was stored before the store started follows its origin on
// the schedule alone: no client asks for anything.
TEST_F(ManagerTest, ScheduleRefreshesStoredMirrorsWithoutAClient) {
  std::string work = dir_ + "/work", upstream = dir_ + "/up/acme/tool.git", repo = dir_ + "/store/h:1/acme/tool.git";
  run_git({"init", "-q", work});
  run_git({"-C", work, "commit", "-q", "--allow-empty", "-m", "first"});
  run_git({"clone", "-q", "--bare", work, upstream});
  run_git({"clone", "-q", "--mirror", upstream, repo});
  Manager m(dir_ + "/store", logger_, "");
  std::jthread schedule([&](std::stop_token t) { m.RunSchedule(t, std::chrono::seconds(1)); });
  run_git({"-C", work, "commit", "-q", "--allow-empty", "-m", "second"});
  run_git({"-C", work, "push", "-q", upstream, "HEAD:refs/heads/main"});
  std::string tip = run_git({"-C", work, "rev-parse", "HEAD"});
  EXPECT_TRUE(eventually([&] { return run_git({"-C", repo, "rev-parse", "refs/heads/main"}) == tip; }, std::chrono::seconds(60)))
      << "the mirror never took the new commit";
  EXPECT_TRUE(capture_->has("scheduled refresh found stored mirrors"));
}

// A scheduled refresh and one a listing asks for never run side by side,
// and Stop ends a scheduled refresh stuck on its origin at once.
TEST_F(ManagerTest, ScheduledRefreshRunsAloneAndStopsPromptly) {
  StalledOrigin origin;
  Manager m(dir_, logger_, "", {}, {.git_deadline = std::chrono::seconds(120), .low_speed_time = std::chrono::seconds(600)});
  std::string repo = dir_ + "/h:1/acme/tool.git";
  run_git({"init", "-q", "--bare", repo});
  run_git({"-C", repo, "remote", "add", "origin", origin.url() + "/acme/tool.git"});
  std::jthread schedule([&](std::stop_token t) { m.RunSchedule(t, std::chrono::seconds(1)); });
  // The scheduled fetch holds the repository once its git runs.
  ASSERT_TRUE(eventually([&] { return child_running("fetch"); }, std::chrono::seconds(30)));
  auto t0 = Clock::now();
  EXPECT_TRUE(m.FetchUpdates(repo));
  EXPECT_TRUE(capture_->has("refresh already running"));
  EXPECT_LT(seconds_since(t0), 5.0);
  EXPECT_TRUE(m.RefreshIfOlder(repo, std::chrono::seconds(0), std::chrono::milliseconds(2000)));
  auto t = Clock::now();
  m.Stop();
  schedule.join();
  EXPECT_LT(seconds_since(t), 5.0);
  EXPECT_FALSE(capture_->has("scheduled refresh failed"));
}

// The deadline kills the helpers the program started too: a grandchild that
// holds the output pipe would otherwise keep the call (and the pipe) open.
TEST(RunProcess, DeadlineKillsTheWholeProcessGroup) {
  std::string out;
  auto t = Clock::now();
  auto st = run_process({.argv = {"sh", "-c", "sleep 60 & echo $!; wait"}, .deadline = std::chrono::milliseconds(500)}, "",
                        [&](std::string_view d) {
                          out.append(d);
                          return ok();
                        },
                        {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("did not finish within"), std::string::npos) << st.error().message();
  EXPECT_LT(seconds_since(t), 10.0);
  pid_t grandchild = std::stoi(out);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    auto stat = read_file("/proc/" + std::to_string(grandchild) + "/stat");
    gone = !stat || stat->find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " still runs";
}

// An origin that answers every request with 404 and records the request
// line and Authorization header of each.
class RecordingOrigin {
 public:
  RecordingOrigin() {
    uint16_t port = 0;
    fd_ = listenOnLoopback(&port);
    port_ = std::to_string(port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~RecordingOrigin() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // "http://127.0.0.1:<port>" with user information in front of the host.
  std::string url(std::string_view userinfo = "") const {
    return "http://" + std::string(userinfo) + (userinfo.empty() ? "" : "@") + "127.0.0.1:" + port_;
  }
  const std::string& port() const { return port_; }
  struct Seen {
    std::string line, authorization;
  };
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      Seen s;
      s.line = req.substr(0, req.find("\r\n"));
      for (std::string_view key : {"\r\nAuthorization: ", "\r\nauthorization: "}) {
        if (auto at = req.find(key); at != std::string::npos) {
          auto from = at + key.size();
          s.authorization = req.substr(from, req.find("\r\n", from) - from);
        }
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        seen_.push_back(s);
      }
      std::string_view reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  std::string port_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::jthread thread_;
};

// A repository the origin does not give is asked for once while the
// failure is fresh, however many requests name it; after that it is tried
// again. Other repositories are not held back by it.
TEST_F(ManagerTest, FailedFirstClonesAreRememberedForAWhile) {
  RecordingOrigin origin;
  Manager m(dir_, logger_, "", {}, {.failure_ttl = std::chrono::milliseconds(4000)});
  std::size_t asked = 0;
  for (int i = 0; i < 5; ++i) {
    auto r = m.InitMirror(origin.url(), "acme", "missing.git");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("failed to clone mirror"), std::string::npos) << r.error().message();
    if (i == 0) asked = origin.seen().size();
  }
  EXPECT_GE(asked, 1u);
  EXPECT_EQ(origin.seen().size(), asked) << "a remembered failure asked the origin again";
  EXPECT_FALSE(m.InitMirror(origin.url(), "acme", "other.git"));
  EXPECT_GT(origin.seen().size(), asked) << "another repository was held back by the failure";
  asked = origin.seen().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(4100));
  EXPECT_FALSE(m.InitMirror(origin.url(), "acme", "missing.git"));
  EXPECT_GT(origin.seen().size(), asked) << "the failure was never forgotten";
  EXPECT_EQ(entries(dir_), std::vector<std::string>{});
}

std::string basic(std::string_view userinfo) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(userinfo[k])); };
  for (; i + 2 < userinfo.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  if (std::size_t rest = userinfo.size() - i; rest > 0) {
    unsigned v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return "Basic " + out;
}

// The credential of a clone is the configured remote's, whatever user
// information the origin named by the request carries; the most specific
// remote decides.
TEST_F(ManagerTest, CredentialsComeFromTheConfiguredRemoteOnly) {
  RecordingOrigin origin;
  std::vector<std::string> remotes = {origin.url(), origin.url("alice:S3cret%21") + "/teamA", origin.url() + "/teamB"};
  Manager m(dir_, logger_, "", [&] { return remotes; }, {.failure_ttl = std::chrono::milliseconds(0)});
  struct Case {
    std::string origin;
    std::string want;
  } cases[] = {
      {origin.url() + "/teamA", basic("alice:S3cret!")},
      {origin.url("mallory:x") + "/teamA", basic("alice:S3cret!")},
      {origin.url("mallory") + "/teamA", basic("alice:S3cret!")},
      {origin.url("mallory:x") + "/teamB", ""},
      {origin.url("mallory:x"), ""},
  };
  for (const auto& c : cases) {
    auto before = origin.seen().size();
    ASSERT_FALSE(m.InitMirror(c.origin, "org", "tool.git"));
    auto seen = origin.seen();
    ASSERT_GT(seen.size(), before) << c.origin;
    for (auto i = before; i < seen.size(); ++i) EXPECT_EQ(seen[i].authorization, c.want) << c.origin << " " << seen[i].line;
  }
}

// A stored mirror is refreshed with its remote's credential also by a store
// that never saw a client name the repository (after a restart), and the
// credential is not written anywhere below the store.
TEST_F(ManagerTest, RefreshesOfStoredMirrorsTakeTheCredentialFromTheConfiguration) {
  RecordingOrigin origin;
  std::string repo = dir_ + "/127.0.0.1:" + origin.port() + "/teamA/org/tool.git";
  run_git({"init", "-q", "--bare", repo});
  run_git({"-C", repo, "remote", "add", "origin", origin.url() + "/teamA/org/tool.git"});
  Manager m(dir_, logger_, "", [&] { return std::vector<std::string>{origin.url("alice:S3cret") + "/teamA"}; });
  EXPECT_FALSE(m.FetchUpdates(repo));
  auto seen = origin.seen();
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) EXPECT_EQ(s.authorization, basic("alice:S3cret")) << s.line;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
    if (!e.is_regular_file()) continue;
    auto text = read_file(e.path().string());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("S3cret"), std::string::npos) << e.path();
  }
}

TEST_F(ManagerTest, OpenRepositoryOfAPlainFolderFails) {
  Manager m(dir_, logger_, "");
  auto r = m.OpenRepository(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to open repository: ", 0), 0u);
}

}  // namespace
}  // namespace harbell::tarrow::mirror

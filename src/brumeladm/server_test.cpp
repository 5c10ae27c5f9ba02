// The admin channel against the real substitute engine (and, for framing
// faults no sane engine produces, against a scripted peer socket).
#include "src/brumeladm/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "src/brumeladm/bus.h"
#include "src/brumeladm/peer.h"

extern char** environ;

namespace harbell::brumeladm {
namespace {

using namespace std::chrono_literals;

std::string rovarirPath() {
  const char* dir = std::getenv("HARBELL_BINARY_DIR");
  return path_join(dir ? dir : "../../build/engine", "engine/rovarir/rovarir");
}

// Polls f about every 5 ms until it holds or the limit passes. The call after the loop catches a
// condition that came true during the final sleep, and makes f run at least once even with a zero
// limit.
template <class F>
bool eventually(F&& f, Duration limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// Starts args[0] as a path, with no PATH search, and returns without waiting for it. The caller
// owns the child and has to kill and reap it.
pid_t spawnProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.push_back(*e);
  envStore.insert(envStore.end(), env.begin(), env.end());
  // Pointers into envStore are taken only once it is complete: a later push_back could move the
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Gives a test a temporary folder with the secret, the control file and the transcript, a server
// on its own thread, and helpers to start the engine, which dials in to port_. Published events
// are kept as text, such as "brumeladm.connected local" when the data has a local_addr and
// "brumeladm.disconnected -" when not, so tests wait by counting strings.
class AdminChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brumeladm_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    secret_ = std::string(32, '\0');
    // Runs from 200 down to 45 (200 - 31 * 5), so the secret has bytes above 127 but neither a
    // zero byte nor a line feed.
    for (int i = 0; i < 32; ++i) secret_[i] = static_cast<char>(200 - i * 5);
    ASSERT_TRUE(write_file_atomic(path_join(dir_, "secret"), secret_, 0600));
    control_ = path_join(dir_, "control.json");
    transcript_ = path_join(dir_, "transcript.jsonl");
    setControl("{}");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& e : logs_->entries()) std::fprintf(stderr, "log: %s\n", e.line.c_str());
    }
    stopEngine();
    stopServer();
    (void)remove_all(dir_);
  }

  // An empty secret means the fixture's own; a different one makes the two sides disagree, since
  // the engine reads the file from SetUp. A peer check has to be in peerCheck_ before this call,
  // as it is installed ahead of Run.
  void startServer(Duration cmdTimeout = 5s, const std::string& secret = "") {
    server_ = std::make_unique<Server>(
        0, secret.empty() ? secret_ : secret, log::Logger(logs_), [this](const std::string& t, const auto& data) {
          std::lock_guard lk(mu_);
          events_.push_back(t + " " + (data.count("local_addr") ? "local" : "-"));
        },
        cmdTimeout);
    if (peerCheck_) server_->SetPeerCheck(peerCheck_);
    thread_ = std::thread([this] { runResult_ = server_->Run(stop_.get_token()); });
    // The server was given port 0, so the system picks a free one, and startEngine needs the
    // number returned here.
    port_ = server_->WaitListening(5s);
    ASSERT_NE(port_, 0);
  }
  // Joins the thread before destroying the server, because Run works on that object. stop_ cannot
  // be reset once a stop is requested, so a test gets one server run.
  void stopServer() {
    if (!server_) return;
    stopServerTask();
    server_.reset();
  }
  // Ends the server's task but keeps the object, for callers still inside it.
  void stopServerTask() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  void startEngine() {
    engine_ = spawnProcess({rovarirPath(), "-S", path_join(dir_, "secret"), "-M", fmt::format("localhost:{}", port_),
                            "-F", "-f", ""},
                           {"ROVARIR_CONTROL=" + control_, "ROVARIR_TRANSCRIPT=" + transcript_});
  }
  void stopEngine() {
    // Guards more than a repeated call: kill with -1 would signal every process this user may
    // signal, and with 0 the whole process group.
    if (engine_ <= 0) return;
    ::kill(engine_, SIGKILL);
    ::waitpid(engine_, nullptr, 0);
    engine_ = -1;
  }
  void setControl(const std::string& json) { ASSERT_TRUE(write_file_atomic(control_, json)); }
  int count(const std::string& ev) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), ev));
  }
  // Expects one JSON object a line and keeps the commands in the order written. A transcript that
  // does not exist yet gives an empty list.
  std::vector<std::string> transcriptCommands() {
    std::vector<std::string> out;
    std::ifstream in(transcript_);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line);
      if (j.contains("command")) out.push_back(j["command"]);
    }
    return out;
  }
  bool logged(std::string_view part) {
    for (const auto& e : logs_->entries()) {
      if (e.line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::string dir_, secret_, control_, transcript_;
  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
  std::unique_ptr<Server> server_;
  Server::PeerCheck peerCheck_;
  std::stop_source stop_;
  std::thread thread_;
  Result<void> runResult_;
  uint16_t port_ = 0;
  pid_t engine_ = -1;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(AdminChannel, AuthenticatesAndCarriesEveryCommand) {
  startServer();
  startEngine();
  ASSERT_TRUE(eventually([&] { return count("brumeladm.connected local") == 1; }));
  EXPECT_EQ(server_->GetVersion(), "brumel-7.5.0 substitute");
  EXPECT_EQ(server_->GetEnvironment(), "Linux,substitute,x86_64,-junix,-smalloc,-sdefault,-hcritbit");
  EXPECT_NE(server_->GetBanner().find("Rovarir"), std::string::npos);

  std::string prog = path_join(dir_, "main.bcl");
  ASSERT_TRUE(write_file_atomic(prog, "bcl 4.1;\nbackend default none;\n"));

  auto ping = server_->Ping();
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_EQ(ping->StatusCode(), 200);
  EXPECT_EQ(ping->Payload().rfind("PONG ", 0), 0u);
  EXPECT_EQ(server_->Status()->Payload(), "Child in state stopped");

  ASSERT_TRUE(server_->BCLLoad("npm_g1", prog));
  ASSERT_TRUE(server_->BCLLoad("root_g1", prog));
  auto dup = server_->BCLLoad("root_g1", prog);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "command failed: Already a BCL named root_g1");
  auto broken = server_->BCLLoad("x_g1", path_join(dir_, "missing.bcl"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("command failed: Message from BCC-compiler", 0), 0u);
  ASSERT_TRUE(server_->BCLLabel("label_npm", "npm_g1"));
  ASSERT_TRUE(server_->BCLUse("root_g1"));
  auto list = server_->BCLListStructured();
  ASSERT_TRUE(list) << list.error().message();
  // Two loads and one label: neither the duplicate root_g1 nor the broken x_g1 left an entry.
  ASSERT_EQ(list->Entries.size(), 3u);
  EXPECT_EQ(list->Entries[0], (BCLEntry{"npm_g1", "available", "auto/warm", 1, "", 0}));
  EXPECT_EQ(list->Entries[1], (BCLEntry{"root_g1", "active", "auto/warm", 0, "", 0}));
  EXPECT_EQ(list->Entries[2], (BCLEntry{"label_npm", "available", "label/warm", 0, "npm_g1", 0}));
  EXPECT_NE(server_->BCLList()->Payload().find("label_npm -> npm_g1"), std::string::npos);
  EXPECT_FALSE(server_->BCLDiscard("root_g1"));  // active
  EXPECT_FALSE(server_->BCLDiscard("npm_g1"));   // labelled
  // Dropping the label first is what lets the next discard of npm_g1 succeed where the one above
  // failed.
  EXPECT_TRUE(server_->BCLDiscard("label_npm"));
  EXPECT_TRUE(server_->BCLDiscard("npm_g1"));

  // Holds double quotes, a backslash and a line feed. Sent raw, the line feed would get the
  // command refused, as the bcl_path case below shows; Quote has to encode it so that the engine
  // gives back the same text.
  std::string cc = "exec gcc -O2 \"quoted\" \\ back\nslash";
  ASSERT_TRUE(server_->ParamSet("cc_command", Quote(cc)));
  auto shown = server_->Exec("param.show -j cc_command");
  ASSERT_TRUE(shown);
  EXPECT_EQ(nlohmann::json::parse(shown->Payload()).back()["value"], cc);
  EXPECT_TRUE(server_->ParamReset("cc_command"));
  EXPECT_TRUE(server_->ParamShow("cc_command"));
  EXPECT_TRUE(server_->ParamShow(""));
  auto unknown = server_->ParamSet("no_such", "1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "command failed: Unknown parameter \"no_such\".");
  // An empty name keeps its trailing blank; the engine finds no argument.
  EXPECT_EQ(server_->ParamReset("").error().message(), "command failed: Too few parameters");

  // A line feed in an argument never reaches the engine as a second command.
  auto injected = server_->ParamSet("bcl_path", "/x\nstop");
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().message(), "command failed: command holds a control character and was not sent");
  EXPECT_FALSE(server_->Exec(""));

  ASSERT_TRUE(server_->Start(1ms));
  EXPECT_EQ(server_->Status()->Payload(), "Child in state running");
  EXPECT_TRUE(server_->Stop());
  EXPECT_EQ(server_->PanicShow().error().message(),
            "command failed: Child has not panicked or panic has been cleared");
  EXPECT_FALSE(server_->PanicClear());

  std::string cert = path_join(dir_, "c.pem"), key = path_join(dir_, "k.pem");
  // Needs the openssl tool. Key and certificate go to separate files, which the cert-2 load relies
  // on to fail.
  ASSERT_EQ(system(("openssl req -x509 -newkey rsa:2048 -nodes -days 10 -subj /CN=admin.test -keyout " + key +
                    " -out " + cert + " >/dev/null 2>&1")
                       .c_str()),
            0);
  ASSERT_TRUE(server_->TLSCertLoad("cert-1", cert, key));
  EXPECT_FALSE(server_->TLSCertLoad("cert-2", cert, ""));  // no key in the certificate file
  ASSERT_TRUE(server_->TLSCertCommit());
  auto certs = server_->TLSCertListStructured();
  ASSERT_TRUE(certs) << certs.error().message();
  ASSERT_EQ(certs->Entries.size(), 1u);
  EXPECT_EQ(certs->Entries[0].CertificateID, "cert-1");
  EXPECT_EQ(certs->Entries[0].Hostname, "admin.test");
  auto left = certs->Entries[0].Expiration - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::hours(24 * 9));
  EXPECT_LT(left, std::chrono::hours(24 * 11));
  EXPECT_TRUE(server_->TLSCertDiscard("cert-1"));
  // Undoes the discard, which was not yet committed, so cert-1 is still listed at the end.
  EXPECT_TRUE(server_->TLSCertRollback());
  EXPECT_TRUE(server_->TLSCertReload());
  EXPECT_NE(server_->TLSCertList()->Payload().find("cert-1"), std::string::npos);

  auto sent = transcriptCommands();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), "auth");
  // The text after the line feed in the bcl_path case was "stop"; had it got through as a command,
  // this would be 2.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "stop"), 1);  // only the real one
  for (const auto& c : sent) EXPECT_EQ(c.find('\n'), std::string::npos);
}

TEST_F(AdminChannel, WrongSecretIsRefused) {
  // The other secret has the same length, so the answer is wrong by content alone. The 300 ms
  // limit also bounds the Ping below, which has no authenticated connection to run on.
  startServer(300ms, std::string(32, 'w'));
  startEngine();
  ASSERT_TRUE(eventually([&] { return count("brumeladm.disconnected -") >= 1; }));
  EXPECT_EQ(count("brumeladm.connected local"), 0);
  EXPECT_TRUE(logged("authentication rejected by Brumel (status 107): Authentication failed"));
  EXPECT_EQ(server_->GetBanner(), "");
  auto r = server_->Ping();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "command timed out");
}

TEST_F(AdminChannel, WrongFirstStatusIsRefused) {
  setControl(R"({"first_status": 200})");
  startServer();
  startEngine();
  ASSERT_TRUE(eventually([&] { return logged("expected authentication challenge (status 107), got status 200"); }));
  EXPECT_EQ(count("brumeladm.connected local"), 0);
}

TEST_F(AdminChannel, AbandonedCommandIsNeverReplayed) {
  startServer(200ms);
  auto r = server_->ParamSet("bcl_path", "/abandoned");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "command timed out");
  EXPECT_TRUE(is(r.error(), kCommandTimedOut));
  startEngine();
  ASSERT_TRUE(eventually([&] { return count("brumeladm.connected local") == 1; }));
  ASSERT_TRUE(server_->Ping());
  auto sent = transcriptCommands();
  // Exactly auth and ping. The param.set timed out before any engine was there; had it stayed
  // queued, it could have gone out on this connection and made three.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], "ping");
}

TEST_F(AdminChannel, TimeoutDropAndReconnect) {
  // The 1500 ms delay is five times the 300 ms command limit, so status is sure to run out of
  // time.
  setControl(R"({"delay_ms": 1500, "delay_commands": ["status"], "reconnect_delay_ms": 50})");
  startServer(300ms);
  startEngine();
  ASSERT_TRUE(eventually([&] { return count("brumeladm.connected local") == 1; }));
  auto slow = server_->Status();
  ASSERT_FALSE(slow);
  // The caller's limit and the connection's read deadline are equal: either
  // may pass first.
  EXPECT_TRUE(slow.error().message() == "command timed out" ||
              slow.error().message() == "command failed: failed to read header: read: i/o timeout")
      << slow.error().message();
  // The connection's own read deadline passed too: it was closed, and the
  // engine came back.
  ASSERT_TRUE(eventually([&] { return count("brumeladm.connected local") == 2; }));
  ASSERT_TRUE(server_->Ping());

  // An engine that hangs up while idle is noticed at once.
  setControl(R"({"drop_after": 2, "reconnect_delay_ms": 50})");
  ASSERT_TRUE(server_->Ping());
  ASSERT_TRUE(eventually([&] { return count("brumeladm.connected local") == 3; }));
  EXPECT_GE(count("brumeladm.disconnected -"), 2);

  // One that hangs up in the middle of a command fails that command.
  setControl(R"({"hangup_on": ["status"], "reconnect_delay_ms": 50})");
  auto cut = server_->Status();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "command failed: failed to read header: EOF");
  // The first connection plus one return after each of the three losses.
  ASSERT_TRUE(eventually([&] { return count("brumeladm.connected local") == 4; }));
  setControl("{}");
  EXPECT_TRUE(server_->Ping());
}

TEST_F(AdminChannel, ShutdownReleasesWaitingCallers) {
  // No engine is started and the limit is far beyond the test's length, so the shutdown is what
  // ends the Ping, not a timeout.
  startServer(10s);
  std::thread caller([&] {
    auto r = server_->Ping();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "server shutting down");
  });
  std::this_thread::sleep_for(50ms);
  // The caller must leave the server before the server object goes away.
  stopServerTask();
  caller.join();
  stopServer();
}

TEST_F(AdminChannel, OnlyTheStartedEngineIsServed) {
  pid_t other = spawnProcess({"/bin/sleep", "30"});
  // Starts as an unrelated process, which makes the real engine the stranger. The check reads this
  // while the test body later changes it to engine_, so it has to be atomic.
  std::atomic<pid_t> allowed{other};
  peerCheck_ = [&](int fd) { return CheckPeerInProcessTree(fd, allowed.load()); };
  startServer(300ms);
  startEngine();
  ASSERT_TRUE(eventually([&] { return logged("refused admin connection from a process other than the engine"); }));
  EXPECT_EQ(count("brumeladm.connected local"), 0);
  EXPECT_TRUE(transcriptCommands().empty());  // not even the challenge answer
  allowed = engine_;
  ASSERT_TRUE(eventually([&] { return count("brumeladm.connected local") == 1; }));
  EXPECT_TRUE(server_->Ping());
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST_F(AdminChannel, PublishesOnTheEventBus) {
  auto bus = std::make_shared<events::EventBus>(log::Logger(logs_));
  // Subscribes before the server exists, so the first connected event cannot be missed. The server
  // is built here instead of by startServer because its publisher is the bus.
  auto sub = bus->Subscribe(std::string(events::kTopicEvents));
  ASSERT_TRUE(sub);
  server_ = std::make_unique<Server>(0, secret_, log::Logger(logs_), BusPublisher(bus, log::Logger(logs_)), 5s);
  thread_ = std::thread([this] { runResult_ = server_->Run(stop_.get_token()); });
  port_ = server_->WaitListening(5s);
  startEngine();
  auto msg = (*sub)->ReceiveFor(10s);
  ASSERT_TRUE(msg);
  const events::Event* ev = msg->event();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Type, events::kBrumeladmConnected);
  EXPECT_EQ(ev->Source, "brumeladm");
  // The cast needs this exact map type and throws on another. It yields a copy, which lets
  // operator[] be used below.
  auto data = std::any_cast<std::map<std::string, std::string>>(ev->Data);
  // The engine is told "localhost", which may resolve to IPv4 or IPv6.
  EXPECT_EQ(data["local_addr"].find("127.0.0.1:") == 0 || data["local_addr"].find("[::1]:") == 0, true);
  stopEngine();
  auto gone = (*sub)->ReceiveFor(10s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->event()->Type, events::kBrumeladmDisconnected);
  stopServer();
}

// A scripted peer for framing faults: it authenticates properly, then sends
// the given raw replies, one per command line it reads.
class ScriptedPeer {
 public:
  ScriptedPeer(uint16_t port, std::string secret, std::string firstReply, std::vector<std::string> replies)
      : thread_([=, this] { run(port, secret, firstReply, replies); }) {}
  // Waits for run, which ends once the server closes the connection; a peer left connected would
  // block here.
  ~ScriptedPeer() { thread_.join(); }
  // What the server sent: the auth line first, then one line per reply. The peer's thread appends
  // without a lock, so read it only when no more lines can come.
  std::vector<std::string> lines;

 private:
  void run(uint16_t port, const std::string& secret, const std::string& first, const std::vector<std::string>& replies) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    auto readLine = [&] {
      std::string l;
      char c;
      while (::read(fd, &c, 1) == 1 && c != '\n') l += c;
      return l;
    };
    auto sendAll = [&](const std::string& s) { (void)!::write(fd, s.data(), s.size()); };
    // A given first reply replaces the whole handshake, and the scripted replies are then not
    // used.
    if (!first.empty()) {
      sendAll(first);
    } else {
      // A reply is a 13-byte header (three status digits, a space, the length padded to 8, a line
      // feed), the body and a line feed. Here the length 10 counts the 9 letters of "challenge"
      // and its own line feed; the second line feed ends the frame.
      sendAll("107 10      \nchallenge\n\n");
      std::string answer = readLine();
      lines.push_back(answer);
      sendAll(answer == authAnswer("challenge", secret) ? "200 6       \nbanner\n" : "107 2       \nno\n");
      for (const auto& r : replies) {
        lines.push_back(readLine());
        sendAll(r);
      }
    }
    char c;
    // Holds the socket open until the server closes it. Closing at once could show up as an end of
    // stream in place of the fault under test.
    while (::read(fd, &c, 1) == 1) {
    }
    ::close(fd);
  }
  // Must stay below lines: members are built in order of declaration, and the thread starts at
  // once and appends to lines.
  std::thread thread_;
};

// Three peers connect one after another to the same server, and the event counts add up across
// them: the first never counts as connected, so the second is connection 1 but disconnect 2.
TEST_F(AdminChannel, FramingFaults) {
  startServer(2s);
  {
    ScriptedPeer peer(port_, secret_, "200 5       \nhello\n", {});
    ASSERT_TRUE(eventually([&] { return count("brumeladm.disconnected -") == 1; }));
  }
  EXPECT_TRUE(logged("expected authentication challenge (status 107), got status 200: hello"));
  {
    ScriptedPeer peer(port_, secret_, "",
                      {"106 24      \nAlready a BCL named x_g1\n", "200 0       \n\n", "200\t5       \nhello\n"});
    ASSERT_TRUE(eventually([&] { return count("brumeladm.connected local") == 1; }));
    // The 106 reply is a well-formed frame (24 is the length of its text), so it fails the command
    // and not the connection.
    auto refused = server_->BCLLoad("x_g1", "/p");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "command failed: Already a BCL named x_g1");
    auto empty = server_->Ping();  // the connection stayed open
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Payload(), "");
    // This reply has a tab where position 3 needs a space. Unlike a refusal, a broken header also
    // costs the connection.
    auto bad = server_->Ping();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "command failed: invalid header format: missing space at position 3");
    ASSERT_TRUE(eventually([&] { return count("brumeladm.disconnected -") == 2; }));
    // The auth line and three commands. The script was used up before the disconnect, so the peer
    // adds no more.
    EXPECT_EQ(peer.lines.size(), 4u);
  }
  {
    // The length 5 covers "hello", so the X stands where the closing line feed belongs.
    ScriptedPeer peer(port_, secret_, "", {"200 5       \nhelloX"});
    ASSERT_TRUE(eventually([&] { return count("brumeladm.connected local") == 2; }));
    auto bad = server_->Ping();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "command failed: missing trailing newline after body");
  }
}

}  // namespace
}  // namespace harbell::brumeladm

// The generation cycle and the connect handling against the substitute
// engine's own command handling (programs, labels, the BCL checker), driven
// in-process so that each case can start from any engine state.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/rovarir/engine.h"
#include "src/service/engine_admin_for_tests.h"
#include "src/acme/manager.h"
#include "base/files.h"
#include "src/brumeladm/parse.h"
#include "src/config/config.h"
#include "src/config/manager.h"
#include "src/events/events.h"
#include "src/service/service.h"

namespace fs = std::filesystem;

namespace harbell::service {
namespace {

// The admin channel's contract over the substitute engine's state.
class EngineAdmin : public testing::EngineAdmin {
 public:
  // Goes through direct(), which leaves no entry in the transcript, so a test can look at the
  // engine's state without disturbing the command sequence it compares.
  std::vector<brumeladm::BCLEntry> list() { return brumeladm::parseBCLList(direct({"bcl.list"}).body)->Entries; }
  // Runs a command as an earlier life of the service would have.
  void prime(const std::string& line) {
    // The line is split by the engine's own rules, so a quoted argument counts as one. A refused
    // command fails here rather than as a puzzling mismatch later in the test.
    std::vector<std::string> argv;
    ASSERT_TRUE(rovarir::splitCommand(line, argv));
    ASSERT_EQ(direct(argv).status, 200) << line;
  }
};

// The event loop subscribes on its own thread; events published before
// that would not reach it.
void waitSubscribed(events::EventBus& bus) {
  // At most 500 rounds of 10 ms, so a loop that never subscribes costs about five seconds and not
  // a hang.
  for (int i = 0; i < 500 && bus.GetCounters().TotalSubscribers == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The wait also ends on timeout, and this tells the two apart. A fatal assertion in a helper
  // returns from the helper only; the calling test runs on.
  ASSERT_GT(bus.GetCounters().TotalSubscribers, 0);
}

const char* kOneRegistry = R"(
virtual_registry:
  registries:
    - name: npm
      default: true
      routes:
        - ecosystems: [npm]
      remotes:
        - url: https://registry.npmjs.org
)";

// The npm entry is the same as in kOneRegistry, so going from one text to the other adds or
// removes pypi and nothing else.
const char* kTwoRegistries = R"(
virtual_registry:
  registries:
    - name: npm
      default: true
      routes:
        - ecosystems: [npm]
      remotes:
        - url: https://registry.npmjs.org
    - name: pypi
      routes:
        - ecosystems: [pypi]
      remotes:
        - url: https://pypi.org
)";

// Runs a real configuration manager and service against the in-process engine, in a work directory
// of its own. A test commits a configuration with useConfig, calls the service directly, and then
// compares three things: the commands in the transcript, the programs the engine holds, and the
// generation directories on disk.
class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/service-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    work_ = tmpl;
    ASSERT_TRUE(make_dirs(path_join(work_, "bcl"), 0755));
    // Needs work_ to be set already, since the committed configuration carries it as its WorkDir.
    useConfig(kOneRegistry);
    adm_ = std::make_shared<EngineAdmin>();
    svc_ = Service::New(manager_);
    svc_->setForTest(work_, adm_);
  }
  void TearDown() override { (void)remove_all(work_); }

  // Starts from the defaults each time, so nothing of the previous configuration survives. WorkDir
  // is set after decoding and therefore wins over the decoded value. Committing sends no command
  // to the engine; the tests call the service for that.
  void useConfig(const char* yaml) {
    config::Config cfg = config::newDefaultConfig();
    ASSERT_TRUE(config::decodeConfigYAML(yaml, cfg));
    cfg.Harbell.WorkDir = work_;
    manager_.commit(cfg, yaml);
  }
  std::string gen(uint64_t n) { return path_join(path_join(work_, "bcl"), fmt::format("g{}", n)); }
  // Example: load("npm", 2) gives "bcl.load npm_g2 <work>/bcl/g2/npm/main.bcl". The path is not
  // quoted, so this matches only while the work directory has no blank in its name.
  std::string load(const std::string& name, uint64_t n) {
    return fmt::format("bcl.load {}_g{} {}/{}/main.bcl", name, n, gen(n), name);
  }
  // The root program lies at the top of the generation directory, beside the registries'
  // subdirectories.
  std::string loadRoot(uint64_t n) { return fmt::format("bcl.load root_g{} {}/root.bcl", n, gen(n)); }
  // The commands after the given index, with every bcl_path value elided
  // (its directories are the generator's business) and the memory_target
  // value too (it follows the machine's control group limit).
  std::vector<std::string> commandsFrom(size_t from) {
    std::vector<std::string> out;
    // Tests pass the transcript size they noted earlier, which skips the commands of the first
    // connect; 0 gives the whole run.
    for (size_t i = from; i < adm_->transcript.size(); ++i) {
      const std::string& c = adm_->transcript[i];
      if (starts_with(c, "param.set bcl_path ")) {
        out.push_back("param.set bcl_path ...");
      } else if (starts_with(c, "param.set memory_target ")) {
        out.push_back("param.set memory_target ...");
      } else {
        out.push_back(c);
      }
    }
    return out;
  }
  // The connect handling's first commands: the compiler command extended
  // from the engine's gcc default.
  std::vector<std::string> compilerCommand() {
    return {"param.show -j cc_command",
            "param.set cc_command \"exec gcc -std=gnu11 -g -O2 -Wall -Werror -Wno-error=unused-result -pthread -fpic "
            "-shared -Wl,-x -o %o %s -Wno-misleading-indentation -fno-var-tracking\""};
  }
  // The parameters the defaults give, sent before a worker start.
  std::vector<std::string> childParams() { return {"param.set feature +http2", "param.set memory_target ..."}; }
  // Joins the fixed pieces of an expected sequence in the order given, so that the compiler and
  // parameter commands need not be repeated in each test.
  static std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  // Bare names, sorted because a directory iterator promises no order.
  std::vector<std::string> generationDirs() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_join(work_, "bcl"))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The name of the active program, or an empty string when the engine has none, which then fails
  // the comparison in the test.
  std::string active() {
    for (const auto& e : adm_->list()) {
      if (e.Status == "active") return e.Name;
    }
    return "";
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // A label is shown with its target, such as "label_npm->npm_g8", so one comparison covers both
    // which names exist and where the labels point.
    for (const auto& e : adm_->list()) out.push_back(e.LabelTarget.empty() ? e.Name : e.Name + "->" + e.LabelTarget);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The probe program lies directly in the work directory, outside the numbered generations.
  std::string probeLoad() { return fmt::format("bcl.load lorrin_probe {}/lorrin_probe.bcl", work_); }
  // Calls the connect work directly, without the event loop, so it has finished when this returns.
  // The empty stop token can never request a stop.
  void firstConnect() {
    auto st = svc_->loadBCLAndStartChild({});
    ASSERT_TRUE(st) << st.error().message();
  }

  std::string work_;
  config::Manager manager_;
  // Shared with the service: the service sends its commands through it, while the tests read its
  // transcript and change its refusal rules between steps.
  std::shared_ptr<EngineAdmin> adm_;
  // Declared after manager_, from which it is built, so that it is destroyed first.
  std::unique_ptr<Service> svc_;
};

// A work directory with a blank in its name: every path on the admin line is
// one quoted argument, so the engine loads the programs where they are.
TEST_F(CycleTest, PathsWithBlanksStayOneArgument) {
  (void)remove_all(work_);
  // Only the X characters are replaced, so the blank stays and every path below this directory
  // contains it.
  char tmpl[] = "/tmp/service test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  work_ = tmpl;
  ASSERT_TRUE(make_dirs(path_join(work_, "bcl"), 0755));
  useConfig(kOneRegistry);
  // The service made in SetUp was given the old directory, so a new one takes its place. The
  // engine is kept: it has received no command yet.
  svc_ = Service::New(manager_);
  svc_->setForTest(work_, adm_);
  firstConnect();
  bool path_set = false;
  bool loaded = false;
  for (const std::string& c : adm_->transcript) {
    if (starts_with(c, "param.set bcl_path ")) {
      path_set = true;
      // "param.set bcl_path " is 19 characters long, so position 19 is the first character of the
      // value, which must be the opening quote.
      EXPECT_EQ(c.substr(19, 1), "\"") << c;
    }
    // Spelled out because load() would give the path without its quotes.
    if (c == "bcl.load npm_g1 \"" + gen(1) + "/npm/main.bcl\"") loaded = true;
  }
  EXPECT_TRUE(path_set);
  EXPECT_TRUE(loaded) << format_list(adm_->transcript);
  EXPECT_EQ(svc_->getBCLState().generation, 1u);
}

TEST_F(CycleTest, FirstConnectLoadsLabelsSwitchesAndStarts) {
  firstConnect();
  // The order matters here. The npm program is loaded and its new label created before the root is
  // loaded, the root is used only after that, and the probe program is discarded once the switch
  // is done. The worker start comes last, after its parameters.
  std::vector<std::string> want = concat({compilerCommand(),
                                          {
                                              probeLoad(),
                                              "bcl.list",
                                              "bcl.list",
                                              "param.set bcl_path ...",
                                              load("npm", 1),
                                              "bcl.label label_npm npm_g1",
                                              "param.set bcl_path ...",
                                              loadRoot(1),
                                              "bcl.use root_g1",
                                              "bcl.list",
                                              "bcl.discard lorrin_probe",
                                              "status",
                                          },
                                          childParams(),
                                          {"start"}});
  // An exact comparison, so an additional command fails the test just as a missing or misplaced
  // one does.
  EXPECT_EQ(commandsFrom(0), want);
  EXPECT_EQ(svc_->getBCLState().generation, 1u);
  EXPECT_EQ(active(), "root_g1");
  EXPECT_EQ(generationDirs(), std::vector<std::string>{"g1"});
  // The probe's file is removed from disk too, not just its program from the engine.
  EXPECT_FALSE(path_exists(path_join(work_, "lorrin_probe.bcl")));
}

// A loopback port nobody listens on right now.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and bind picks a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Reads back the port that bind picked; it is in network byte order until ntohs converts it.
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The first certificate of a domain can only be fetched once the engine
// serves the challenge path, so the connect handling asks the ACME manager
// for a renewal pass after the worker start.
TEST_F(CycleTest, ConnectAsksForAnACMERenewalPassOnceTheEngineServes) {
  acme::ManagerOptions o;
  // A local copy lets the settings callback capture by value instead of holding on to the fixture.
  std::string work = work_;
  int port = freePort();
  o.settings = [work, port] {
    acme::Settings s;
    s.Domains = {"a.harbell.test"};
    s.Email = "ops@harbell.test";
    s.CAServer = "https://127.0.0.1:9/dir";  // never contacted here
    s.Port = port;
    s.WorkDir = work;
    return s;
  };
  // The manager publishes on the service's own bus, the one subscribed to below.
  o.bus = svc_->EventBus();
  auto m = acme::Manager::New(manager_.GetLogger(), o);
  ASSERT_TRUE(m) << m.error().message();
  svc_->setAcmeManagerForTest(std::move(*m));
  // Subscribed before the handler runs, since an event published earlier would not reach this
  // subscriber.
  auto sub = svc_->EventBus()->Subscribe(std::string(events::kTopicACME));
  ASSERT_TRUE(sub);

  events::Event connected{events::kBrumeladmConnected, std::chrono::system_clock::now(), "brumeladm", {}};
  // The handler is called on the test's thread; no event loop is running in this case.
  auto st = svc_->handleBrumelAdmConnected({}, connected);
  ASSERT_TRUE(st) << st.error().message();
  // Bounded, so a missing renewal request fails after five seconds instead of blocking.
  auto msg = (*sub)->ReceiveFor(std::chrono::seconds(5));
  ASSERT_TRUE(msg);
  ASSERT_NE(msg->event(), nullptr);
  EXPECT_EQ(msg->event()->Type, events::kACMEForceUpdate);
  // The worker start is the last command the engine received; the renewal request goes over the
  // bus and adds nothing to the transcript.
  EXPECT_EQ(adm_->transcript.back(), "start");
  svc_->setAcmeManagerForTest(nullptr);
}

TEST_F(CycleTest, LeftoversOfAnEarlierRunAreNumberedPastAndCleanedUp) {
  std::string old = path_join(work_, "old.bcl");
  ASSERT_TRUE(write_file_atomic(old, "bcl 4.1;\n\nbackend default none;\n"));
  // Leaves generations 3 and 7 in the engine. The next number follows the highest one found, so
  // this connect uses 8, not 1 and not 4. One file serves both programs because only their names
  // matter.
  adm_->prime("bcl.load npm_g3 " + old);
  adm_->prime("bcl.label label_npm npm_g3");
  adm_->prime("bcl.load root_g7 " + old);
  adm_->prime("bcl.use root_g7");
  ASSERT_TRUE(make_dirs(gen(7), 0755));
  ASSERT_TRUE(make_dirs(path_join(work_, "bcl/keep-me"), 0755));

  firstConnect();
  std::vector<std::string> want = concat({compilerCommand(),
                                          {
                                              probeLoad(),
                                              "bcl.list",
                                              "bcl.list",
                                              "param.set bcl_path ...",
                                              load("npm", 8),
                                              // The label existed: it moves only once the new root is loaded.
                                              "param.set bcl_path ...",
                                              loadRoot(8),
                                              "bcl.label label_npm npm_g8",
                                              "bcl.use root_g8",
                                              "bcl.list",
                                              "bcl.discard npm_g3",
                                              "bcl.discard root_g7",
                                              "bcl.discard lorrin_probe",
                                              "status",
                                          },
                                          childParams(),
                                          {"start"}});
  EXPECT_EQ(commandsFrom(0), want);
  // Nothing of generations 3 and 7 is left, and the old label now leads to the new program.
  EXPECT_EQ(names(), (std::vector<std::string>{"label_npm->npm_g8", "npm_g8", "root_g8"}));
  // The g7 directory is removed with its generation, while keep-me, whose name is not "g" and a
  // number, stays.
  EXPECT_EQ(generationDirs(), (std::vector<std::string>{"g8", "keep-me"}));
}

// The highest number in use is first 2^64-2, so the next is 2^64-1 and still fits. Once that one
// is taken too, adding one would give 0, and the call has to fail instead.
TEST_F(CycleTest, TheLargestGenerationNumberIsNotWrappedToZero) {
  std::string old = path_join(work_, "old.bcl");
  ASSERT_TRUE(write_file_atomic(old, "bcl 4.1;\n\nbackend default none;\n"));
  adm_->prime("bcl.load root_g18446744073709551614 " + old);
  auto next = svc_->nextBCLGeneration(0);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, 18446744073709551615u);
  adm_->prime("bcl.load root_g18446744073709551615 " + old);
  next = svc_->nextBCLGeneration(0);
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().message().find("largest generation number"), std::string::npos);
}

TEST_F(CycleTest, ReloadAddingARegistryCreatesItsLabelBeforeTheRoot) {
  firstConnect();
  size_t mark = adm_->transcript.size();
  useConfig(kTwoRegistries);
  ASSERT_TRUE(svc_->reloadBCL({}));
  // Shows both label rules in one reload. label_pypi is new and is created before root_g2 is
  // loaded; label_npm exists, still serves root_g1, and moves only after root_g2 has loaded. The
  // old programs go last, after the switch.
  std::vector<std::string> want = {
      "bcl.list",
      "bcl.list",
      "param.set bcl_path ...",
      load("npm", 2),
      "param.set bcl_path ...",
      load("pypi", 2),
      "bcl.label label_pypi pypi_g2",
      "param.set bcl_path ...",
      loadRoot(2),
      "bcl.label label_npm npm_g2",
      "bcl.use root_g2",
      "bcl.list",
      "bcl.discard npm_g1",
      "bcl.discard root_g1",
  };
  EXPECT_EQ(commandsFrom(mark), want);
  EXPECT_EQ(active(), "root_g2");
  EXPECT_EQ(generationDirs(), std::vector<std::string>{"g2"});

  // Removing it again: its label goes before the program the label held.
  mark = adm_->transcript.size();
  useConfig(kOneRegistry);
  ASSERT_TRUE(svc_->reloadBCL({}));
  auto got = commandsFrom(mark);
  // Only the cleanup at the end is compared; the load sequence before it was checked above.
  std::vector<std::string> tail(got.end() - 4, got.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"bcl.discard npm_g2", "bcl.discard root_g2", "bcl.discard label_pypi",
                                            "bcl.discard pypi_g2"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"label_npm->npm_g3", "npm_g3", "root_g3"}));
}

TEST_F(CycleTest, UnchangedReloadLoadsNothing) {
  firstConnect();
  size_t mark = adm_->transcript.size();
  auto before = svc_->getBCLState();
  ASSERT_TRUE(svc_->reloadBCL({}));
  // The two listings are all that an unchanged configuration costs: nothing is loaded, relabelled
  // or discarded, the number stays 1 and no g2 directory is left behind.
  EXPECT_EQ(commandsFrom(mark), (std::vector<std::string>{"bcl.list", "bcl.list"}));
  auto after = svc_->getBCLState();
  EXPECT_EQ(after.generation, 1u);
  EXPECT_EQ(after.hash, before.hash);
  EXPECT_EQ(generationDirs(), std::vector<std::string>{"g1"});
}

TEST_F(CycleTest, FailedLoadRollsBackToTheDeployedGeneration) {
  firstConnect();
  size_t mark = adm_->transcript.size();
  // npm_g2 is loaded before pypi_g2 is refused, so the rollback has something to undo.
  adm_->rules.refuse_load = {"pypi_g*"};
  useConfig(kTwoRegistries);
  auto st = svc_->reloadBCL({});
  ASSERT_FALSE(st);
  // Only the beginning is compared, because the compiler's own text follows it.
  EXPECT_TRUE(starts_with(st.error().message(),
                          "load BCL generation 2: failed to execute bcl.load command: command failed: "
                          "Message from BCC-compiler:"))
      << st.error().message();
  std::vector<std::string> want = {
      "bcl.list",
      "bcl.list",
      "param.set bcl_path ...",
      load("npm", 2),
      "param.set bcl_path ...",
      load("pypi", 2),
      // Rollback: the deployed programs are still there, the label is
      // pointed back and the deployed root used again.
      "bcl.list",
      "bcl.label label_npm npm_g1",
      "bcl.use root_g1",
      "bcl.list",
      "bcl.discard npm_g2",
  };
  // npm_g2 is discarded but pypi_g2 is not, since it never came into being. label_npm had not
  // moved when the load failed; the rollback points it at npm_g1 all the same.
  EXPECT_EQ(commandsFrom(mark), want);
  EXPECT_EQ(active(), "root_g1");
  EXPECT_EQ(names(), (std::vector<std::string>{"label_npm->npm_g1", "npm_g1", "root_g1"}));
  EXPECT_EQ(svc_->getBCLState().generation, 1u);
  EXPECT_EQ(generationDirs(), std::vector<std::string>{"g1"});
}

TEST_F(CycleTest, FailedRootLoadKeepsTheDeployedRootActive) {
  firstConnect();
  // Fails one step later than the test above: both new programs are loaded and label_pypi exists
  // by the time the root is refused.
  adm_->rules.refuse_load = {"root_g*"};
  useConfig(kTwoRegistries);
  ASSERT_FALSE(svc_->reloadBCL({}));
  EXPECT_EQ(active(), "root_g1");
  // The new label created for pypi is discarded with its program.
  EXPECT_EQ(names(), (std::vector<std::string>{"label_npm->npm_g1", "npm_g1", "root_g1"}));
}

TEST_F(CycleTest, ReloadWhileDisconnectedIsDeferred) {
  firstConnect();
  size_t mark = adm_->transcript.size();
  // Set by hand, without a disconnect event, so the handler finds the channel down.
  svc_->setBrumelAdmConnected(false);
  useConfig(kTwoRegistries);
  events::Event ev{events::kConfigReloaded, {}, "config", {}};
  // Deferring is not an error: the handler reports success, sends no command and leaves generation
  // 1 deployed, yet the run is counted.
  EXPECT_TRUE(svc_->handleConfigReloaded({}, ev));
  EXPECT_EQ(adm_->transcript.size(), mark);
  EXPECT_EQ(svc_->GetCounters().BCLReloadRuns, 1);
  EXPECT_EQ(svc_->getBCLState().generation, 1u);
}

TEST_F(CycleTest, EngineThatRefusesLorrinGetsBCLWithoutIt) {
  // The probe program fails to compile under this rule, which is how the service learns that the
  // module is not usable.
  adm_->rules.refuse_import = {"lorrin"};
  firstConnect();
  EXPECT_FALSE(svc_->getLorrinUsable());
  auto main = read_file(path_join(gen(1), "npm/main.bcl"));
  ASSERT_TRUE(main);
  // The quotes belong to the search text. Without the leading one, "lorrin.bcl" would also be
  // found inside "no_lorrin.bcl" and the next check could not tell them apart.
  EXPECT_NE(main->find("\"no_lorrin.bcl\""), std::string::npos);
  EXPECT_EQ(main->find("\"lorrin.bcl\""), std::string::npos);

  // The same engine accepting it again at a reconnect: a new generation
  // that uses the module.
  adm_->rules.refuse_import.clear();
  // The configuration is the same as before. The changed probe verdict alone alters the generated
  // text, and that is enough for generation 2.
  ASSERT_TRUE(svc_->loadBCLAndStartChild({}));
  EXPECT_TRUE(svc_->getLorrinUsable());
  EXPECT_EQ(svc_->getBCLState().generation, 2u);
  auto main2 = read_file(path_join(gen(2), "npm/main.bcl"));
  ASSERT_TRUE(main2);
  EXPECT_NE(main2->find("\"lorrin.bcl\""), std::string::npos);
  EXPECT_EQ(main2->find("\"no_lorrin.bcl\""), std::string::npos);
}

TEST_F(CycleTest, ConnectFailureEndsTheLoopWithTheFatalError) {
  // Refuses the very first generation, so there is no deployed one to fall back to.
  adm_->rules.refuse_load = {"npm_g*"};
  std::jthread loop;
  Status result;
  loop = std::jthread([&](std::stop_token stop) { result = svc_->handleEvents(stop); });
  waitSubscribed(*svc_->EventBus());
  ASSERT_TRUE(svc_->EventBus()->PublishGeneral(events::kBrumeladmConnected, "brumeladm"));
  // No stop is requested: the loop has to end by itself, or the test waits here. The result is
  // read only after the join, which orders the thread's write before it.
  loop.join();
  ASSERT_FALSE(result);
  // The prefix names control.fatal and not the connect event: the connect failure reaches the end
  // of the loop as a fatal event of its own.
  EXPECT_TRUE(starts_with(result.error().message(),
                          "handle event (control.fatal): failed to execute bcl.load command: command failed: "))
      << result.error().message();
}

TEST(ControlFatal, EventWithoutErrorDataEndsTheLoop) {
  config::Manager manager;
  auto svc = Service::New(manager);
  Status result;
  std::jthread loop([&](std::stop_token stop) { result = svc->handleEvents(stop); });
  waitSubscribed(*svc->EventBus());
  // The payload is a string where an error is expected. The loop must still end, with a message of
  // its own, rather than ignore the event.
  ASSERT_TRUE(svc->EventBus()->PublishGeneral(events::kControlFatal, "test", std::string("not an error")));
  loop.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "handle event (control.fatal): fatal event missing error data");
}

TEST(HashBCLTree, SortedPathsAndContents) {
  char tmpl[] = "/tmp/service-hash-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto empty = hashBCLTree(dir);
  // A directory without files is valid input and has a hash; only a missing directory is an error,
  // as the last check shows.
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  ASSERT_TRUE(make_dirs(dir + "/d", 0755));
  ASSERT_TRUE(make_dirs(dir + "/empty", 0755));
  // Written before "a", yet hashed after it: the order comes from the sorted paths, not from
  // creation. The empty directory and the 0600 mode below leave no trace in the hashed text.
  ASSERT_TRUE(write_file_atomic(dir + "/d/b", "y"));
  ASSERT_TRUE(write_file_atomic(dir + "/a", "x", 0600));
  auto h = hashBCLTree(dir);
  ASSERT_TRUE(h);
  // sha256("a\0x\0d/b\0y\0")
  EXPECT_EQ(*h, "f9ead83646b81408bfcfc613548072e677a2bcdde03f181715d57974fd418f65");
  ASSERT_TRUE(write_file_atomic(dir + "/d/b", "z"));
  // Same paths and sizes with one byte of content changed must give another hash.
  EXPECT_NE(*hashBCLTree(dir), *h);
  EXPECT_FALSE(hashBCLTree(dir + "/missing"));
  (void)remove_all(dir);
}

TEST(VerdictFromProbeReply, Cases) {
  // Handed in by the caller and returned as it is when the reply settles nothing, so a timeout is
  // not mistaken for a refusal.
  Error inconclusive("inconclusive");
  struct Case {
    std::string reply;
    std::optional<bool> usable;  // none: inconclusive
  } cases[] = {
      {"Already a BCL named lorrin_probe", true},
      {"Message from BCC-compiler:\nCould not load module lorrin", false},
      {"command timed out", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = verdictFromProbeReply(c.reply, inconclusive);
    if (c.usable) {
      ASSERT_TRUE(v) << c.reply;
      EXPECT_EQ(*v, *c.usable) << c.reply;
    } else {
      ASSERT_FALSE(v) << c.reply;
      EXPECT_EQ(v.error().message(), "inconclusive");
    }
  }
}

TEST(MaxBCLGeneration, SuffixesOfProgramsAndLabels) {
  // root_g7 gives 7 and the label x_g9 gives 9, which wins. The 24-digit suffix does not fit 64
  // bits and is passed over, as are "boot" and "npm_g", which have no number.
  std::vector<brumeladm::BCLEntry> entries = {
      {"boot", "available", "auto/warm", 0, "", 0},
      {"root_g7", "active", "auto/warm", 0, "", 0},
      {"x_g9", "available", "label/warm", 0, "npm_g3", 0},
      {"huge_g123456789012345678901234", "available", "auto/warm", 0, "", 0},
      {"npm_g", "available", "auto/warm", 0, "", 0},
  };
  EXPECT_EQ(maxBCLGeneration(entries), 9u);
  // No entries give 0, so numbering starts at 1.
  EXPECT_EQ(maxBCLGeneration({}), 0u);
}

}  // namespace
}  // namespace harbell::service

// Engine parameters against the substitute engine's own parameter handling
// (names, value checks, flag lists), driven in-process so that every command
// harbell sends is recorded in order.
#include "src/service/params.h"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "engine/rovarir/engine.h"
#include "src/service/engine_admin_for_tests.h"
#include "src/config/config.h"
#include "src/config/manager.h"
#include "src/config/validation/validate.h"

namespace harbell::service {
namespace {

// The parameter commands of the admin channel over a substitute engine.
class EngineAdmin : public testing::EngineAdmin {
 public:
  // The engine's value of a parameter.
  std::string value(const std::string& name) {
    // Goes to the engine without an entry in the transcript, so a test can read values between
    // commands and still compare the exact list sent.
    auto r = direct({"param.show", "-j", name});
    return nlohmann::json::parse(r.body).back()["value"].get<std::string>();
  }
};

// A configuration as the files give it, checked by the configuration's own
// validation.
config::Config configOf(const std::string& params) {
  // The fragment is pasted below "brumel: params:", so its lines need four blanks of indentation.
  // Starting from the defaults means that feature and memory_target are among the given parameters
  // even when a test does not mention them.
  config::Config cfg = config::newDefaultConfig();
  std::string yaml = "brumel:\n  params:\n" + params;
  auto st = config::decodeConfigYAML(yaml, cfg);
  EXPECT_TRUE(st) << st.error().message();
  auto valid = config::Validate(cfg.Brumel.Params);
  EXPECT_TRUE(valid) << valid.error().message();
  return cfg;
}

// Wires EngineParams to the substitute engine, a log that tests can search, and a memory limit
// under the test's control. The member order matters: params takes the address of adm and a copy
// of logs, so both must be constructed before it.
class ParamsTest : public ::testing::Test {
 protected:
  EngineAdmin adm;
  std::shared_ptr<log::CaptureHandler> logs = std::make_shared<log::CaptureHandler>();
  int64_t limit = 0;
  // The lambda reads limit at each call, so a test may change it after construction; the initial 0
  // leaves percentages unresolved.
  EngineParams params{&adm, log::Logger(logs), [this] { return limit; }};

  bool logged(const std::string& msg) {
    for (const auto& e : logs->entries()) {
      if (e.message == msg) return true;
    }
    return false;
  }
};

// Checks the exact command list of a worker start: the file order is mixed on purpose, and the
// pool bounds must still come first with the rest in key order. It also covers the value forms,
// such as 60.0 sent as 60 and a tiny decay sent without an exponent.
TEST_F(ParamsTest, WorkerStartSendsGivenParametersPoolBoundsFirstThenKeyOrder) {
  config::Config cfg = configOf(
      "    thread_pool_min: 10\n"
      "    debug: +req\n"
      "    thread_pool_max: 100\n"
      "    reuseport: true\n"
      "    accept_filter: true\n"
      "    acceptor_sleep_decay: 0.0000001\n"
      "    default_ttl: 2.5\n"
      "    shutdown_delay: 60.0\n"
      "    listen_depth: 4096\n"
      "    pool_req: 10, 100, 10\n");
  ASSERT_TRUE(params.setBrumelParams(cfg.Brumel.Params));
  // feature and memory_target come from the defaults, which count as given;
  // reuseport travels only on the command line; the value with blanks stays
  // one argument.
  EXPECT_EQ(adm.transcript, (std::vector<std::string>{
                                "param.set thread_pool_max 100",
                                "param.set thread_pool_min 10",
                                "param.set accept_filter on",
                                "param.set acceptor_sleep_decay 0.0000001",
                                "param.set debug +req",
                                "param.set default_ttl 2.5",
                                "param.set feature +http2",
                                "param.set listen_depth 4096",
                                "param.set memory_target 80%",
                                "param.set pool_req \"10, 100, 10\"",
                                "param.set shutdown_delay 60",
                            }));
  // The quotes belong to the command line only; the engine stores the bare text.
  EXPECT_EQ(adm.value("pool_req"), "10, 100, 10");
  EXPECT_EQ(adm.value("debug"), "+req");
  // With limit 0 the target stays "80%", so no adjustment may be logged.
  EXPECT_FALSE(logged("adjusted memory_target based on cgroup limit"));
}

TEST_F(ParamsTest, PercentageMemoryTargetFollowsTheLimit) {
  config::Config cfg = configOf("    memory_target: 50%\n");
  // 2 GiB is 2147483648 bytes; half of it is 1073741824 bytes, or 1048576 KiB, the figure expected
  // below.
  limit = int64_t{2} << 30;
  ASSERT_TRUE(params.setBrumelParams(cfg.Brumel.Params));
  // No other parameter is configured, so memory_target, after feature in key order, is the last
  // command.
  EXPECT_EQ(adm.transcript.back(), "param.set memory_target 1048576k");
  EXPECT_TRUE(logged("adjusted memory_target based on cgroup limit"));
}

TEST_F(ParamsTest, WorkerStartStopsAtTheFirstRefusal) {
  config::Config cfg = configOf("    experimental: +Bad\n    thread_pool_max: 100\n");
  auto st = params.setBrumelParams(cfg.Brumel.Params);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to set parameter experimental: command failed: Invalid flag list: \"+Bad\"");
  // feature and memory_target sort after experimental, so their absence shows that sending stopped
  // at the refusal.
  EXPECT_EQ(adm.transcript, (std::vector<std::string>{"param.set thread_pool_max 100", "param.set experimental +Bad"}));
}

// The same manager and configuration are used twice, so only the childRunning flag can account for
// the difference.
TEST_F(ParamsTest, PrepareChildParamsSkipsARunningWorker) {
  config::Manager manager;
  config::Config cfg = configOf("    thread_pool_max: 100\n");
  manager.commit(cfg, "x");
  ASSERT_TRUE(params.prepareChildParams(manager, true));
  EXPECT_TRUE(adm.transcript.empty());
  ASSERT_TRUE(params.prepareChildParams(manager, false));
  EXPECT_EQ(adm.transcript.front(), "param.set thread_pool_max 100");
}

// One reload: the running and the next fragment, as configOf takes them, and the commands expected
// in order. The name becomes part of the test's name, so it may hold only letters, digits and
// underscores.
struct LiveCase {
  const char* name;
  const char* running;
  const char* next;
  std::vector<std::string> sent;
};

class LiveChangeTest : public ParamsTest, public ::testing::WithParamInterface<LiveCase> {};

TEST_P(LiveChangeTest, SendsTheDifference) {
  const auto& c = GetParam();
  // Connected and configured are both true, so the difference is really sent instead of being
  // refused or put off.
  auto undo = params.applyBrumelParams(configOf(c.running).Brumel.Params, configOf(c.next).Brumel.Params, true, true);
  ASSERT_TRUE(undo) << undo.error().message();
  EXPECT_EQ(adm.transcript, c.sent);
  adm.transcript.clear();
  (*undo)();
  // An unchanged section must also give an undo that sends nothing. For the other cases this only
  // runs the undo; its commands are checked in the failure tests below.
  if (c.sent.empty()) {
    EXPECT_TRUE(adm.transcript.empty());
  }
}

// The first two cases are the two sides of the pool-bound rule: a new maximum of 50 is below the
// running minimum of 100 and forces the swap, while 5000 is not. The last one writes the same
// number as 10 and 10.0, which gives equal texts and no command.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiveChangeTest,
    ::testing::Values(
        LiveCase{"lowering_both_bounds_lowers_the_minimum_first",
                 "    thread_pool_max: 500\n    thread_pool_min: 100\n",
                 "    thread_pool_max: 50\n    thread_pool_min: 10\n",
                 {"param.set thread_pool_min 10", "param.set thread_pool_max 50"}},
        LiveCase{"raising_both_bounds_raises_the_maximum_first",
                 "    thread_pool_max: 500\n    thread_pool_min: 100\n",
                 "    thread_pool_max: 5000\n    thread_pool_min: 1000\n",
                 {"param.set thread_pool_max 5000", "param.set thread_pool_min 1000"}},
        LiveCase{"a_flag_list_is_reset_before_it_is_set",
                 "    debug: +req\n", "    debug: +lurker\n",
                 {"param.reset debug", "param.set debug +lurker"}},
        LiveCase{"a_removed_parameter_is_reset",
                 "    default_ttl: 10\n    gzip_level: 3\n", "    gzip_level: 3\n",
                 {"param.reset default_ttl"}},
        LiveCase{"an_unchanged_section_sends_nothing",
                 "    default_ttl: 10\n", "    default_ttl: 10.0\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same difference, 10 to 20, is tried twice with the channel down. Before a worker start it is
// accepted without a command; afterwards it is refused, and still nothing is sent.
TEST_F(ParamsTest, ChannelDownRefusesOnlyOnceParametersWereSet) {
  auto running = configOf("    default_ttl: 10\n").Brumel.Params;
  auto next = configOf("    default_ttl: 20\n").Brumel.Params;
  EXPECT_TRUE(params.applyBrumelParams(running, next, false, false));
  auto refused = params.applyBrumelParams(running, next, false, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "brumel parameters cannot change while the admin connection to brumeld is down");
  EXPECT_TRUE(adm.transcript.empty());
}

TEST_F(ParamsTest, AFailedLiveCommandPutsBackWhatWasSent) {
  config::Config start = configOf("    default_ttl: 10\n");
  // Brings the engine to the running configuration first, so that the undo has a real value to go
  // back to; clearing the transcript then leaves only the live commands.
  ASSERT_TRUE(params.setBrumelParams(start.Brumel.Params));
  adm.transcript.clear();
  // accept_filter is new, default_ttl changes, experimental is refused by
  // the engine after its reset.
  auto next = configOf("    default_ttl: 20\n    accept_filter: true\n    experimental: +Bad\n");
  auto st = params.applyBrumelParams(start.Brumel.Params, next.Brumel.Params, true, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "brumel parameter experimental: command failed: Invalid flag list: \"+Bad\"");
  // The refused parameter is undone as well, since its reset had already gone through. Neither it
  // nor accept_filter was set before, so both are reset, while default_ttl gets its old value 10
  // back.
  EXPECT_EQ(adm.transcript, (std::vector<std::string>{
                                "param.set accept_filter on",
                                "param.set default_ttl 20",
                                "param.reset experimental",
                                "param.set experimental +Bad",
                                // the undo, last first
                                "param.reset experimental",
                                "param.set default_ttl 10",
                                "param.reset accept_filter",
                            }));
  // Reads the engine itself, because a correct list of commands alone would not show that they
  // took effect.
  EXPECT_EQ(adm.value("default_ttl"), "10");
  EXPECT_EQ(adm.value("accept_filter"), "off");
}

// Here the parameters are all accepted and a later step fails, so the undo returned by
// applyBrumelParams is run by the hook and not by the parameter code.
TEST_F(ParamsTest, ApplyHookUndoesTheParametersWhenTheFirewallRefuses) {
  config::Config running = configOf("    default_ttl: 10\n");
  ASSERT_TRUE(params.setBrumelParams(running.Brumel.Params));
  adm.transcript.clear();
  config::Config next = configOf("    default_ttl: 20\n    gzip_level: 5\n");
  ReloadContext rc;
  rc.admConnected = rc.paramsConfigured = true;
  rc.reconfigureFirewall = [](std::stop_token, const config::Config&) -> harbell::Status {
    return fail("firewall refused the configuration");
  };
  auto st = applyReloadWith(params, {}, running, next, rc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "firewall refused the configuration");
  // Two commands out, two back in reverse: gzip_level was not set before and is reset, default_ttl
  // returns to 10.
  EXPECT_EQ(adm.transcript, (std::vector<std::string>{"param.set default_ttl 20", "param.set gzip_level 5",
                                                      "param.reset gzip_level", "param.set default_ttl 10"}));
  EXPECT_EQ(adm.value("default_ttl"), "10");

  // Without a refusal the change stays.
  adm.transcript.clear();
  // An empty function stands for a service without an embedded firewall; the hook then skips that
  // step.
  rc.reconfigureFirewall = nullptr;
  ASSERT_TRUE(applyReloadWith(params, {}, running, next, rc));
  EXPECT_EQ(adm.value("gzip_level"), "5");
}

// The configuration asks for both parts, and the flags say which were built at launch, so each
// call shows one combination. Only parts that are wanted and not built may appear in the message.
TEST(RefuseUnstarted, NamesWhatNeedsARestart) {
  config::Config cfg = config::newDefaultConfig();
  ASSERT_TRUE(config::decodeConfigYAML(R"(
acme:
  domains: [a.example]
virtual_registry:
  registries:
    - name: npm
      enable_firewall: true
      remotes:
        - url: https://registry.npmjs.org
)",
                                       cfg));
  auto both = refuseUnstarted(cfg, false, false);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "turning on the embedded firewall and acme.domains needs a restart");
  EXPECT_EQ(refuseUnstarted(cfg, true, false).error().message(), "turning on acme.domains needs a restart");
  EXPECT_TRUE(refuseUnstarted(cfg, true, true));
  // With a remote address the registry's enable_firewall no longer needs an embedded one, so the
  // reload passes although none was built.
  cfg.Firewall.Remote.RemoteAddress = "127.0.0.1:6091";
  EXPECT_TRUE(refuseUnstarted(cfg, false, true));
}

TEST_F(ParamsTest, CompilerCommandIsExtendedOnlyFromTheGccDefault) {
  // The default is read from the engine, so the test does not depend on its exact text.
  std::string def = adm.value("cc_command");
  params.setCCCommand();
  // One command reads the value and one sets it; the direct read above is not recorded.
  ASSERT_EQ(adm.transcript.size(), 2u);
  EXPECT_EQ(adm.transcript[0], "param.show -j cc_command");
  EXPECT_EQ(adm.value("cc_command"), def + " -Wno-misleading-indentation -fno-var-tracking");
  // Now the value differs from the default: left alone, without a record.
  adm.transcript.clear();
  params.setCCCommand();
  // Just the read is sent, so a second connect does not append the flags again.
  EXPECT_EQ(adm.transcript, (std::vector<std::string>{"param.show -j cc_command"}));
}

TEST(ParamValueString, Forms) {
  EXPECT_EQ(paramValueString(true), "on");
  EXPECT_EQ(paramValueString(false), "off");
  EXPECT_EQ(paramValueString(2.5), "2.5");
  EXPECT_EQ(paramValueString(60.0), "60");
  // The shortest general form would be 1e-07; the sent text must have no exponent.
  EXPECT_EQ(paramValueString(1e-7), "0.0000001");
  EXPECT_EQ(paramValueString(0.1), "0.1");
  EXPECT_EQ(paramValueString(int64_t{4096}), "4096");
  EXPECT_EQ(adminArgument("+http2"), "+http2");
  // An empty value still has to arrive as an argument, hence the bare pair of quotes.
  EXPECT_EQ(adminArgument(""), "\"\"");
  EXPECT_EQ(adminArgument("a \"b\"\\"), "\"a \\\"b\\\"\\\\\"");
}

}  // namespace
}  // namespace harbell::service

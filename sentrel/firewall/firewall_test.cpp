/*
 * Exercises the firewall engine end to end against a temporary directory and loopback servers:
 * building, starting, log reopening, closing and live reconfiguration. A fixture supplies a
 * baseline configuration and reads the engine's log file back, so many checks are made on log
 * records. The reconfiguration tests start an engine, edit a copy of its configuration, apply it
 * and compare the webhook count, the served policy and the handler reload count with what was
 * expected. A friend struct replaces the engine's policy build with a failing or slow one. The
 * last test checks the change-list helpers on their own, without an engine.
 */
#include "sentrel/firewall/firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sentrel/firewall/proxy/firewall_proxy.h"
#include "sentrel/firewall/reconfigure.h"
#include "sentrel/firewall/handler/transformer_test_util.h"
#include "sentrel/firewall/core/ruleset_store.h"
#include "base/http/server.h"
#include "base/http_client.h"

namespace harbell::sentrel::firewall {

// Reaches the engine's test seam.
struct firewallTestAccess {
  // Makes each later policy build of this engine fail with why. The text is captured by value
  // because the replacement outlives this call.
  static void failPolicyBuilds(Firewall& fw, std::string why) {
    fw.rebuildPolicy_ = [why](const model::Policy&, const RulesetStore*) -> Result<builtDefault> { return fail(why); };
  }
  // The proxy's own build, begun after extra has passed; took is how long
  // both took.
  static void slowPolicyBuilds(Firewall& fw, std::chrono::milliseconds extra, std::chrono::steady_clock::duration* took) {
    // The replacement is stored inside fw, so the reference to fw cannot outlast the engine. The
    // caller must keep took alive for as long as builds can run, and read it only after the call
    // that builds has returned.
    fw.rebuildPolicy_ = [&fw, extra, took](const model::Policy& def, const RulesetStore* store) {
      auto start = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(extra);
      // Delegates to the proxy's real build, so the engine ends up serving a genuine policy and
      // only the timing is altered.
      auto built = fw.proxy().buildDefault(def, store);
      *took = std::chrono::steady_clock::now() - start;
      return built;
    };
  }
};

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Creates a fresh directory and returns its path. mkdtemp rewrites the six X characters in place,
// so it needs the string's own writable buffer, and tmpl then holds the final name.
std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "hbfw.XXXXXX").string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

// Creates missing parent directories first, so tests can name nested paths freely. The stream is a
// temporary, destroyed at the end of its statement, so the text has been flushed to the file
// before the engine reads it.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that does not exist reads as an empty string, which lets a test state that no log was
// written without checking for the file first.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives a ruleset with a single deny rule; for example ruleset("a", "left-pad") denies
// pkg:npm/left-pad. The spaces in the literal are YAML nesting and must stay aligned.
std::string ruleset(const std::string& id, const std::string& package) {
  return "id: " + id + "\ndate: 2024-01-01\nrules:\n  - id: r0\n    action: deny\n    match:\n      - purl: pkg:npm/" +
         package + "\n";
}

// A handler that counts how often it was told the rulesets changed.
class awareTransformer : public fakes::nullTransformer, public ReloadAware {
 public:
  // Mutable because OnRulesetReload is const, and atomic so that the count may be raised on one
  // thread and read on another.
  mutable std::atomic<int> reloads{0};
  void OnRulesetReload() const override { ++reloads; }
};

// Counts the reload webhooks it receives.
struct webhookTarget {
  // Declared before the server, whose handler uses it: the counter is built first and destroyed
  // last.
  std::atomic<int> hits{0};
  http::Server server{[this](http::Request&, http::ResponseWriter& w) {
    ++hits;
    w.write_header(204);
  }};
  // Port 0 lets the system pick a free port, so tests do not collide. url() reads that port back
  // and is meaningful only once listen has succeeded.
  webhookTarget() { EXPECT_TRUE(server.listen("127.0.0.1:0")); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/purgez"; }
};

// A temporary work area with a log file, an audit file and one ruleset.
struct fixture {
  // Must stay the first member: the log and audit paths are initialised from it in declaration
  // order.
  std::string dir = tempDir();
  std::string log = dir + "/process.log";
  std::string audit = dir + "/audit.log";
  std::shared_ptr<awareTransformer> npm = std::make_shared<awareTransformer>();

  fixture() { writeFile(dir + "/rules/a.yaml", ruleset("a", "left-pad")); }
  // Deletes the whole work area, so an engine built on it should be declared after the fixture and
  // thereby be destroyed before it.
  ~fixture() { std::filesystem::remove_all(dir); }

  // The baseline that tests copy and alter. It uses loopback and port 0 throughout and keeps all
  // output inside the fixture's directory.
  FirewallConfig config() const {
    FirewallConfig c = DefaultConfig();
    c.Deployment = "integrated";
    c.Address = "127.0.0.1";
    c.Port = 0;
    c.APIAddress = "127.0.0.1:0";
    c.WorkDir = dir + "/work";
    c.LogOutput = log;
    c.AuditLogOutput = audit;
    c.NPM.Signatures.Enabled = false;
    // This one local path is entry 0, so the first entry a test appends is reported as
    // rulesets[1].
    c.Rulesets = {FirewallRulesetConfig{dir + "/rules", std::nullopt, std::nullopt}};
    return c;
  }
  std::shared_ptr<Firewall> build(FirewallConfig c, std::vector<Option> opts = {},
                                  fwotel::Config otel = fwotel::DefaultConfig()) const {
    // The fixture keeps its own handle to the npm handler, so a test can read the reload count of
    // the very object the engine calls.
    return New(std::move(c), otel, {{"npm", npm}}, "1.2.3", std::move(opts));
  }
  std::string logText() const { return readFile(log); }
  // The log lines that carry msg="<msg>".
  std::vector<std::string> lines(const std::string& msg) const {
    std::vector<std::string> out;
    std::istringstream in(logText());
    for (std::string l; std::getline(in, l);) {
      // Accepts a quoted message and a bare single-word one. The closing quote, or the space after
      // the bare word, makes the match exact, so a longer message that merely begins the same way
      // is not counted.
      if (l.find("msg=\"" + msg + "\"") != std::string::npos || l.find("msg=" + msg + " ") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }
};

// With local paths alone, New itself loads the rulesets, so the engine is ready before Start.
// Start then adds the work directory.
TEST(Firewall, LocalRulesetsServeAsSoonAsBuilt) {
  fixture f;
  auto fw = f.build(f.config());
  ASSERT_NE(fw, nullptr) << f.logText();
  EXPECT_TRUE(fw->Ready());
  ASSERT_NE(fw->rulesets(), nullptr);
  EXPECT_EQ(fw->rulesets()->rulesets().size(), 1u);
  ASSERT_TRUE(fw->Start({}));
  EXPECT_TRUE(std::filesystem::is_directory(f.dir + "/work"));
  // The mask keeps the nine permission bits and drops set-id and sticky bits. The directory must
  // be open to its owner alone (0700).
  EXPECT_EQ(std::filesystem::status(f.dir + "/work").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // Embedded: no report, no telemetry of its own, nothing for the service
  // manager, and no storage budget.
  EXPECT_FALSE(fw->OwnsProcess());
  EXPECT_EQ(fw->MetricsAddr(), "");
  EXPECT_EQ(fw->StorageInterval(), Duration::zero());
  EXPECT_EQ(fw->Deployment(), "integrated");
  EXPECT_EQ(fw->ListenAddr(), "127.0.0.1:0");
  EXPECT_EQ(fw->AdminAddr(), "127.0.0.1:0");
  EXPECT_TRUE(static_cast<bool>(fw->AdminHandler()));
  fw->Close();
  EXPECT_THAT(f.logText(), Not(HasSubstr("starting Sentrel")));

  // A declared budget brings the storage measurement in.
  FirewallConfig budget = f.config();
  budget.Storage.Path = f.dir + "/cache";
  budget.Storage.Size = "1K";
  std::filesystem::create_directories(budget.Storage.Path);
  auto measured = f.build(budget);
  ASSERT_NE(measured, nullptr) << f.logText();
  EXPECT_EQ(measured->StorageInterval(), std::chrono::seconds(10));
  // 2048 bytes are over a declared size of 1K, so a single measurement is enough to trigger the
  // record.
  writeFile(budget.Storage.Path + "/blob", std::string(2048, 'x'));
  measured->RecordStorageUsage();
  EXPECT_THAT(f.logText(), HasSubstr("msg=\"storage usage has exceeded the declared size\""));
  EXPECT_THAT(f.logText(), Not(HasSubstr("effective configuration")));
}

// A configuration with a remote source is not ready when built: only Start performs the first sync
// and load, after which the local and the downloaded rulesets serve together.
TEST(Firewall, RemoteSourceServesOnlyAfterStart) {
  fixture f;
  // The archive a remote source downloads, served on loopback.
  std::string src = f.dir + "/archive";
  writeFile(src + "/feed.yaml", ruleset("feed", "evil"));
  std::string tarball = f.dir + "/rules.tar.gz";
  ASSERT_EQ(std::system(("tar -czf " + tarball + " -C " + src + " feed.yaml").c_str()), 0)
      << "the tar program is needed";
  // The origin's handler captures this string by reference, so it is declared before the server
  // and outlives it.
  std::string body = readFile(tarball);
  http::Server origin([&](http::Request&, http::ResponseWriter& w) {
    w.headers().set("Content-Type", "application/gzip");
    w.write_header(200);
    (void)w.write(body);
  });
  ASSERT_TRUE(origin.listen("127.0.0.1:0"));

  FirewallConfig c = f.config();
  FirewallRulesetConfig remote;
  remote.HTTP = httpsource::Config{};
  remote.HTTP->Name = "feed";
  remote.HTTP->URL = "http://127.0.0.1:" + std::to_string(origin.port()) + "/rules.tar.gz";
  // The feed lies at the root of the archive, hence the current directory as sub-path.
  remote.HTTP->SubPath = ".";
  c.Rulesets.push_back(remote);
  auto fw = f.build(c);
  ASSERT_NE(fw, nullptr) << f.logText();
  EXPECT_FALSE(fw->Ready());
  ASSERT_TRUE(fw->Start({})) << f.logText();
  EXPECT_TRUE(fw->Ready());
  // Two rulesets: the fixture's local "a" and the downloaded "feed".
  EXPECT_EQ(fw->rulesets()->rulesets().size(), 2u);
  auto next = fw->NextSync();
  EXPECT_TRUE(next.second);
  EXPECT_GT(next.first, Duration::zero());
}

// Embedded, the engine writes its process log through the program's own
// (one destination, one format), and its errors name the keys as the
// program's configuration spells them.
TEST(Firewall, EmbeddedLogsThroughTheProgramAndNamesItsKeys) {
  fixture f;
  auto capture = std::make_shared<log::CaptureHandler>(log::Level::kDebug);
  FirewallConfig c = f.config();
  // An engine with its own log output would bypass the program's logger, so the output is cleared
  // to send the records to the capture handler.
  c.LogOutput.clear();
  // A regular file stands where the work directory's parent should be. Creating the directory
  // therefore fails in Start, while New, which does not touch it, still succeeds.
  writeFile(f.dir + "/file", "");
  c.WorkDir = f.dir + "/file/work";
  auto fw = f.build(c, {WithProcessLog(log::Logger(capture)), WithConfigKeyPrefix("firewall.")});
  ASSERT_NE(fw, nullptr);
  EXPECT_TRUE(capture->has("loaded rulesets"));
  // Nothing reached the fixture's log path, so the records went to the program's logger alone.
  EXPECT_EQ(f.logText(), "");
  std::stop_source stop;
  auto st = fw->Start(stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("firewall.work_dir: creating work dir \"" + c.WorkDir + "\""), std::string::npos)
      << st.error().message();
  fw->Close();
}

// Each case spoils one thing in the baseline and expects New to return null after logging exactly
// one matching error. Since the error is read from the log file, the log has to be open before the
// rest of the configuration is judged.
TEST(Firewall, ConstructionRefusals) {
  struct Case {
    std::string name;
    std::function<void(FirewallConfig&)> change;
    std::vector<Option> opts;
    std::string logged;  // the error record's message
    std::string err;     // part of its err attribute
  };
  fixture f;
  const std::vector<Case> cases = {
      {"invalid section", [](FirewallConfig& c) { c.DefaultAction = "explode"; }, {}, "invalid configuration",
       "explode"},
      {"storage size", [](FirewallConfig& c) { c.Storage.Size = "lots"; c.Storage.Path = "/tmp"; }, {},
       "invalid configuration", "storage.size"},
      {"broken local ruleset",
       [&](FirewallConfig& c) {
         writeFile(f.dir + "/broken/b.yaml", "id: b\nrules:\n  - id: r\n    action: explode\n");
         c.Rulesets = {FirewallRulesetConfig{f.dir + "/broken", std::nullopt, std::nullopt}};
       },
       {}, "could not load the rulesets", "b.yaml"},
      {"audit file cannot be opened", [&](FirewallConfig& c) { c.AuditLogOutput = f.dir + "/missing/dir/audit.log"; },
       {}, "could not open the audit log file", "audit_log_output: "},
      {"audit file of an embedded section",
       [&](FirewallConfig& c) { c.AuditLogOutput = f.dir + "/missing/dir/audit.log"; },
       {WithConfigKeyPrefix("firewall.")}, "could not open the audit log file", "firewall.audit_log_output: "},
      {"nil transport",
       [](FirewallConfig&) {},
       {WithUpstreamTransport({[](std::shared_ptr<http::RoundTripper> t) { return t; },
                               [](std::shared_ptr<HttpClient>) { return std::shared_ptr<HttpClient>(); }})},
       "WithUpstreamTransport returned a nil transport", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Starts each case with an empty log, so the count of one below covers that case alone.
    std::filesystem::remove(f.log);
    FirewallConfig c = f.config();
    tc.change(c);
    EXPECT_EQ(f.build(c, tc.opts), nullptr);
    auto found = f.lines(tc.logged);
    ASSERT_EQ(found.size(), 1u) << f.logText();
    EXPECT_THAT(found[0], HasSubstr("level=ERROR"));
    EXPECT_THAT(found[0], HasSubstr(tc.err));
  }
}

// The bad level prevents the logger itself from being made, so the reason can only go to standard
// error. Capturing has to begin before the build.
TEST(Firewall, UnknownLogLevelIsPrintedOnStandardError) {
  fixture f;
  FirewallConfig c = f.config();
  c.LogLevel = "trace";
  ::testing::internal::CaptureStderr();
  auto fw = f.build(c);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fw, nullptr);
  EXPECT_THAT(err, HasSubstr("error: creating the logger: "));
  EXPECT_THAT(err, HasSubstr("trace"));
}

// The standalone deployment alone makes the engine own its process; WithOwnProcess is not needed.
// It then writes the start-up report and has a metrics address of its own.
TEST(Firewall, OwnProcessReportsAndServesPrometheus) {
  fixture f;
  FirewallConfig c = f.config();
  c.Deployment = "standalone";
  RegistryConfig reg;
  reg.Name = "npmjs";
  reg.RemoteURL = "https://registry.npmjs.org";
  RouteConfig route;
  route.Host = "npm.example";
  reg.Routes = {route};
  c.Registries = {reg};
  c.MetricsAddress = ":9999";
  fwotel::Config otel = fwotel::DefaultConfig();
  otel.Metrics.Exporter = "prometheus";
  auto fw = f.build(c, {WithConfigFiles({"/etc/sentrel.yaml"})}, otel);
  ASSERT_NE(fw, nullptr) << f.logText();
  EXPECT_TRUE(fw->OwnsProcess());
  // The address comes from the telemetry settings. The deprecated metrics_address of :9999 has no
  // influence and only produces the warning checked below.
  EXPECT_EQ(fw->MetricsAddr(), "localhost:9464");
  auto start = f.lines("starting Sentrel");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_THAT(start[0], HasSubstr("version=1.2.3"));
  EXPECT_THAT(start[0], HasSubstr("config_files=[/etc/sentrel.yaml]"));
  EXPECT_THAT(start[0], HasSubstr("deployment=standalone mode=normal"));
  EXPECT_FALSE(f.lines("effective configuration").empty());
  EXPECT_EQ(f.lines("metrics_address is deprecated and ignored, configure metrics under otel.metrics instead").size(),
            1u);
  fw->Close();
}

TEST(Firewall, ReopenLogsAfterRotation) {
  fixture f;
  auto fw = f.build(f.config());
  ASSERT_NE(fw, nullptr) << f.logText();
  // Renaming does not affect open descriptors: the engine would go on writing to the moved files
  // until it reopens its paths.
  std::filesystem::rename(f.log, f.log + ".1");
  std::filesystem::rename(f.audit, f.audit + ".1");
  fw->ReopenLogs();
  EXPECT_TRUE(std::filesystem::exists(f.audit));
  // The lines are read from the original path, so finding the record there shows that the process
  // log itself was reopened, not just the audit file.
  auto lines = f.lines("reopened logs on SIGHUP");
  ASSERT_EQ(lines.size(), 1u) << f.logText();
  EXPECT_THAT(lines[0], HasSubstr("logs=\"[audit process]\""));

  // On standard streams there is nothing to reopen.
  fixture g;
  FirewallConfig c = g.config();
  c.LogOutput = "stderr";
  c.AuditLogOutput = "stdout";
  c.LogLevel = "debug";
  auto quiet = g.build(c);
  ASSERT_NE(quiet, nullptr);
  ::testing::internal::CaptureStderr();
  // Capturing starts after the build, so only what ReopenLogs writes is examined.
  quiet->ReopenLogs();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("no log file to reopen on SIGHUP"));
  EXPECT_THAT(err, Not(HasSubstr("reopened logs")));
}

// ---- Live reconfiguration ----

struct reconfigured {
  // Members are destroyed in reverse order: the engine goes first, then the webhook server it
  // calls, then the directory it writes in.
  fixture f;
  webhookTarget hook;
  std::shared_ptr<Firewall> fw;
  FirewallConfig base;

  explicit reconfigured(std::function<void(FirewallConfig&)> setup = nullptr) {
    base = f.config();
    base.Webhook.URL = hook.url();
    base.Webhook.Method = "PURGE";
    // Runs before the build, so base stays identical to the running configuration. Tests edit
    // copies of it, and the difference the engine sees is exactly their edit.
    if (setup) setup(base);
    fw = f.build(base);
    EXPECT_NE(fw, nullptr) << f.logText();
    EXPECT_TRUE(fw->Start({}));
  }
};

TEST(Reconfigure, AppliesLiveFieldsWithTheirEffects) {
  struct Case {
    std::string name;
    std::function<void(FirewallConfig&, fixture&)> change;
    bool webhook;
    bool policyRebuilt;
    int handlerReloads;
    std::vector<std::string> fields;
  };
  // The three expectations vary independently. For example, preserve_manifest sends the webhook
  // and reloads the handler but keeps the policy, while preserve_order reloads the handler without
  // a webhook, because what clients are served is unchanged.
  const std::vector<Case> cases = {
      {"identical", [](FirewallConfig&, fixture&) {}, false, false, 0, {}},
      {"severity_allow_threshold", [](FirewallConfig& c, fixture&) { c.SeverityAllowThreshold = 2; }, true, true, 0,
       {"severity_allow_threshold"}},
      {"default_action", [](FirewallConfig& c, fixture&) { c.DefaultAction = "deny"; }, true, true, 0,
       {"default_action"}},
      {"preserve_order", [](FirewallConfig& c, fixture&) { c.PreserveOrder = true; }, false, false, 1,
       {"preserve_order"}},
      {"preserve_manifest", [](FirewallConfig& c, fixture&) { c.PreserveManifest = true; }, true, false, 1,
       {"preserve_manifest"}},
      {"max_manifest_size", [](FirewallConfig& c, fixture&) { c.MaxManifestSize = 1024; }, false, false, 0,
       {"max_manifest_size"}},
      {"webhook target", [](FirewallConfig& c, fixture&) { c.Webhook.URL = "http://127.0.0.1:1/elsewhere"; }, false,
       false, 0, {"webhook.url"}},
      {"added path entry",
       [](FirewallConfig& c, fixture& f) {
         writeFile(f.dir + "/more/b.yaml", ruleset("b", "is-odd"));
         c.Rulesets.push_back(FirewallRulesetConfig{f.dir + "/more", std::nullopt, std::nullopt});
       },
       true, true, 0, {"rulesets[1].path"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    reconfigured r;
    ASSERT_NE(r.fw, nullptr);
    PolicyPtr before = r.fw->proxy().snapshot().policy;
    FirewallConfig next = r.base;
    tc.change(next, r.f);
    ASSERT_TRUE(r.fw->Reconfigure({}, next)) << r.f.logText();
    // Read without waiting, so the test relies on the webhook having been delivered by the time
    // Reconfigure returns.
    EXPECT_EQ(r.hook.hits.load(), tc.webhook ? 1 : 0);
    // Compares identity, not content: a rebuild that produced an equal policy would still count as
    // rebuilt.
    EXPECT_EQ(r.fw->proxy().snapshot().policy != before, tc.policyRebuilt);
    EXPECT_EQ(r.f.npm->reloads.load(), tc.handlerReloads);
    auto reloaded = r.f.lines("configuration reloaded");
    // An identical configuration succeeds silently, with no reload record.
    if (tc.fields.empty()) {
      EXPECT_TRUE(reloaded.empty()) << r.f.logText();
      continue;
    }
    ASSERT_EQ(reloaded.size(), 1u) << r.f.logText();
    // The closing bracket makes this the whole list, not just its first entry.
    EXPECT_THAT(reloaded[0], HasSubstr("fields=[" + tc.fields[0] + "]"));
    EXPECT_THAT(reloaded[0], HasSubstr("field_count=" + std::to_string(tc.fields.size())));
    EXPECT_EQ(r.fw->config().Webhook.URL, next.Webhook.URL);
  }
}

TEST(Reconfigure, AddedRulesetsAreReportedAndServed) {
  reconfigured r;
  FirewallConfig next = r.base;
  writeFile(r.f.dir + "/more/b.yaml", ruleset("b", "is-odd"));
  next.Rulesets.push_back(FirewallRulesetConfig{r.f.dir + "/more", std::nullopt, std::nullopt});
  ASSERT_TRUE(r.fw->Reconfigure({}, next));
  EXPECT_EQ(r.fw->rulesets()->rulesets().size(), 2u);
  auto reloaded = r.f.lines("rulesets reloaded");
  ASSERT_EQ(reloaded.size(), 1u) << r.f.logText();
  EXPECT_THAT(reloaded[0], HasSubstr("added="));
  EXPECT_THAT(reloaded[0], HasSubstr("b"));
  // The next reload compares against the store the reconfiguration made.
  ASSERT_TRUE(r.fw->ReloadRules({}));
  // Still one: the reconfiguration sent it, and the reload after it found nothing changed and sent
  // none.
  EXPECT_EQ(r.hook.hits.load(), 1);
}

TEST(Reconfigure, RefusesRestartFieldsAndChangedRemoteSources) {
  auto git = [](std::string name, std::string url) {
    FirewallRulesetConfig e;
    e.Git = git::Config{};
    e.Git->Name = std::move(name);
    e.Git->URL = std::move(url);
    e.Git->SubPath = "rules";
    return e;
  };
  struct Case {
    std::string name;
    std::function<void(FirewallConfig&)> change;
    std::string message;
  };
  // A refusal lists every offending key once: two changed time-outs are reported as one upstream.
  // Remote sources are compared in order, so swapping two unchanged ones names both. When both
  // kinds occur, the two messages are joined by a semicolon.
  const std::vector<Case> cases = {
      {"port with a live field",
       [](FirewallConfig& c) {
         c.Port = 7000;
         c.DefaultAction = "deny";
       },
       "configuration changes not allowed for fields: [port]"},
      {"upstream time-outs",
       [](FirewallConfig& c) {
         c.Upstream.ConnectTimeout = "5s";
         c.Upstream.BodyIdleTimeout = "5s";
       },
       "configuration changes not allowed for fields: [upstream]"},
      {"renamed source",
       [&](FirewallConfig& c) { c.Rulesets[1] = git("zeta", "https://git.example/a.git"); },
       "remote ruleset sources [\"alpha\" \"zeta\"] changed, which needs a restart"},
      {"new url", [&](FirewallConfig& c) { c.Rulesets[1].Git->URL = "https://git.example/moved.git"; },
       "remote ruleset sources [\"alpha\"] changed, which needs a restart"},
      {"swapped sources", [&](FirewallConfig& c) { std::swap(c.Rulesets[1], c.Rulesets[2]); },
       "remote ruleset sources [\"alpha\" \"beta\"] changed, which needs a restart"},
      {"both",
       [&](FirewallConfig& c) {
         c.APIAddress = "127.0.0.1:7001";
         c.Rulesets[2].Git->URL = "https://git.example/other.git";
       },
       "configuration changes not allowed for fields: [api_address]; remote ruleset sources [\"beta\"] changed, which "
       "needs a restart"},
  };
  fixture f;
  FirewallConfig base = f.config();
  // Entry 0 is the local path, so alpha is entry 1 and beta entry 2; the cases above index them
  // that way.
  base.Rulesets.push_back(git("alpha", "https://git.example/a.git"));
  base.Rulesets.push_back(git("beta", "https://git.example/b.git"));
  // Never started: the comparison needs no sync.
  auto fw = f.build(base);
  ASSERT_NE(fw, nullptr) << f.logText();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FirewallConfig next = base;
    tc.change(next);
    Status st = fw->Reconfigure({}, next);
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), ErrRestartRequired));
    EXPECT_EQ(st.error().message(), tc.message);
    // The first case also changes default_action, which could be applied live on its own. It must
    // stay "allow", since a refusal covers the whole section.
    EXPECT_EQ(fw->config().DefaultAction, "allow");
    EXPECT_EQ(fw->config().Port, 0);
  }
  // A path entry between the remote sources is live.
  FirewallConfig moved = base;
  writeFile(f.dir + "/more/b.yaml", ruleset("b", "is-odd"));
  // Lands between alpha and beta and moves beta from entry 2 to entry 3. The order of the remote
  // sources among themselves is unchanged, so no restart is called for.
  moved.Rulesets.insert(moved.Rulesets.begin() + 2, FirewallRulesetConfig{f.dir + "/more", std::nullopt, std::nullopt});
  Status st = fw->Reconfigure({}, moved);
  // The remote sources were never synced, so the change may fail for another reason; only a
  // restart refusal is ruled out.
  if (!st) {
    EXPECT_FALSE(is(st.error(), ErrRestartRequired)) << st.error().message();
  }
}

TEST(Reconfigure, FailuresLeaveTheEngineAsItWas) {
  reconfigured r;
  PolicyPtr before = r.fw->proxy().snapshot().policy;
  auto settingsBefore = r.fw->proxy().settings();

  // A broken ruleset behind a new path entry.
  FirewallConfig broken = r.base;
  writeFile(r.f.dir + "/broken/b.yaml", "id: b\nrules:\n  - id: r\n    action: explode\n");
  broken.Rulesets.push_back(FirewallRulesetConfig{r.f.dir + "/broken", std::nullopt, std::nullopt});
  // A valid live change travels with the broken ruleset, to show that it is not applied on its
  // own.
  broken.PreserveManifest = true;
  Status st = r.fw->Reconfigure({}, broken);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("b.yaml"));
  EXPECT_EQ(r.fw->config().Rulesets.size(), 1u);
  EXPECT_FALSE(r.fw->config().PreserveManifest);

  // A default policy that cannot be served refuses the whole change.
  firewallTestAccess::failPolicyBuilds(*r.fw, "ruleset conflict");
  FirewallConfig next = r.base;
  next.DefaultAction = "deny";
  next.PreserveManifest = true;
  next.LogLevel = "debug";
  st = r.fw->Reconfigure({}, next);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to serve the reloaded policy: ruleset conflict");
  EXPECT_EQ(r.f.lines("failed to serve the reloaded policy").size(), 1u);
  EXPECT_EQ(r.fw->config().DefaultAction, "allow");
  // The same policy object still serves, and the settings compare equal to those taken at the
  // start.
  EXPECT_EQ(r.fw->proxy().snapshot().policy, before);
  EXPECT_EQ(r.fw->proxy().settings(), settingsBefore);
  EXPECT_EQ(r.hook.hits.load(), 0);
  EXPECT_TRUE(r.f.lines("configuration reloaded").empty());
  // The level stayed: no debug records.
  EXPECT_THAT(r.f.logText(), Not(HasSubstr("level=DEBUG")));
}

// A reconfiguration that rebuilds the default policy: the evaluations asked
// meanwhile, on a connection of their own each, are answered as the build
// goes on rather than once it ends. The build is made a second and a half
// longer, well above what an answer takes on a loaded host, and the longest
// evaluation is compared with how long the build took.
TEST(Reconfigure, EvaluationsAreAnsweredWhileThePolicyIsBuilt) {
  reconfigured r;
  ASSERT_NE(r.fw, nullptr);
  std::chrono::steady_clock::duration built{};
  firewallTestAccess::slowPolicyBuilds(*r.fw, std::chrono::milliseconds(1500), &built);
  http::Server admin(r.fw->proxy().adminHandler());
  ASSERT_TRUE(admin.listen("127.0.0.1:0"));
  HttpRequest ask;
  ask.url = "http://127.0.0.1:" + std::to_string(admin.port()) + "/api/eval?purl=pkg:npm/fine@1.0.0";
  ask.use_proxy = false;
  // Far longer than the delayed build, so an evaluation that had to wait for it would show up as a
  // long answer rather than as a failed request.
  ask.timeout = std::chrono::seconds(60);
  // Proves that the route answers before anything is timed.
  auto answer = default_http_client()->send(ask);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);

  using clock = std::chrono::steady_clock;
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, failed{0};
  // Needs no atomic: only the asking thread writes it, and it is read after the join.
  clock::duration longest{};
  std::thread asker([&] {
    while (!done) {
      auto start = clock::now();
      auto a = default_http_client()->send(ask);
      longest = std::max(longest, clock::now() - start);
      // The conditional yields one of the two counters itself, and the increment applies to that
      // one.
      ++(a && a->status == 200 ? answered : failed);
    }
  });
  FirewallConfig next = r.base;
  next.SeverityAllowThreshold = 2;
  Status st = r.fw->Reconfigure({}, next);
  done = true;
  // Joined before the first assertion that can leave the test: destroying a thread that is still
  // joinable would terminate the program.
  asker.join();
  ASSERT_TRUE(st) << r.f.logText();
  EXPECT_EQ(r.fw->proxy().snapshot().policy->Engine.allowThreshold(), 2);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(answered, 0);
  // Confirms that the slowed build really ran; otherwise built would still be zero and the
  // comparison below would mean nothing.
  ASSERT_GE(built, std::chrono::milliseconds(1500));
  // With a build of 1.5 seconds the longest answer must stay under 750 ms. An evaluation blocked
  // by the build would take close to the full time.
  EXPECT_LT(longest, built / 2) << "longest evaluation "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                                << " ms, policy build "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(built).count() << " ms";
}

TEST(Reconfigure, ModeLogLevelAndManyFields) {
  reconfigured r;
  // Switches the mode at run time, away from the configured one. The record below must say
  // from=report, so the change is measured against the mode in force and not the old
  // configuration.
  ASSERT_TRUE(r.fw->proxy().swapMode("report"));
  FirewallConfig next = r.base;
  next.Mode = "hide";
  next.LogLevel = "debug";
  ASSERT_TRUE(r.fw->Reconfigure({}, next));
  auto changed = r.f.lines("firewall mode changed");
  ASSERT_EQ(changed.size(), 1u) << r.f.logText();
  EXPECT_THAT(changed[0], HasSubstr("from=report to=hide source=config"));
  EXPECT_EQ(r.fw->proxy().mode(), "hide");
  EXPECT_EQ(r.hook.hits.load(), 1);
  // Debug records appear at once.
  ASSERT_TRUE(r.fw->ReloadRules({}));
  EXPECT_THAT(r.f.logText(), HasSubstr("level=DEBUG"));

  // Thirty changes: the first 25 are named.
  FirewallConfig many = next;
  // Each ruleset gets a directory of its own, which makes thirty separate path entries, numbered 1
  // to 30 after the fixture's entry 0.
  for (int i = 0; i < 30; ++i) {
    std::string id = "m" + std::to_string(i);
    writeFile(r.f.dir + "/many/" + id + "/r.yaml", ruleset(id, "pkg" + std::to_string(i)));
    many.Rulesets.push_back(FirewallRulesetConfig{r.f.dir + "/many/" + id, std::nullopt, std::nullopt});
  }
  ASSERT_TRUE(r.fw->Reconfigure({}, many)) << r.f.logText();
  auto reloaded = r.f.lines("configuration reloaded");
  // The first record belongs to the mode and log level change above, so index 1 is the
  // thirty-entry one.
  ASSERT_EQ(reloaded.size(), 2u);
  EXPECT_THAT(reloaded[1], HasSubstr("field_count=30"));
  // The 25 named entries are rulesets[1] to rulesets[25], so the list closes after 25 and 26 is
  // absent, while field_count still gives the full 30.
  EXPECT_THAT(reloaded[1], HasSubstr("rulesets[25].path]"));
  EXPECT_THAT(reloaded[1], Not(HasSubstr("rulesets[26].path")));
}

TEST(ChangeLists, ClassifyByField) {
  std::vector<configreport::Change> changes = {
      {"Port", "port", false, "1", "2", "error"},
      {"Rulesets[2].Path", "rulesets[2].path", false, "", "x", ""},
      {"PreserveOrder", "preserve_order", false, "false", "true", ""},
      {"Internal", "-", true, "", "", ""},
  };
  // A name matches a whole top-level field, with any index or sub-field after it: "Rulesets" finds
  // "Rulesets[2].Path", but the mere prefixes "Rules" and "Por" find nothing.
  EXPECT_TRUE(Changed(changes, "Rulesets"));
  EXPECT_TRUE(Changed(changes, "Port"));
  EXPECT_FALSE(Changed(changes, "Rules"));
  EXPECT_FALSE(Changed(changes, "Por"));
  EXPECT_EQ(RestartFields(changes), std::vector<std::string>{"port"});
  // Of the four changes, the one with "-" as its key is left out, since it has no name a user
  // could recognise.
  EXPECT_EQ(Reportable(changes).size(), 3u);
  EXPECT_EQ(Paths(changes, 2), (std::vector<std::string>{"port", "rulesets[2].path"}));
  auto fx = effectsOf(changes);
  EXPECT_TRUE(fx.rulesets);
  EXPECT_TRUE(fx.preserveOrder);
  // Follows from the preserve_order change; the ruleset change does not count as a policy input,
  // as the next check shows.
  EXPECT_TRUE(fx.dropsHandlerState());
  EXPECT_FALSE(fx.policyInputs);
  // With no fields and no sources to refuse, the result is a success status.
  EXPECT_TRUE(restartError({}, {}));
}

}  // namespace
}  // namespace harbell::sentrel::firewall

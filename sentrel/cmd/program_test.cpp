/*
 * Tests the program's parts without starting a firewall: the switch parser on its own, then
 * loading, checking and the exits of runProgram that come before construction. Two tests run
 * tables of cases, each row traced by its arguments or name. The configuration tests share a
 * fixture that gives each a directory of its own and clears the environment variable, so that only
 * what a test writes or sets can decide the outcome. Output is captured through temporary streams
 * handed to runProgram.
 */
#include "sentrel/cmd/program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace harbell::sentrel::cmd {
namespace {

namespace fs = std::filesystem;

TEST(SwitchesTest, Forms) {
  // The defaults let a row stop at its last interesting field; a row with err set is checked for
  // that exact message and nothing else.
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool validate = false, version = false, help = false;
    std::string err;  // empty: parses
  };
  // The rows without a file name expect an empty config, which is how the parser leaves the choice
  // to the environment.
  std::vector<Case> cases = {
      {{}, ""},
      {{"/etc/sentrel.yaml"}, "/etc/sentrel.yaml"},
      {{"-config", "a.yaml", "-validate"}, "a.yaml", true},
      {{"--config=b.yaml", "--version"}, "b.yaml", false, true},
      {{"-validate=false", "c.yaml"}, "c.yaml"},
      {{"-validate=true", "--", "-odd-name.yaml"}, "-odd-name.yaml", true},
      {{"-h"}, "", false, false, true},
      {{"-validate", "true"}, "true", true},  // booleans take a value only after "="
      {{"-config"}, "", false, false, false, "flag needs an argument: -config"},
      {{"-nope"}, "", false, false, false, "flag provided but not defined: -nope"},
      {{"-validate=maybe"}, "", false, false, false, "invalid boolean value \"maybe\" for -validate"},
      {{"---x"}, "", false, false, false, "bad flag syntax: ---x"},
      {{"a.yaml", "b.yaml"}, "", false, false, false, "more than one configuration file: a.yaml and b.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto sw = parseSwitches(c.args);
    if (!c.err.empty()) {
      ASSERT_FALSE(sw);
      EXPECT_EQ(sw.error().message(), c.err);
      // A failed parse holds no switches to compare.
      continue;
    }
    ASSERT_TRUE(sw) << sw.error().message();
    EXPECT_EQ(sw->config, c.config);
    EXPECT_EQ(sw->validate, c.validate);
    EXPECT_EQ(sw->version, c.version);
    EXPECT_EQ(sw->help, c.help);
  }
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs and neighbouring tests out of each
    // other's files.
    dir = fs::temp_directory_path() / ("sentrel-cmd-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    // A variable set in the developer's shell would otherwise name a file for the tests that give
    // none.
    unsetenv(kConfigEnv);
  }
  void TearDown() override {
    unsetenv(kConfigEnv);
    fs::remove_all(dir);
  }
  // Parent directories are made as needed, so a name such as "rules/broken.yaml" works. The
  // temporary stream closes at the end of its statement, so the text is on disk before the path is
  // returned.
  std::string write(const std::string& name, const std::string& text) {
    auto p = dir / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  // runProgram's exit status, standard output and standard error.
  std::tuple<int, std::string, std::string> run(const switches& sw) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    int rc = runProgram(sw, "1.2.3", out, err);
    // Reads a stream from its start and closes it, so it may be called once per stream; closing
    // also removes the temporary file.
    auto slurp = [](std::FILE* f) {
      std::fflush(f);
      std::rewind(f);
      std::string s;
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
      std::fclose(f);
      return s;
    };
    return {rc, slurp(out), slurp(err)};
  }
  fs::path dir;
};

// Ends with a newline and at no open indentation, so a case can append a top-level key such as
// "mode: loud". Its fixed address and port let the prefix route pass without base_url; the cases
// below drop one or the other to make that fail.
const char* kValid = R"(address: 127.0.0.1
port: 18080
work_dir: /tmp/sentrel-cmd-test-work
registries:
  - name: npmjs
    remote_url: http://127.0.0.1:4873
    routes:
      - path_prefix: /npm
        force_ecosystem: npm
otel:
  metrics:
    enabled: false
)";

TEST_F(ConfigTest, ValidateReportsTheVerdict) {
  // For a refused configuration, errPart need only occur somewhere in the error, while out must
  // match exactly in every row.
  struct Case {
    std::string name, text;
    int rc;
    std::string out, errPart;
  };
  std::vector<Case> cases = {
      {"valid", kValid, 0, "configuration is valid\n", ""},
      {"unknown key", std::string(kValid) + "colour: blue\n", 1, "", "colour"},
      {"not YAML", "address: [\n", 1, "", "parsing "},
      {"bad mode", std::string(kValid) + "mode: loud\n", 1, "", "mode"},
      {"forced ecosystem without a handler",
       "registries:\n  - name: r\n    remote_url: http://127.0.0.1:1\n    routes:\n      - path_prefix: /x\n"
       "        force_ecosystem: cobol\n",
       1, "", "cobol"},
      {"standalone needs registries", "port: 18080\n", 1, "", "registries"},
      {"prefix routes behind every address need base_url",
       "port: 18080\nregistries:\n  - name: r\n    remote_url: http://127.0.0.1:1\n    routes:\n"
       "      - path_prefix: /x\n",
       1, "", "registry \"r\" needs base_url: no host route names its host"},
      {"a port chosen at start needs base_url",
       "address: 127.0.0.1\nport: 0\nregistries:\n  - name: npmjs\n    remote_url: http://127.0.0.1:1\n"
       "    routes:\n      - host: npm.example\n",
       1, "",
       "registry \"npmjs\" needs base_url: the proxy's port"},
      {"a host route or base_url is enough behind every address",
       "port: 18080\nregistries:\n  - name: r\n    remote_url: http://127.0.0.1:1\n    routes:\n"
       "      - host: npm.example\n  - name: s\n    remote_url: http://127.0.0.1:1\n"
       "    base_url: https://fw.example/s\n    routes:\n      - path_prefix: /s\n",
       0, "configuration is valid\n", ""},
  };
  // Rulesets load as a start would load them, so -validate finds what
  // start-up finds and names the cause.
  std::string broken = write("rules/broken.yaml", "rules: [oops\n");
  // Kept apart from the broken ruleset, because the passing case below names the whole directory
  // and not this file.
  std::string good = write("good-rules/a.yaml", "id: a\nrules: []\n");
  // These rows are added here because their paths depend on the fixture's directory, known only at
  // run time.
  cases.push_back({"a ruleset that does not parse", std::string(kValid) + "rulesets:\n  - path: " + broken + "\n", 1,
                   "", "rulesets: ruleset file \"" + broken + "\": decode ruleset: yaml: "});
  // Nothing creates "nowhere", so the path itself must be reported, not the contents of a file.
  cases.push_back({"a ruleset path that does not exist",
                   std::string(kValid) + "rulesets:\n  - path: " + (dir / "nowhere").string() + "\n", 1, "",
                   "rulesets: ruleset path \"" + (dir / "nowhere").string() + "\": no such file or directory"});
  cases.push_back({"rulesets that load", std::string(kValid) + "rulesets:\n  - path: " +
                                             fs::path(good).parent_path().string() + "\n",
                   0, "configuration is valid\n", ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    switches sw;
    sw.validate = true;
    // Each case overwrites the same file, since opening it for writing truncates it.
    sw.config = write("c.yaml", c.text);
    auto [rc, out, err] = run(sw);
    EXPECT_EQ(rc, c.rc) << err;
    EXPECT_EQ(out, c.out);
    if (c.rc != 0) {
      // rfind from position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(err.rfind("configuration is invalid: ", 0), 0u) << err;
      EXPECT_NE(err.find(c.errPart), std::string::npos) << err;
    }
  }
}

TEST_F(ConfigTest, TheFileComesFromTheArgumentOrTheEnvironment) {
  std::string good = write("good.yaml", kValid);
  std::string bad = write("bad.yaml", "mode: loud\n");
  setenv(kConfigEnv, good.c_str(), 1);
  switches sw;
  // With no argument given the variable decides; once sw.config is set it wins, although the
  // variable still names the other file.
  EXPECT_EQ(configPath(sw), good);
  sw.config = bad;
  EXPECT_EQ(configPath(sw), bad);

  auto cfg = loadConfig(good);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Firewall.Port, 18080);
  // kValid sets no deployment, so this value, like the service name below, shows that defaults
  // survive the decoding.
  EXPECT_EQ(cfg->Firewall.Deployment, "standalone");
  ASSERT_EQ(cfg->Firewall.Registries.size(), 1u);
  EXPECT_EQ(cfg->Firewall.Registries[0].Routes[0].ForceEcosystem, "npm");
  EXPECT_FALSE(cfg->OTel.Metrics.Enabled);
  EXPECT_EQ(cfg->OTel.ServiceName, "sentrel");

  auto missing = loadConfig((dir / "none.yaml").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("none.yaml"), std::string::npos);
  auto directory = loadConfig(dir.string());
  ASSERT_FALSE(directory);
  // The wording is the C library's text for EISDIR, which loadConfig puts in the message itself.
  EXPECT_NE(directory.error().message().find("Is a directory"), std::string::npos) << directory.error().message();

  // A single YAML comment of 4194307 bytes, three over the limit. As it holds no settings, its
  // size is what has to get it refused.
  std::string huge = write("huge.yaml", "# " + std::string(kMaxConfigBytes, 'x') + "\n");
  auto tooBig = loadConfig(huge);
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().message().find("larger than"), std::string::npos);
}

TEST_F(ConfigTest, VersionAndHelpNeedNoConfiguration) {
  // The variable names a file that does not exist, so an attempt to load the configuration would
  // end with status 1 instead of 0.
  setenv(kConfigEnv, (dir / "absent.yaml").string().c_str(), 1);
  switches sw;
  sw.version = true;
  auto [rc, out, err] = run(sw);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "1.2.3\n");
  // Clears the version switch, so that the second run asks for help alone.
  sw = {};
  sw.help = true;
  auto [rc2, out2, err2] = run(sw);
  EXPECT_EQ(rc2, 0);
  EXPECT_NE(out2.find("SENTREL_CONFIG"), std::string::npos);
}

}  // namespace
}  // namespace harbell::sentrel::cmd

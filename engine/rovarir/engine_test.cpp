/*
 * Drives the engine the way an admin session would: a command line is split into words, handled,
 * and judged by its reply status and body. The fixture gives each test a new engine and a
 * temporary directory holding a minimal program, so state builds up only within one test, and
 * there the order of commands matters. Framing and word splitting are checked directly, without an
 * engine. The certificate test also needs the openssl command line tool.
 */
#include "engine/rovarir/engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "base/files.h"

namespace harbell::rovarir {
namespace {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array; dir_ takes the
    // finished name.
    char tmpl[] = "/tmp/rovarir_engine_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    prog_ = path_join(dir_, "main.bcl");
    ASSERT_TRUE(write_file_atomic(prog_, "bcl 4.1;\nbackend default none;\n"));
  }
  void TearDown() override { (void)remove_all(dir_); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. Rules apply to
  // this one command only, so the same load can be refused in one call and accepted in the next.
  Reply run(const std::string& line, const LoadRules& rules = {}) {
    std::vector<std::string> argv;
    EXPECT_TRUE(splitCommand(line, argv)) << line;
    return engine_.handle(argv, rules);
  }

  std::string dir_, prog_;
  // Declared before engine_, whose callback appends to it: members are built in order and
  // destroyed in reverse, so the vector outlives the engine.
  std::vector<std::string> said_;
  Engine engine_{"brumel-test", [this](const std::string& l) { said_.push_back(l); }};
};

TEST(Framing, ReplyLayout) {
  // The length is padded with blanks to eight characters and counts the body alone, so "hello"
  // gives 5 without the closing newline.
  EXPECT_EQ(frameReply({200, "hello"}), "200 5       \nhello\n");
  EXPECT_EQ(frameReply({107, ""}), "107 0       \n\n");
}

TEST(SplitCommand, QuotesAndEscapes) {
  std::vector<std::string> argv;
  // In the raw string the splitter sees the backslashes as typed; the expected word below holds a
  // real quote, backslash and newline.
  ASSERT_TRUE(splitCommand(R"(param.set cc_command "exec gcc \"x\" \\ \n")", argv));
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[2], "exec gcc \"x\" \\ \n");
  EXPECT_FALSE(splitCommand(R"(param.set a "open)", argv));
  EXPECT_FALSE(splitCommand(R"(param.set a "\q")", argv));
  // A trailing blank adds no empty word, and the count of 1 shows that words from earlier calls do
  // not stay in argv.
  ASSERT_TRUE(splitCommand("param.reset ", argv));
  EXPECT_EQ(argv.size(), 1u);
}

TEST_F(EngineTest, ProgramsAndLabels) {
  EXPECT_EQ(run("bcl.load root_g1 " + prog_).status, 200);
  Reply dup = run("bcl.load root_g1 " + prog_);
  EXPECT_EQ(dup.status, 106);
  EXPECT_EQ(dup.body, "Already a BCL named root_g1");
  EXPECT_EQ(run("bcl.load npm_g1 " + prog_).status, 200);

  Reply missing = run("bcl.load x_g1 " + path_join(dir_, "nope.bcl"));
  EXPECT_EQ(missing.status, 106);
  // rfind with position 0 tests for a prefix: the message must open the body, whatever detail
  // follows.
  EXPECT_EQ(missing.body.rfind("Message from BCC-compiler:\n", 0), 0u) << missing.body;

  EXPECT_EQ(run("bcl.label label_npm missing_g1").status, 106);
  EXPECT_EQ(run("bcl.label label_npm npm_g1").status, 200);
  // root_g1 is already a program, so its name cannot become a label; the next line checks that
  // labels do not chain.
  EXPECT_EQ(run("bcl.label root_g1 npm_g1").body, "root_g1 is not a label");
  EXPECT_EQ(run("bcl.label label_x label_npm").body, "BCL labels cannot point to labels");

  // The first program loaded is active; neither it nor a labelled program
  // can be discarded.
  EXPECT_EQ(run("bcl.discard root_g1").status, 106);
  Reply labelled = run("bcl.discard npm_g1");
  EXPECT_EQ(labelled.status, 106);
  EXPECT_NE(labelled.body.find("label_npm"), std::string::npos);

  Reply list = run("bcl.list");
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("active"), std::string::npos);
  EXPECT_NE(list.body.find("label_npm -> npm_g1"), std::string::npos);
  EXPECT_NE(list.body.find("npm_g1 (1 label)"), std::string::npos);

  // Switching the active program releases root_g1, which could not be discarded before. The label
  // can then go even though the program it points to is active.
  EXPECT_EQ(run("bcl.use npm_g1").status, 200);
  EXPECT_EQ(run("bcl.discard root_g1").status, 200);
  EXPECT_EQ(run("bcl.discard label_npm").status, 200);
  EXPECT_EQ(run("bcl.use nothing").status, 106);
}

TEST_F(EngineTest, ControlRefusals) {
  LoadRules rules;
  // "npm_*" refuses npm_g2 by its prefix, while root_g2 loads from the same file under the same
  // rules.
  rules.refuse_load = {"npm_*"};
  rules.refuse_import = {"lorrin"};
  Reply r = run("bcl.load npm_g2 " + prog_, rules);
  EXPECT_EQ(r.status, 106);
  EXPECT_EQ(r.body.rfind("Message from BCC-compiler:", 0), 0u);
  EXPECT_EQ(run("bcl.load root_g2 " + prog_, rules).status, 200);

  std::string probe = path_join(dir_, "probe.bcl");
  ASSERT_TRUE(write_file_atomic(probe, "bcl 4.1;\n\nimport lorrin;\n\nbackend default none;\n"));
  Reply p = run("bcl.load lorrin_probe " + probe, rules);
  EXPECT_EQ(p.status, 106);
  EXPECT_NE(p.body.find("Message from BCC-compiler"), std::string::npos);
  // A refused load leaves no entry behind: without the rules the same name and file are accepted,
  // and only the repeat after that counts as a duplicate.
  EXPECT_EQ(run("bcl.load lorrin_probe " + probe).status, 200);
  EXPECT_EQ(run("bcl.load lorrin_probe " + probe).body, "Already a BCL named lorrin_probe");
}

TEST_F(EngineTest, Parameters) {
  // The cases run in order on one engine and leave their values set; the checks after the loop
  // rely on +http2 and on the cc_command value.
  struct Case {
    std::string line;
    int status;
  } cases[] = {
      {"param.set feature +http2", 200},  {"param.set memory_target 80%", 200},
      {"param.set memory_target 123456k", 200}, {"param.set memory_target lots", 106},
      {"param.set thread_pools 4", 200},  {"param.set thread_pools four", 106},
      {"param.set default_ttl 1.5", 200}, {"param.set workspace_client 64k", 200},
      {"param.set workspace_client 64kilo", 106}, {"param.set accept_filter on", 200},
      {"param.set accept_filter maybe", 106}, {"param.set no_such_param 1", 106},
      {"param.reset no_such_param", 106}, {"param.reset", 104},
      {"param.set cc_command \"exec gcc -x\"", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.line).status, c.status) << c.line;

  Reply j = run("param.show -j cc_command");
  ASSERT_EQ(j.status, 200);
  auto arr = nlohmann::json::parse(j.body);
  ASSERT_TRUE(arr.is_array());
  // The parameter's object is the last element of the array, hence back(). Its value is the one
  // just set, while the default is still reported beside it.
  EXPECT_EQ(arr.back()["value"], "exec gcc -x");
  EXPECT_EQ(arr.back()["default"].get<std::string>().rfind("exec gcc ", 0), 0u);

  // Setting a flag adds to the list instead of replacing it, so +http2 from the table is still
  // there; a reset then brings back "none".
  EXPECT_EQ(run("param.set feature +esi_ignore_https").status, 200);
  EXPECT_EQ(nlohmann::json::parse(run("param.show -j feature").body).back()["value"], "+http2,+esi_ignore_https");
  EXPECT_EQ(run("param.reset feature").status, 200);
  EXPECT_EQ(nlohmann::json::parse(run("param.show -j feature").body).back()["value"], "none");
}

TEST_F(EngineTest, WorkerStartStop) {
  EXPECT_EQ(run("start").status, 300);  // nothing to run yet
  // The first program loaded becomes active by itself, so start succeeds without a bcl.use.
  ASSERT_EQ(run("bcl.load boot_g1 " + prog_).status, 200);
  EXPECT_EQ(run("status").body, "Child in state stopped");
  EXPECT_EQ(run("start").status, 200);
  EXPECT_EQ(run("status").body, "Child in state running");
  bool ready = false;
  // Looks for one line that starts with "Info: Child" and also contains "said Child starts"; the
  // text between them is left open.
  for (const auto& l : said_) ready |= l.rfind("Info: Child", 0) == 0 && l.find("said Child starts") != std::string::npos;
  EXPECT_TRUE(ready);
  EXPECT_EQ(run("start").status, 300);
  EXPECT_EQ(run("stop").status, 200);
  EXPECT_EQ(run("stop").status, 300);
  // Three different refusals: an unknown command (101), a missing argument (104) and an extra one
  // (105).
  EXPECT_EQ(run("frobnicate").status, 101);
  EXPECT_EQ(run("bcl.use").status, 104);
  EXPECT_EQ(run("status now").status, 105);
}

TEST_F(EngineTest, Certificates) {
  std::string cert = path_join(dir_, "c.pem"), key = path_join(dir_, "k.pem");
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=example.test -addext "
                    "subjectAltName=DNS:www.example.test -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::string combined = path_join(dir_, "combined.pem");
  // Key and certificate share one file here, which allows the load without -k.
  ASSERT_TRUE(write_file_atomic(combined, *read_file(key) + *read_file(cert)));

  EXPECT_EQ(run("tls.cert.load a " + cert + " -k " + key).status, 200);
  EXPECT_EQ(run("tls.cert.load b " + combined).status, 200);
  // The identifier is taken as soon as a load is pending, even before the commit.
  EXPECT_EQ(run("tls.cert.load a " + cert + " -k " + key).status, 106);
  EXPECT_EQ(run("tls.cert.load c " + cert).status, 106);  // no key in the file
  EXPECT_EQ(run("tls.cert.list").body.find(" a "), std::string::npos);  // not committed yet
  EXPECT_EQ(run("tls.cert.commit").status, 200);
  Reply list = run("tls.cert.list");
  EXPECT_NE(list.body.find("www.example.test a "), std::string::npos) << list.body;
  EXPECT_EQ(run("tls.cert.discard a").status, 200);
  // Rollback drops the pending discard, so the committed certificate a is still listed.
  EXPECT_EQ(run("tls.cert.rollback").status, 200);
  EXPECT_NE(run("tls.cert.list").body.find(" a "), std::string::npos);
  EXPECT_EQ(run("tls.cert.discard zz").status, 106);
}

}  // namespace
}  // namespace harbell::rovarir

/*
 * Runs the loader against real files in a temporary directory and compares both the merged records
 * and the exact error text. The merge tests show which parts of a later file replace earlier
 * values and which add to them. The environment and directory tests change state shared by the
 * whole process, so they put it back before an assertion can end the test early. The switch parser
 * needs no files and is tested without the fixture.
 */
#include "src/config/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"

namespace harbell::config {
namespace {

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/config_loader_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)remove_all(dir_); }
  std::string file(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(write_file_atomic(p, content));
    return p;
  }
  std::string dir_;
};

// Two files touch the same sections, so each kind of value shows its own merge rule: scalars,
// lists, the params mapping and the aws block.
TEST_F(LoaderTest, MergesFileByFile) {
  auto a = file("a.yaml",
                "harbell:\n  log_level: debug\nbrumel:\n  http:\n    - port: 80\n    - port: 81\n"
                "  params:\n    thread_pool_min: 5\ncluster:\n  discovery:\n    aws:\n      interval: 30\n");
  auto b = file("b.yaml",
                "brumel:\n  http:\n    - port: 82\n  params:\n    thread_pool_max: 50\n"
                "cluster:\n  discovery:\n    aws:\n      tags:\n        - key: role\n"
                "virtual_registry:\n  registries:\n    - name: npm\n      auth_ttl: 0\n    - name: pypi\n"
                "---\nharbell:\n  log_level: error\n");
  auto merged = mergeConfigFiles({a, "", b});
  ASSERT_TRUE(merged) << merged.error().message();
  const Config& c = merged->config;
  EXPECT_EQ(c.Harbell.LogLevel, "debug");  // the second document is ignored
  // A list is replaced whole: port 82 from the second file displaces 80 and 81 instead of joining
  // them.
  ASSERT_EQ(c.Brumel.HTTP.size(), 1u);
  EXPECT_EQ(c.Brumel.HTTP[0].Port, 82);
  // The params mapping merges key by key, so the minimum from the first file survives beside the
  // maximum from the second.
  EXPECT_EQ(c.Brumel.Params.ThreadPoolMin, 5);
  EXPECT_EQ(c.Brumel.Params.ThreadPoolMax, 50);
  // The set adds up over the merge: one pool key from each file, plus feature and memory_target,
  // which neither file names.
  EXPECT_EQ(c.Brumel.Params.SetFields, (KeySet{"feature", "memory_target", "thread_pool_max", "thread_pool_min"}));
  ASSERT_TRUE(c.Cluster.Discovery && c.Cluster.Discovery->Aws);
  EXPECT_EQ(c.Cluster.Discovery->Aws->Interval, 15);  // a given aws block restarts at 15
  ASSERT_EQ(c.Cluster.Discovery->Aws->Tags.size(), 1u);
  ASSERT_EQ(c.VirtualRegistry.Registries.size(), 2u);
  // An explicit 0 must stay distinguishable from a key left out: npm gives auth_ttl: 0 and has the
  // mark, pypi gives nothing and has none.
  EXPECT_TRUE(c.VirtualRegistry.Registries[0].SetFields.count("auth_ttl"));
  EXPECT_FALSE(c.VirtualRegistry.Registries[1].SetFields.count("auth_ttl"));
  EXPECT_EQ(merged->digest.size(), 64u);

  auto again = mergeConfigFiles({a, b});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->digest, merged->digest);  // empty entries do not count
  auto none = mergeConfigFiles({});
  ASSERT_TRUE(none);
  // No file was added, so this is SHA-256 over zero bytes.
  EXPECT_EQ(none->digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(none->config == newDefaultConfig());
}

// Each message is checked at both ends: the prefix names the stage and the path, the suffix gives
// the cause.
TEST_F(LoaderTest, Failures) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: the file does not exist
    const char* suffix;   // expected end of the message
  };
  const Case cases[] = {
      {"empty", "", "EOF"},
      {"comments only", "# nothing\n", "EOF"},
      {"top-level unknown", "colour: red\n",
       "yaml: unmarshal errors:\n  line 1: field colour not found in type config.Config"},
      {"params unknown", "brumel:\n  params:\n    bogus: 1\n", "unknown field \"bogus\""},
      {"route unknown", "virtual_registry:\n  registries:\n    - name: a\n      routes:\n        - glob: x\n          y: 1\n",
       "unknown field \"y\""},
      {"signing unknown", "virtual_registry:\n  redirects:\n    signing:\n      key: k\n", "unknown field \"key\""},
      {"aws problem", "cluster:\n  discovery:\n    aws:\n      interval: soon\n",
       "aws: yaml: unmarshal errors:\n  line 4: cannot unmarshal !!str `soon` into int64"},
      {"aws unknown", "cluster:\n  discovery:\n    aws:\n      region: x\n", "aws: unknown field \"region\""},
      {"aws tag unknown", "cluster:\n  discovery:\n    aws:\n      tags:\n        - key: a\n          value: b\n",
       "aws: unknown field \"value\""},
      {"duplicate", "acme:\n  port: 1\n  port: 2\n",
       "yaml: unmarshal errors:\n  line 3: mapping key \"port\" already defined at line 2"},
      {"missing", nullptr, "no such file or directory"},
  };
  for (const Case& c : cases) {
    // Cases with content reuse f.yaml, each overwriting the one before; the case without content
    // names a path that is not created and so expects the "read" prefix.
    std::string path = c.content ? file("f.yaml", c.content) : dir_ + "/absent.yaml";
    auto merged = mergeConfigFiles({path});
    ASSERT_FALSE(merged) << c.name;
    const std::string& msg = merged.error().message();
    std::string prefix = c.content ? "failed to decode config file \"" + path + "\": "
                                   : "failed to read config file \"" + path + "\": ";
    EXPECT_TRUE(starts_with(msg, prefix)) << c.name << ": " << msg;
    EXPECT_TRUE(ends_with(msg, c.suffix)) << c.name << ": " << msg;
  }
  // A bare document marker is accepted and leaves the defaults, unlike the empty and comment-only
  // files above, which end in EOF.
  auto marker = mergeConfigFiles({file("m.yaml", "---\n")});
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->config == newDefaultConfig());
}

// A configuration path that is no regular file, or a file beyond the size
// limit, fails at once with the reason instead of blocking or filling memory.
TEST_F(LoaderTest, OnlyBoundedRegularFilesAreRead) {
  // A plain blocking open of a FIFO for reading waits for a writer, and none comes here, so a
  // loader without the file type check would hang the test.
  std::string fifo = dir_ + "/fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // One byte over the limit: 16 << 20 is 16777216, and this file holds 16777217.
  std::string big = file("big.yaml", std::string(kMaxConfigFileSize + 1, '#'));
  struct Case {
    std::string path;
    std::string suffix;
  };
  const Case cases[] = {
      {"/dev/zero", "/dev/zero is not a regular file"},
      {fifo, fifo + " is not a regular file"},
      {big, big + " is larger than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    auto merged = mergeConfigFiles({c.path});
    ASSERT_FALSE(merged) << c.path;
    EXPECT_EQ(merged.error().message(), "failed to read config file \"" + c.path + "\": " + c.suffix);
  }
}

TEST_F(LoaderTest, ReadFilesAndFileList) {
  // Clears a value inherited from the environment of the test run, which would otherwise supply
  // files.
  unsetenv("HARBELL_CONFIG");
  auto none = ReadFiles({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no configuration files given, use --config or set HARBELL_CONFIG");
  auto a = file("a.yaml", "acme:\n  email: a@example.org\n");
  auto b = file("b.yaml", "acme:\n  port: 9000\n");
  // The double colon leaves an empty entry between the two paths, which the split keeps and the
  // merge skips.
  setenv("HARBELL_CONFIG", (a + "::" + b).c_str(), 1);
  EXPECT_EQ(getConfigFiles(), (std::vector<std::string>{a, "", b}));
  auto c = ReadFiles({});
  // Unset before the assertion, since a failing ASSERT returns at once and would leave the
  // variable to later tests.
  unsetenv("HARBELL_CONFIG");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->ACME.Email, "a@example.org");
  EXPECT_EQ(c->ACME.Port, 9000);
}

TEST_F(LoaderTest, InitDir) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  auto rel = initDir({"work/sub"});
  auto empty = initDir({""});
  // The working directory belongs to the whole process, so it is restored before the results are
  // judged.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(*rel, dir_ + "/work/sub");
  EXPECT_TRUE(is_directory(*rel));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, dir_);
  // The parent is a plain file, so stat fails with something other than ENOENT and no directory
  // creation is tried.
  auto under_file = initDir({file("plain", "x") + "/sub"});
  EXPECT_FALSE(under_file);
}

// The two lists go through each accepted word, some with capitals or spaces added to cover the
// folding and trimming.
TEST(ConfigWatch, Parse) {
  for (const char* on : {"1", "t", "Y", " on ", "YES", "true", "Enable", "enabled"}) {
    auto r = parseConfigWatch(on);
    ASSERT_TRUE(r) << on;
    EXPECT_EQ(*r, std::optional<bool>(true)) << on;
  }
  for (const char* off : {"0", "f", "n", "no", "Off", "FALSE", "disable", "disabled"}) {
    auto r = parseConfigWatch(off);
    ASSERT_TRUE(r) << off;
    EXPECT_EQ(*r, std::optional<bool>(false)) << off;
  }
  auto blank = parseConfigWatch("  ");
  ASSERT_TRUE(blank);
  // Blank input is a success holding no value, which differs from the error for an unknown word.
  EXPECT_FALSE(blank->has_value());
  auto bad = parseConfigWatch("maybe");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "HARBELL_CONFIG_WATCH: unrecognized value \"maybe\", use on or off");
}

}  // namespace
}  // namespace harbell::config

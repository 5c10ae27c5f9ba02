#include "src/config/validation/switches.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "src/config/validation/schema.h"

namespace harbell::config {
namespace {

std::string slurp(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  return s;
}

struct Outcome {
  int status;
  std::string out, err;
};

Outcome validate(const std::string& yaml) {
  auto dir = std::filesystem::temp_directory_path() / ("hb-validate-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "harbell.yaml";
  std::ofstream(file) << yaml;
  ::setenv("HARBELL_CONFIG", file.c_str(), 1);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Outcome o{RunValidate(out, err), slurp(out), slurp(err)};
  std::fclose(out);
  std::fclose(err);
  std::filesystem::remove_all(dir);
  ::unsetenv("HARBELL_CONFIG");
  return o;
}

TEST(Switches, ValidateVerdicts) {
  auto good = validate("brumel:\n  http: [{address: 127.0.0.1, port: 8080}]\n");
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.out, "configuration is valid\n");
  EXPECT_EQ(good.err, "");

  // A warning of the checks goes to standard error with the errors.
  auto warned = validate("brumel:\n  http: [{address: 127.0.0.1, port: 8080}]\ncluster:\n  peers: [{url: a}]\n");
  EXPECT_EQ(warned.status, 0);
  EXPECT_EQ(warned.out, "configuration is valid\n");
  EXPECT_NE(warned.err.find("level=WARN msg=\"cluster is configured without a token"), std::string::npos) << warned.err;

  auto bad = validate("brumel:\n  http: [{port: 1092}]\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "configuration is invalid: configuration validation failed: HTTP listener 1 (all interfaces) conflicts "
            "with brumel admin_port on port 1092\n");

  // The embedded firewall's rulesets load as a start would load them.
  auto rules = std::filesystem::temp_directory_path() / ("hb-validate-rules-" + std::to_string(::getpid()));
  std::filesystem::create_directories(rules);
  std::ofstream(rules / "broken.yaml") << "rules: [oops\n";
  auto broken = validate("brumel:\n  http: [{address: 127.0.0.1, port: 8080}]\nfirewall:\n  rulesets:\n    - path: " +
                         rules.string() + "\n");
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err.rfind("configuration is invalid: configuration validation failed: firewall rulesets: "
                             "ruleset file \"" +
                                 (rules / "broken.yaml").string() + "\": decode ruleset: yaml: ",
                             0),
            0u)
      << broken.err;
  auto missing = validate("brumel:\n  http: [{address: 127.0.0.1, port: 8080}]\nfirewall:\n  rulesets:\n    - path: " +
                          (rules / "nowhere").string() + "\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "configuration is invalid: configuration validation failed: firewall rulesets: ruleset path \"" +
                             (rules / "nowhere").string() + "\": no such file or directory\n");
  std::filesystem::remove_all(rules);

  ::unsetenv("HARBELL_CONFIG");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(RunValidate(out, err), 1);
  EXPECT_EQ(slurp(err),
            "configuration is invalid: no configuration files given, use --config or set HARBELL_CONFIG\n");
  std::fclose(out);
  std::fclose(err);
}

TEST(Switches, SchemaIsWrittenUnchanged) {
  std::FILE* out = std::tmpfile();
  EXPECT_EQ(RunSchema(out), 0);
  EXPECT_EQ(slurp(out), Schema());
  std::fclose(out);
}

}  // namespace
}  // namespace harbell::config

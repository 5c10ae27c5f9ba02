/*
 * Checks the parser from both sides: program trees unpacked from the golden files must parse, and
 * a table of broken programs must fail with the right message. A last case nests parentheses far
 * past the depth limit and expects a refusal instead of a stack overflow.
 */
#include "engine/bclrun/parse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"

namespace harbell::bclrun {
namespace {

// The parser reads every program tree harbell generates (the golden trees
// of the generation tests).
TEST(Parse, ReadsEveryGeneratedTree) {
  std::string golden = std::string(std::getenv("HARBELL_SOURCE_DIR") ? std::getenv("HARBELL_SOURCE_DIR") : "../..") +
                       "/src/bcl/testdata/golden";
  // Counts the parsed programs, so the test cannot pass by finding none.
  int mains = 0;
  for (const auto& entry : std::filesystem::directory_iterator(golden)) {
    if (entry.path().extension() != ".txt") continue;
    auto text = read_file(entry.path().string());
    ASSERT_TRUE(text);
    // The process id keeps test runs at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("bclrun_golden_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::istringstream in(*text);
    std::string line;
    std::ofstream out;
    std::vector<std::string> programs;
    while (std::getline(in, line)) {
      if (line.rfind("== ", 0) == 0) {
        // A header line is "== ", a path, a space and a last field. Cutting at the last space
        // drops that field and keeps spaces within the path.
        std::string rel = line.substr(3, line.rfind(' ') - 3);
        auto p = dir / rel;
        std::filesystem::create_directories(p.parent_path());
        out.close();
        out.open(p);
        // Other files are written out but reached just through includes.
        if (p.filename() == "main.bcl" || p.filename() == "root.bcl") programs.push_back(p.string());
        continue;
      }
      out << line << "\n";
    }
    // Flushes the last file before the parser reads it.
    out.close();
    // Like the engine's bcl_path: the program's own directory, then every
    // directory of the tree (user programs include shared files).
    std::string dirs;
    for (const auto& d : std::filesystem::recursive_directory_iterator(dir)) {
      if (d.is_directory()) dirs += ":" + d.path().string();
    }
    for (const auto& p : programs) {
      auto prog = parse_program(p, std::filesystem::path(p).parent_path().string() + ":" + dir.string() + dirs);
      // The message after << is built on failure alone, so error() is not asked of a good result.
      EXPECT_TRUE(prog) << entry.path().filename() << " " << p << ": " << prog.error().message();
      if (prog) EXPECT_FALSE((*prog)->subs["bcl_recv"].empty()) << p;
      ++mains;
    }
    std::filesystem::remove_all(dir);
  }
  EXPECT_GT(mains, 0);
}

TEST(Parse, RefusesWhatItCannotRead) {
  // message is a part of the expected error, not the whole text.
  struct Case {
    std::string src, message;
  } cases[] = {
      {"bcl 4.0;", "Expected '4.1'"},
      {"bcl 4.1;\nsub x { set req.url = \"a; }", "Unterminated string"},
      {"bcl 4.1;\nsub x { return (synth(200); }", "Expected ')'"},
      {"bcl 4.1;\nsub x { }\nsub x { }", "defined twice"},
      {"bcl 4.1;\nbackend b { .port = 10parsecs; }", "Unknown unit"},
      {"bcl 4.1;\nsub x { if (a == b == c) { } }", "Expected ')'"},
      {"bcl 4.1;\nsub x { 42; }", "Expected a statement"},
      {"bcl 4.1;\nsub x {", "Expected '}'"},
      // A prefix past int's range once converted with undefined behaviour.
      {"bcl 4.1;\nacl a { \"10.0.0.0\"/99999999999999999999; }", "a prefix length from 0 to 128"},
      {"bcl 4.1;\nacl a { \"10.0.0.0\"/129; }", "a prefix length from 0 to 128"},
      {"bcl 4.1;\nacl a { \"10.0.0.0\"/8.5; }", "a prefix length from 0 to 128"},
  };
  for (const auto& c : cases) {
    auto p = parse_source("t.bcl", c.src, "");
    // Must stop the test here, since the lines below read the error.
    ASSERT_FALSE(p) << c.src;
    EXPECT_NE(p.error().message().find("Message from BCC-compiler:"), std::string::npos);
    EXPECT_NE(p.error().message().find(c.message), std::string::npos) << c.src << " -> " << p.error().message();
  }
}

TEST(Parse, DeepExpressionsAreRefusedNotOverflowed) {
  // The limit of 1000 on the expression depth is met long before the 5000th parenthesis.
  std::string deep = "bcl 4.1;\nsub x { set req.http.a = " + std::string(5000, '(') + "1" + std::string(5000, ')') + "; }";
  EXPECT_FALSE(parse_source("t.bcl", deep, ""));
}

}  // namespace
}  // namespace harbell::bclrun

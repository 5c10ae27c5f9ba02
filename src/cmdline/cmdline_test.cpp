/*
 * Runs argument lists through the switch parser and compares what comes out with tables of
 * expected results. A shared helper registers the same three switches on a fresh parser for each
 * list and gathers the outcome, switch values, complaint and leftover arguments in one record.
 * Accepted spellings, exact complaint texts, and the help and usage output are checked in separate
 * tests.
 */
#include "src/cmdline/cmdline.h"

#include <gtest/gtest.h>

namespace harbell::cmdline {
namespace {

struct Parsed {
  Parser::Outcome outcome;
  bool version = false;
  bool defaults = false;
  std::string config;
  std::string complaint;
  std::vector<std::string> rest;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p{};
  // The parser writes switch values through the pointers registered below, so p has to be in place
  // before Parse runs; the complaint and leftovers are taken afterwards, while the parser still
  // exists.
  Parser parser("harbell");
  parser.Bool("version", &p.version, "Print the version and exit");
  parser.Bool("defaults", &p.defaults, "Print defaults and exit");
  parser.String("config", &p.config, "path", "Path to configuration file");
  p.outcome = parser.Parse(args);
  p.complaint = parser.Complaint();
  p.rest = parser.Rest();
  return p;
}

TEST(Parser, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    bool version, defaults;
    std::string config;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, false, false, "", {}},
      {{"-version"}, true, false, "", {}},
      {{"--version"}, true, false, "", {}},
      {{"-version=false", "-defaults=1"}, false, true, "", {}},
      {{"--defaults=TRUE", "-version=t"}, true, true, "", {}},
      {{"-config=a.yaml"}, false, false, "a.yaml", {}},
      {{"--config", "b.yaml"}, false, false, "b.yaml", {}},
      {{"-config="}, false, false, "", {}},
      // The value of a value switch is the next argument, whatever it is.
      {{"-config", "-version"}, false, false, "-version", {}},
      {{"-config=a=b"}, false, false, "a=b", {}},
      {{"-config=x", "-config=y"}, false, false, "y", {}},
      // A boolean switch takes no separate value: "false" ends the switches.
      {{"-version", "false", "-defaults"}, true, false, "", {"false", "-defaults"}},
      {{"run", "-version"}, false, false, "", {"run", "-version"}},
      {{"-", "-version"}, false, false, "", {"-", "-version"}},
      {{"--", "-version"}, false, false, "", {"-version"}},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    Parsed p = parse(c.args);
    // A refused list ends the test here, since its switch values would mean nothing; the complaint
    // in the message says why it was refused.
    ASSERT_EQ(p.outcome, Parser::Outcome::kOk) << label << ": " << p.complaint;
    EXPECT_EQ(p.version, c.version) << label;
    EXPECT_EQ(p.defaults, c.defaults) << label;
    EXPECT_EQ(p.config, c.config) << label;
    EXPECT_EQ(p.rest, c.rest) << label;
  }
}

TEST(Parser, Complaints) {
  // Switch names are case-sensitive, and an unknown one is reported with a single dash: --nosuch=1
  // gives -nosuch without its value. Bad syntax is quoted as typed instead.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nosuch"}, "unknown switch: -nosuch"},
      {{"--nosuch=1"}, "unknown switch: -nosuch"},
      {{"-version", "-Version"}, "unknown switch: -Version"},
      {{"-config"}, "switch needs a value: -config"},
      {{"-version=yes"}, "invalid value \"yes\" for switch -version: want true or false"},
      {{"-version="}, "invalid value \"\" for switch -version: want true or false"},
      {{"---version"}, "bad switch syntax: ---version"},
      {{"-=x"}, "bad switch syntax: -=x"},
  };
  for (const auto& [args, want] : cases) {
    Parsed p = parse(args);
    EXPECT_EQ(p.outcome, Parser::Outcome::kError) << want;
    EXPECT_EQ(p.complaint, want);
  }
}

TEST(Parser, HelpAndUsage) {
  // Help is answered although no such switch was registered, even with a value attached.
  for (auto arg : {"-h", "--help", "-help=x"}) EXPECT_EQ(parse({arg}).outcome, Parser::Outcome::kHelp) << arg;
  bool b = false;
  std::string s;
  Parser parser("harbell");
  // Registered as zeta then alpha but expected as alpha then zeta, so the listing has to be sorted
  // by name.
  parser.Bool("zeta", &b, "Last one");
  parser.String("alpha", &s, "path", "First one");
  EXPECT_EQ(parser.Usage(),
            "Usage: harbell [switches]\n"
            "  -alpha path\n        First one\n"
            "  -zeta\n        Last one\n");
}

}  // namespace
}  // namespace harbell::cmdline

/*
 * These tests run the checker on whole small programs and compare what it answers: the labels,
 * subroutine names and files of an accepted program, or the message of a refused one. Most
 * programs are passed as text to check_source under the name t.bcl. Those that need includes are
 * written by the fixture into a temporary directory of their own and read with check_program. The
 * two table tests compare whole messages, so the wording, the line and the column are part of what
 * they fix, and a change to a message must be made here too.
 */
#include "engine/bclcheck/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"

namespace harbell::bclcheck {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One accepted program that touches much of the dialect at once: three comment styles, an inline
// and a named probe, negated acl entries, both spellings of else-if, and strings in plain,
// triple-quoted and {"..."} form. The order of the declarations matters. Probe p1 stands before
// backend b1, and routes is created in bcl_init before hb_route uses it, because an object used
// before its declaration is refused. The raw string keeps quotes and backslashes such as those in
// "^/readyz(\?.*)?$" exactly as the checker sees them.
constexpr const char* kGood = R"BCL(bcl 4.1;
import std;
import rewrite;
import accounting;
# a comment
// another
/* and a
   block comment */
backend default none;
probe p1 { .url = "/healthz"; .interval = 5s; .timeout = 2s; .window = 8; .threshold = 3; }
backend b1 { .host = "127.0.0.1"; .port = "8080"; .probe = p1; }
backend b2 { .host = "::1"; .port = "8081"; .probe = { .url = "/"; .expected_response = 200; }; }
acl purgers { "127.0.0.1"; "::1"; "10.0.0.0"/8; !"10.1.0.0"/16; }

sub bcl_init {
  new routes = rewrite.ruleset("""
glob "npm[.:]*" "npm"
exact "npm" "npm"
regex "^/v2/(.*)$" "oci"
glob "*" ""
""");
  accounting.create_namespace("other");
}

sub hb_route {
  set req.http.HB-Route = routes.match(req.http.Host);
}

sub bcl_recv {
  if (req.url == "/healthz") {
    return (synth(200));
  } elseif (req.method == "PURGE" && !(client.ip ~ purgers)) {
    return (synth(403, "Forbidden"));
  } else if (req.url ~ "^/readyz(\?.*)?$") {
    set req.backend_hint = b1;
  } else {
    call hb_route;
  }
  set req.url = regsub(req.url, "^/+", "/");
  std.log("HB: " + req.url);
  set req.http.X-Len = std.integer(req.http.Content-Length, 0) + 1;
  unset req.http.Cookie;
  if (req.http.HB-Route == "npm") {
    return (label(label_npm));
  }
}

sub bcl_synth {
  synthetic({"long "body" text"});
  return (deliver);
}

sub bcl_backend_response {
  set beresp.ttl = 1w;
  set beresp.grace = 100y;
}
)BCL";

// Gives each test a fresh directory, since GoogleTest builds a new fixture object per test. Files
// written by one test can therefore not be found by the include search of another.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/bclcheck-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The result is dropped on purpose: a failed clean-up does not turn a passed test into a failed
  // one.
  void TearDown() override { (void)remove_all(dir_); }
  // Takes a name relative to the temporary directory, which may hold a subdirectory such as
  // "a/main.bcl", and returns the full path. The checks use EXPECT because the ASSERT macros
  // return without a value and so do not compile in a function that returns a string.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = path_join(dir_, name);
    // The parent directory has to exist before the file is written; for "b/lib.bcl" this creates
    // b.
    EXPECT_TRUE(make_dirs(path_dir(path)));
    EXPECT_TRUE(write_file_atomic(path, text));
    return path;
  }
  // Absolute path of the temporary directory without a slash at its end, set in SetUp and removed
  // with its content in TearDown.
  std::string dir_;
};

TEST_F(CheckTest, AcceptsAProgramUsingTheDialect) {
  // The program includes nothing, so the empty search path plays no part. No label_exists is given
  // either, so label_npm passes without being looked up.
  auto r = check_source("main.bcl", kGood, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->labels, std::vector<std::string>{"label_npm"});
  // The names come back sorted, not in the order of the text: bcl_init is defined first but stands
  // second here, and hb_route comes last.
  EXPECT_EQ(r->subroutines,
            (std::vector<std::string>{"bcl_backend_response", "bcl_init", "bcl_recv", "bcl_synth", "hb_route"}));
}

TEST_F(CheckTest, ResolvesIncludesThroughTheSearchPath) {
  // Two search directories, so that a file missing from the first has to be found in the second.
  std::string a = dir_ + "/a", b = dir_ + "/b";
  // The main file has one relative and one absolute include. dir_ starts with a slash, so
  // substr(1) removes it and the literal "/" puts it back: the result equals dir_ + "/abs.bcl".
  // Both helpers are called here but defined only in the included files.
  write("a/main.bcl", "bcl 4.1;\nimport std;\ninclude \"lib.bcl\";\ninclude \"/" + dir_.substr(1) +
                          "/abs.bcl\";\nsub bcl_recv { call helper; call other; }\n");
  // This file shows three rules at once. An included file may repeat the version line, it may use
  // std although only the main file imports it, and it may define bcl_recv a second time.
  // Repeating a built-in subroutine is accepted, while a second definition of an own one is
  // refused, as the "redefined subroutine" case below shows.
  write("b/lib.bcl", "bcl 4.1;\nsub helper { std.log(\"x\"); }\nsub bcl_recv { return (pass); }\n");
  // No version line here: an included file can do without it, and the main file cannot. The body
  // may be empty.
  write("abs.bcl", "sub other { }\n");
  // lib.bcl does not exist in a, so the search goes on to b.
  auto r = check_program(a + "/main.bcl", a + ":" + b);
  ASSERT_TRUE(r) << r.error().message();
  // The order is that of the include statements, and each path is the resolved one: lib.bcl
  // appears under b although the program names it without a directory.
  EXPECT_EQ(r->files, (std::vector<std::string>{a + "/main.bcl", b + "/lib.bcl", dir_ + "/abs.bcl"}));

  // Without b on the path the include is refused where it is written.
  auto missing = check_program(a + "/main.bcl", a);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("Message from BCC-compiler:\nCannot find include file 'lib.bcl'"));
  // The position is that of the file name's opening quote in the including file: "include " takes
  // eight columns, so the quote is at 9.
  EXPECT_THAT(missing.error().message(), HasSubstr("('" + a + "/main.bcl' Line 3 Pos 9)"));

  // An empty search path means the main file's directory.
  write("c/main.bcl", "bcl 4.1;\ninclude \"x.bcl\";\n");
  write("c/x.bcl", "sub bcl_recv { }\n");
  // Only the main file's directory holds x.bcl, so this passes only if the empty search path falls
  // back to that directory and not to the current one.
  EXPECT_TRUE(check_program(dir_ + "/c/main.bcl", ""));
}

TEST_F(CheckTest, ReportsFaultsInIncludedFilesWithTheirOwnName) {
  write("main.bcl", "bcl 4.1;\ninclude \"inc.bcl\";\n");
  write("inc.bcl", "sub bcl_recv {\n  set req.url = ;\n}\n");
  auto r = check_program(dir_ + "/main.bcl", dir_);
  ASSERT_FALSE(r);
  // The message must name inc.bcl and count lines from its own start, not from the start of the
  // main file or of the joined text.
  EXPECT_EQ(r.error().message(),
            "Message from BCC-compiler:\nExpected an expression got ';'\n('" + dir_ + "/inc.bcl' Line 2 Pos 17)");

  // A file that includes itself is the shortest cycle. It has to end in a refusal, since following
  // the include without a check would never finish.
  write("loop.bcl", "bcl 4.1;\ninclude \"loop.bcl\";\n");
  auto loop = check_program(dir_ + "/loop.bcl", dir_);
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().message(), HasSubstr("Include cycle"));

  // A main file that cannot be read is reported as a refusal as well.
  EXPECT_FALSE(check_program(dir_ + "/absent.bcl", dir_));
}

TEST_F(CheckTest, RefusesEachFaultKindAtItsPosition) {
  struct Case {
    // Used only in the failure output, to tell which row of the table went wrong.
    const char* name;
    std::string source;
    std::string message;  // expected text after the header line
  } cases[] = {
      {"no version", "backend default none;\n", "Expected 'bcl 4.1;' at the beginning of the program\n('t.bcl' Line 1 Pos 1)"},
      {"old version", "bcl 4.0;\n", "Only BCL version 4.1 is supported\n('t.bcl' Line 1 Pos 5)"},
      {"missing semicolon", "bcl 4.1;\nsub bcl_recv {\n  set req.url = \"/\"\n}\n", "Expected ';' got '}'\n('t.bcl' Line 4 Pos 1)"},
      {"unterminated string", "bcl 4.1;\nsub bcl_recv { set req.url = \"/x;\n}\n", "Unterminated string\n('t.bcl' Line 2 Pos 30)"},
      {"unknown unit", "bcl 4.1;\nsub bcl_backend_response { set beresp.ttl = 5q; }\n", "Unknown unit 'q'\n('t.bcl' Line 2 Pos 45)"},
      {"unknown module", "bcl 4.1;\nimport nosuch;\n", "Could not find module 'nosuch' (not offered by this engine)\n('t.bcl' Line 2 Pos 8)"},
      {"module not imported", "bcl 4.1;\nsub bcl_recv { std.log(\"x\"); }\n", "Module 'std' is not imported\n('t.bcl' Line 2 Pos 16)"},
      {"unknown function", "bcl 4.1;\nimport std;\nsub bcl_recv { std.toupper(\"x\"); }\n", "Function 'std.toupper' is not offered by module 'std'\n('t.bcl' Line 3 Pos 16)"},
      {"unknown builtin function", "bcl 4.1;\nsub bcl_recv { set req.url = lower(req.url); }\n", "Unknown function 'lower'\n('t.bcl' Line 2 Pos 30)"},
      {"unknown method", "bcl 4.1;\nimport rewrite;\nsub bcl_init { new r = rewrite.ruleset(\"\"); }\nsub bcl_recv { set req.url = r.lookup(req.url); }\n", "Object 'r' of class 'ruleset' has no method 'lookup'\n('t.bcl' Line 4 Pos 30)"},
      {"undefined subroutine", "bcl 4.1;\nsub bcl_recv {\n  call hb_nothing;\n}\n", "Subroutine 'hb_nothing' is not defined\n('t.bcl' Line 3 Pos 8)"},
      {"redefined subroutine", "bcl 4.1;\nsub a { }\nsub a { }\n", "Subroutine 'a' redefined (first defined at 't.bcl' Line 2 Pos 5)\n('t.bcl' Line 3 Pos 5)"},
      {"unknown builtin subroutine", "bcl 4.1;\nsub bcl_rcv { }\n", "Unknown built-in subroutine 'bcl_rcv'\n('t.bcl' Line 2 Pos 5)"},
      {"backend used before declaration", "bcl 4.1;\nsub bcl_recv { set req.backend_hint = late; }\nbackend late none;\n", "Object 'late' used before its declaration ('t.bcl' Line 3 Pos 9)\n('t.bcl' Line 2 Pos 39)"},
      {"object used before creation", "bcl 4.1;\nimport rewrite;\nsub bcl_recv { set req.url = r.match(req.url); }\nsub bcl_init { new r = rewrite.ruleset(\"\"); }\n", "Object 'r' used before its declaration ('t.bcl' Line 4 Pos 20)\n('t.bcl' Line 3 Pos 30)"},
      {"undeclared acl", "bcl 4.1;\nsub bcl_recv { if (client.ip ~ nobody) { return (synth(403)); } }\n", "Symbol not found: 'nobody'\n('t.bcl' Line 2 Pos 32)"},
      {"probe used before declaration", "bcl 4.1;\nbackend b { .host = \"h\"; .probe = p; }\nprobe p { .url = \"/\"; }\n", "Object 'p' used before its declaration ('t.bcl' Line 3 Pos 7)\n('t.bcl' Line 2 Pos 35)"},
      {"new outside init", "bcl 4.1;\nimport rewrite;\nsub bcl_recv { new r = rewrite.ruleset(\"\"); }\n", "Objects can only be created in bcl_init\n('t.bcl' Line 3 Pos 16)"},
      {"bad regex operator", "bcl 4.1;\nsub bcl_recv { if (req.url ~ \"^/(a\") { return (pass); } }\n", "Regexp compilation error: missing closing parenthesis at offset 4 in \"^/(a\"\n('t.bcl' Line 2 Pos 30)"},
      {"bad regsub", "bcl 4.1;\nsub bcl_recv { set req.url = regsub(req.url, \"[\", \"\"); }\n", "Regexp compilation error: missing terminating ] for character class at offset 1 in \"[\"\n('t.bcl' Line 2 Pos 46)"},
      {"bad ruleset regex", "bcl 4.1;\nimport rewrite;\nsub bcl_init {\n  new r = rewrite.ruleset(\"\"\"\nglob \"*\" \"a\"\nregex \"(\" \"b\"\n\"\"\");\n}\n", "Regexp compilation error: missing closing parenthesis at offset 1 in \"(\"\n('t.bcl' Line 6 Pos 1)"},
      {"bad ruleset kind", "bcl 4.1;\nimport rewrite;\nsub bcl_init { new r = rewrite.ruleset({\"prefix \"a\"\"}); }\n", "Rule kind must be glob, exact or regex, not 'prefix'\n('t.bcl' Line 3 Pos 40)"},
      {"template braces", "bcl 4.1;\nsub bcl_recv {\n  set req.http.X = \"{{ .Name }}\";\n}\n", "Template leftover '{{'\n('t.bcl' Line 3 Pos 21)"},
      {"template no value", "bcl 4.1;\nbackend b { .host = \"<no value>\"; }\n", "Template leftover '<no value>'\n('t.bcl' Line 2 Pos 22)"},
      {"bad acl address", "bcl 4.1;\nacl a { \"10.0.0.300\"; }\n", "'10.0.0.300' is not an IP address\n('t.bcl' Line 2 Pos 9)"},
      {"bad acl prefix", "bcl 4.1;\nacl a { \"10.0.0.0\"/33; }\n", "Invalid prefix length '33'\n('t.bcl' Line 2 Pos 20)"},
      {"unknown action", "bcl 4.1;\nsub bcl_recv { return (teleport); }\n", "Unknown action 'teleport'\n('t.bcl' Line 2 Pos 24)"},
      {"set of a non-variable", "bcl 4.1;\nsub bcl_recv { set foo.bar = 1; }\n", "Cannot set or unset 'foo.bar'\n('t.bcl' Line 2 Pos 20)"},
      {"duplicate backend", "bcl 4.1;\nbackend a none;\nbackend a none;\n", "Object 'a' redefined (first defined at 't.bcl' Line 2 Pos 9)\n('t.bcl' Line 3 Pos 9)"},
      {"nesting", "bcl 4.1;\nsub bcl_recv { set req.url = " + std::string(300, '(') + "1" + std::string(300, ')') + "; }\n", "Nesting too deep\n('t.bcl' Line 2 Pos 229)"},
      {"unterminated block", "bcl 4.1;\nsub bcl_recv {\n", "Expected '}' got 'EOF'\n('t.bcl' Line 3 Pos 1)"},
  };
  for (const auto& c : cases) {
    auto r = check_source("t.bcl", c.source, "");
    // ASSERT ends the test here if a program is accepted, so that error() is read only from a
    // refusal.
    ASSERT_FALSE(r) << c.name;
    // The header line is the same for every fault and is added here, which keeps the rows down to
    // the fault and its position.
    EXPECT_EQ(r.error().message(), "Message from BCC-compiler:\n" + c.message) << c.name;
  }
}

// Each rule stands in for a fault the engine's compiler refuses: a refused
// program and the nearest program it accepts.
TEST_F(CheckTest, RefusesWhatTheEngineCompilerRefusesAndAcceptsItsNeighbour) {
  // The pairs show where each fault is placed. A wrong type or enum name is reported at the
  // argument, a missing or surplus argument at the function name. A forbidden action is reported
  // at its return, even when that stands in a called subroutine, and "reached through" names the
  // subroutine holding the return: with a calling b it is b, not a. Joined patterns are compiled
  // as one text and placed at their first literal, so "^/(a" + "|b" fails at offset 6 of "^/(a|b".
  struct Case {
    const char* name;
    std::string refused;
    std::string message;  // expected text after the header line
    // Differs from the refused program as little as possible, to pin down the border of the rule.
    // For example, \0 is accepted as a group reference, and "(?:x)(y)" counts as one group because
    // the first does not capture.
    std::string accepted;
  } cases[] = {
      // Actions and the subroutines they end.
      {"restart in a backend fetch",
       "bcl 4.1;\nsub bcl_backend_fetch { return (restart); }\n",
       "Action 'restart' is not allowed in 'bcl_backend_fetch'; allowed: fail abandon fetch error\n('t.bcl' Line 2 Pos 33)",
       "bcl 4.1;\nsub bcl_deliver { return (restart); }\n"},
      {"restart reached through a call",
       "bcl 4.1;\nsub hb_again {\n  return (restart);\n}\nsub bcl_recv { call hb_again; }\n"
       "sub bcl_backend_fetch { call hb_again; }\n",
       "Action 'restart' is not allowed in 'bcl_backend_fetch' (reached through 'hb_again'); allowed: fail abandon "
       "fetch error\n('t.bcl' Line 3 Pos 11)",
       "bcl 4.1;\nsub hb_again {\n  return (restart);\n}\nsub bcl_recv { call hb_again; }\n"},
      {"lookup outside the hash step",
       "bcl 4.1;\nsub bcl_recv { return (lookup); }\n",
       "Action 'lookup' is not allowed in 'bcl_recv'; allowed: fail synth restart pass pipe hash label\n('t.bcl' Line 2 Pos 24)",
       "bcl 4.1;\nsub bcl_hash { return (lookup); }\n"},
      {"deliver in a backend fetch through two calls",
       "bcl 4.1;\nsub a { call b; }\nsub b { return (deliver); }\nsub bcl_backend_fetch { call a; }\n",
       "Action 'deliver' is not allowed in 'bcl_backend_fetch' (reached through 'b'); allowed: fail abandon fetch "
       "error\n('t.bcl' Line 3 Pos 17)",
       "bcl 4.1;\nsub a { call b; }\nsub b { return (deliver); }\nsub bcl_backend_response { call a; }\n"},
      // Group references of regsub replacements.
      {"regsub group beyond the pattern",
       "bcl 4.1;\nsub bcl_recv { set req.url = regsub(req.url, \"^/(a)/b$\", \"\\2\"); }\n",
       "Replacement of 'regsub' refers to group \\2 but the pattern has 1 group\n('t.bcl' Line 2 Pos 58)",
       "bcl 4.1;\nsub bcl_recv { set req.url = regsub(req.url, \"^/(a)/(b)$\", \"\\2\\1\\0\"); }\n"},
      {"regsuball group without any group",
       "bcl 4.1;\nsub bcl_recv { set req.url = regsuball(req.url, \"x\", \"<\\1>\"); }\n",
       "Replacement of 'regsuball' refers to group \\1 but the pattern has 0 groups\n('t.bcl' Line 2 Pos 54)",
       "bcl 4.1;\nsub bcl_recv { set req.url = regsuball(req.url, \"(?:x)(y)\", \"<\\1>\"); }\n"},
      // Argument counts.
      {"too few arguments",
       "bcl 4.1;\nimport std;\nsub bcl_recv { set req.http.X = std.integer(req.http.Y); }\n",
       "Missing argument 'fallback' of 'std.integer'\n('t.bcl' Line 3 Pos 33)",
       "bcl 4.1;\nimport std;\nsub bcl_recv { set req.http.X = std.integer(req.http.Y, 0); }\n"},
      {"too many arguments",
       "bcl 4.1;\nimport std;\nsub bcl_recv { std.log(\"a\", \"b\"); }\n",
       "Too many arguments for 'std.log' (it takes 1)\n('t.bcl' Line 3 Pos 16)",
       "bcl 4.1;\nimport std;\nsub bcl_recv { std.log(\"a\" + \"b\"); }\n"},
      {"regsub with two arguments",
       "bcl 4.1;\nsub bcl_recv { set req.url = regsub(req.url, \"a\"); }\n",
       "Missing argument 'replacement' of 'regsub'\n('t.bcl' Line 2 Pos 30)",
       "bcl 4.1;\nsub bcl_recv { set req.url = regsub(req.url, \"a\", \"b\"); }\n"},
      {"method argument count",
       "bcl 4.1;\nimport cubby;\nsub bcl_init { new s = cubby.store(); }\nsub bcl_recv { s.set(\"k\"); }\n",
       "Missing argument 'value' of 's.set'\n('t.bcl' Line 4 Pos 16)",
       "bcl 4.1;\nimport cubby;\nsub bcl_init { new s = cubby.store(); }\nsub bcl_recv { s.set(\"k\", \"v\"); }\n"},
      {"unknown named argument",
       "bcl 4.1;\nimport urlkit;\nsub bcl_recv { set req.http.X = urlkit.query_get(\"a\", raw = true); }\n",
       "'urlkit.query_get' has no argument named 'raw'\n('t.bcl' Line 3 Pos 55)",
       "bcl 4.1;\nimport urlkit;\nsub bcl_recv { set req.http.X = urlkit.query_get(\"a\", decode = false); }\n"},
      {"argument given twice",
       "bcl 4.1;\nimport urlkit;\nsub bcl_recv { set req.http.X = urlkit.format(\"path\", part = \"host\"); }\n",
       "Argument 'part' of 'urlkit.format' given twice\n('t.bcl' Line 3 Pos 33)",
       "bcl 4.1;\nimport urlkit;\nsub bcl_recv { set req.http.X = urlkit.format(part = \"host\"); }\n"},
      {"constructor arguments",
       "bcl 4.1;\nimport rewrite;\nsub bcl_init { new r = rewrite.ruleset(); }\n",
       "Missing argument 'rules' of 'rewrite.ruleset'\n('t.bcl' Line 3 Pos 24)",
       "bcl 4.1;\nimport rewrite;\nsub bcl_init { new r = rewrite.ruleset({\"glob \"*\" \"\"\"}); }\n"},
      // Argument types.
      {"integer where a duration goes",
       "bcl 4.1;\nimport std;\nsub bcl_backend_response { set beresp.ttl = std.duration(req.http.X, 0); }\n",
       "Argument 'fallback' of 'std.duration' must be DURATION, got INT\n('t.bcl' Line 3 Pos 70)",
       "bcl 4.1;\nimport std;\nsub bcl_backend_response { set beresp.ttl = std.duration(req.http.X, 0s); }\n"},
      {"string where an integer goes",
       "bcl 4.1;\nimport http;\nsub bcl_recv { http.init(\"85\"); }\n",
       "Argument 'id' of 'http.init' must be INT, got STRING\n('t.bcl' Line 3 Pos 26)",
       "bcl 4.1;\nimport http;\nsub bcl_recv { http.init(85); }\n"},
      {"string where a backend goes",
       "bcl 4.1;\nimport std;\nsub bcl_recv { if (std.healthy(\"b\")) { return (pass); } }\n",
       "Argument 'backend' of 'std.healthy' must be BACKEND, got STRING\n('t.bcl' Line 3 Pos 32)",
       "bcl 4.1;\nimport std;\nbackend b { .host = \"127.0.0.1\"; }\nsub bcl_recv { if (std.healthy(b)) { return (pass); } }\n"},
      {"enum name not offered",
       "bcl 4.1;\nimport hdrkit;\nsub bcl_recv { hdrkit.delete_regex(BEREQ, \"^X-\"); }\n",
       "Argument 'where' of 'hdrkit.delete_regex' must be one of REQ|RESP, got 'BEREQ'\n('t.bcl' Line 3 Pos 36)",
       "bcl 4.1;\nimport hdrkit;\nsub bcl_recv { hdrkit.delete_regex(REQ, \"^X-\"); }\n"},
      {"string where an enum goes",
       "bcl 4.1;\nimport rewrite;\nsub bcl_init { new r = rewrite.ruleset({\"glob \"*\" \"\"\"}); }\n"
       "sub bcl_recv { set req.http.X = r.rewrite(req.url, mode = \"only_matching\"); }\n",
       "Argument 'mode' of 'r.rewrite' must be one of ONLY_MATCHING, got 'STRING'\n('t.bcl' Line 4 Pos 59)",
       "bcl 4.1;\nimport rewrite;\nsub bcl_init { new r = rewrite.ruleset({\"glob \"*\" \"\"\"}); }\n"
       "sub bcl_recv { set req.http.X = r.rewrite(req.url, mode = ONLY_MATCHING); }\n"},
      {"text where a blob goes",
       "bcl 4.1;\nimport crypto;\nsub bcl_recv { set req.http.X = crypto.hex_encode(req.http.Y); }\n",
       "Argument 'blob' of 'crypto.hex_encode' must be BLOB, got STRING\n('t.bcl' Line 3 Pos 51)",
       "bcl 4.1;\nimport crypto;\nsub bcl_recv { set req.http.X = crypto.hex_encode(crypto.hash(SHA256, req.http.Y)); }\n"},
      {"synth status as text",
       "bcl 4.1;\nsub bcl_recv { return (synth(\"404\")); }\n",
       "Argument 'status' of 'synth' must be INT, got STRING\n('t.bcl' Line 2 Pos 30)",
       "bcl 4.1;\nsub bcl_recv { return (synth(404, \"Not \" + \"Found\")); }\n"},
      // Patterns made of constants are compiled whole.
      {"concatenated match pattern",
       "bcl 4.1;\nsub bcl_recv { if (req.url ~ \"^/(a\" + \"|b\") { return (pass); } }\n",
       "Regexp compilation error: missing closing parenthesis at offset 6 in \"^/(a|b\"\n('t.bcl' Line 2 Pos 30)",
       "bcl 4.1;\nsub bcl_recv { if (req.url ~ \"^/(a\" + \"|b)\") { return (pass); } }\n"},
      {"concatenated regsub pattern",
       "bcl 4.1;\nsub bcl_recv { set req.url = regsub(req.url, \"[\" + \"a\", \"\"); }\n",
       "Regexp compilation error: missing terminating ] for character class at offset 2 in \"[a\"\n('t.bcl' Line 2 Pos 46)",
       "bcl 4.1;\nsub bcl_recv { set req.url = regsub(req.url, \"[\" + \"a]\", \"\"); }\n"},
      {"concatenated pattern argument",
       "bcl 4.1;\nimport bodyedit;\nsub bcl_backend_response { bodyedit.substitute(\"(\" + \"x\", \"y\"); }\n",
       "Regexp compilation error: missing closing parenthesis at offset 2 in \"(x\"\n('t.bcl' Line 3 Pos 48)",
       "bcl 4.1;\nimport bodyedit;\nsub bcl_backend_response { bodyedit.substitute(\"(\" + \"x)\", \"y\"); }\n"},
      {"group reference into a concatenated pattern",
       "bcl 4.1;\nsub bcl_recv { set req.url = regsub(req.url, \"^(a)\" + \"b\", \"\\2\"); }\n",
       "Replacement of 'regsub' refers to group \\2 but the pattern has 1 group\n('t.bcl' Line 2 Pos 60)",
       "bcl 4.1;\nsub bcl_recv { set req.url = regsub(req.url, \"^(a)\" + \"(b)\", \"\\2\"); }\n"},
  };
  for (const auto& c : cases) {
    auto r = check_source("t.bcl", c.refused, "");
    // As in the table above, an accepted program ends the test before error() is read.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "Message from BCC-compiler:\n" + c.message) << c.name;
    // The second half guards against a check that is too strict: a checker that refused everything
    // with the right message would pass the first half alone.
    auto good = check_source("t.bcl", c.accepted, "");
    // The message is read only when the neighbour was refused, to show why; an accepted result
    // holds no error.
    EXPECT_TRUE(good) << c.name << ": " << (good ? "" : good.error().message());
  }
}

TEST_F(CheckTest, AsksAboutLabels) {
  CheckOptions opts;
  // Stands in for the set of labels that exist. The checker passes the bare name, so the
  // comparison is with label_npm and not with label(label_npm).
  opts.label_exists = [](std::string_view l) { return l == "label_npm"; };
  EXPECT_TRUE(check_source("t.bcl", "bcl 4.1;\nsub bcl_recv { return (label(label_npm)); }\n", "", opts));
  // The same program but for the label name, so the refusal can come only from the answer of
  // label_exists.
  auto r = check_source("t.bcl", "bcl 4.1;\nsub bcl_recv { return (label(label_pypi)); }\n", "", opts);
  ASSERT_FALSE(r);
  // The position points at the name inside label(...), at column 30, not at the return.
  EXPECT_EQ(r.error().message(),
            "Message from BCC-compiler:\nLabel 'label_pypi' does not exist\n('t.bcl' Line 2 Pos 30)");
}

}  // namespace
}  // namespace harbell::bclcheck

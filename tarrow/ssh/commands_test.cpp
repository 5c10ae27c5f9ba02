/*
 * Checks the command helpers and the route table against literal inputs and exact error texts.
 * Tables of cases drive the exec parser and the pkt-line reader, the latter through lambdas that
 * stand in for the SSH channel and track their position in a string. The remaining tests compare
 * stripped advertisements, LFS answers and registry lookups directly, so rewording an error
 * message or changing an escape breaks them.
 */
#include "tarrow/ssh/commands.h"

#include <gtest/gtest.h>

#include "tarrow/ssh/server.h"

namespace harbell::tarrow::ssh {
namespace {

// Builds the framing parseExecPayload undoes: a 15-byte command gets the length bytes 0, 0, 0, 15.
std::string exec_payload(std::string_view cmd) {
  std::string p(4, '\0');
  p[0] = static_cast<char>((cmd.size() >> 24) & 0xff);
  p[1] = static_cast<char>((cmd.size() >> 16) & 0xff);
  p[2] = static_cast<char>((cmd.size() >> 8) & 0xff);
  p[3] = static_cast<char>(cmd.size() & 0xff);
  return p + std::string(cmd);
}

TEST(CommandTest, ParsesGitCommands) {
  struct Case {
    // The "\0\0" entry arrives as an empty string, because a C string ends at its first NUL; the
    // truncated entry passes its length of 4 explicitly to keep its zeros, and then declares 32
    // bytes but holds 3.
    std::string payload;
    std::string error;  // empty: parses
    std::string name, repo, operation;
  } cases[] = {
      {exec_payload("git-upload-pack 'acme/tool'"), "", "git-upload-pack", "acme/tool", ""},
      {exec_payload("git-upload-pack '/acme/tool.git'"), "", "git-upload-pack", "/acme/tool.git", ""},
      {exec_payload("git-lfs-authenticate '/acme/tool' download"), "", "git-lfs-authenticate", "/acme/tool", "download"},
      {exec_payload("git-upload-pack 'a/../b'"), "invalid repository path: \"a/../b\"", "", "", ""},
      {exec_payload("git-upload-pack 'a$b'"), "invalid repository path: \"a$b\"", "", "", ""},
      {exec_payload("git-upload-pack"), "invalid command: \"git-upload-pack\"", "", "", ""},
      {exec_payload("git-lfs-authenticate 'acme/tool'"), "git-lfs-authenticate requires an operation argument", "", "", ""},
      {"\0\0", "exec payload too short", "", "", ""},
      {std::string("\0\0\0\x20", 4) + "git", "exec payload truncated", "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = parseExecPayload(c.payload);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.payload;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->repo, c.repo);
    EXPECT_EQ(r->operation, c.operation);
  }
}

TEST(CommandTest, StripsTheServiceHeader) {
  // 001e is 30: four length digits, 25 characters of text and the newline.
  std::string hdr = "001e# service=git-upload-pack\n0000";
  EXPECT_EQ(stripServiceHeader(hdr + "000eversion 2\n", "git-upload-pack"), "000eversion 2\n");
  EXPECT_EQ(stripServiceHeader("000eversion 2\n", "git-upload-pack"), "000eversion 2\n");
  // A header naming another service is left in place.
  EXPECT_EQ(stripServiceHeader(hdr + "x", "git-receive-pack"), hdr + "x");
  EXPECT_EQ(stripServiceHeader("abc", "git-upload-pack"), "abc");
  // The padding moves the marker to offset 25, past the limit of 20, so nothing is stripped.
  std::string far = std::string(21, 'x') + hdr;
  EXPECT_EQ(stripServiceHeader(far, "git-upload-pack"), far);
}

TEST(CommandTest, ReadsOnePktLineCommand) {
  struct Case {
    // In the first entry 0014 is 20, four digits plus a 16-byte payload, and the bytes after the
    // flush stay unread. An input of "00" reports EOF because no whole header was accepted, while
    // the same two bytes after a complete packet give a wrapped header error.
    std::string input;
    std::string want;   // the command read
    std::string error;  // or the failure
  } cases[] = {
      {"0014command=ls-refs\n00010009peel\n0000rest", "0014command=ls-refs\n00010009peel\n0000", ""},
      {"0000", "0000", ""},
      {"", "", "EOF"},
      {"0014comm", "", "read pkt-line data (16 bytes): short"},
      {"00", "", "EOF"},
      {"0000"+std::string(""), "0000", ""},
      {"0009done\n00", "", "read pkt-line header: short"},
      {"zzzz", "", "invalid pkt-line length \"zzzz\": invalid syntax"},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    auto read = [&](char* b, std::size_t n) -> Status {
      if (c.input.size() - pos < n) {
        // A short read uses up what is left, as a stream that has ended would.
        pos = c.input.size();
        return fail("short");
      }
      std::memcpy(b, c.input.data() + pos, n);
      pos += n;
      return ok();
    };
    auto r = readPktLineCommand(read);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // A command growing past the limit is refused before its payload is read.
  std::string big = "fff0" + std::string(0xfff0 - 4, 'a');
  // The first packet fills 65520 bytes and the second header makes 65524; adding its 65516-byte
  // payload passes the limit of 65620. The reader below has no bounds check and relies on the
  // refusal coming first.
  std::size_t pos = 0;
  std::string input = big + big;
  auto r = readPktLineCommand(
      [&](char* b, std::size_t n) -> Status {
        std::memcpy(b, input.data() + pos, n);
        pos += n;
        return ok();
      },
      0xfff0 + 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("command data exceeds {} bytes", 0xfff0 + 100));
}

TEST(CommandTest, LfsAnswer) {
  EXPECT_EQ(lfsAuthResponse("https://reg.test/git", "/acme/tool"), "{\"href\":\"https://reg.test/git/acme/tool.git/info/lfs\"}");
  EXPECT_EQ(lfsAuthResponse("https://r<&>", "a.git"), "{\"href\":\"https://r\\u003c\\u0026\\u003e/a.git/info/lfs\"}");
}

TEST(RoutesTest, DefaultAlsoAnswersToGit) {
  std::optional<route> def;
  // Keys are lower-cased, so Packages is found as packages, while registryName keeps its spelling.
  // The default registry is entered under its own name and under git.
  auto r = buildRoutes({{"Packages", false, "http://e", "p.test", "https://p"}, {"main", true, "http://e", "m.test", "https://m"}}, &def);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("packages").brumelHost, "p.test");
  EXPECT_EQ(r->at("git").brumelHost, "m.test");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->registryName, "main");
  // A later registry named git takes the name over.
  auto r2 = buildRoutes({{"main", true, "http://e", "m.test", ""}, {"GIT", false, "http://e", "g.test", ""}}, nullptr);
  // Entries are assigned in list order, so the later GIT overwrites the alias made for main.
  EXPECT_EQ(r2->at("git").brumelHost, "g.test");
  // A null default_route is accepted; an empty list is the error.
  auto none = buildRoutes({}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no registries with a remote to mirror");
}

}  // namespace
}  // namespace harbell::tarrow::ssh

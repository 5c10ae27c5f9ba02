/*
 * Checks which authorized_keys lines are kept or refused, which addresses their patterns admit,
 * and when an expiry takes effect. The cases go through the public functions on text and addresses
 * built in place, so no file, network or clock is involved.
 */
#include "tarrow/ssh/authorized_keys.h"

#include <gtest/gtest.h>

namespace harbell::tarrow::ssh {
namespace {

// The parser takes this as plain text, so the tests only need it to come back unchanged.
constexpr const char* kKey = "AAAAC3NzaC1lZDI1NTE5AAAAIOv8rZ0h3bm2Q1R0xk5f5lq9G9n2r7Yc3d8m6sQd4vQx";

TEST(AuthorizedKeys, HonouredOptionsAreKeptOthersRefuseTheLine) {
  std::string k = kKey;
  std::string text = "# comment\n"
                     "\n"
                     "ssh-ed25519 " + k + " plain@host\n"
                     "from=\"10.9.9.9\",no-pty ssh-ed25519 " + k + " a\n"
                     "restrict,expiry-time=\"20200101\" ssh-ed25519 " + k + "\n"
                     "from=\"10.9.9.9\",no-pty,command=\"/bin/false\" ssh-ed25519 " + k + " b\n"
                     "environment=\"A=b c\" ssh-ed25519 " + k + "\n"
                     "permitopen=\"h:1\" ssh-ed25519 " + k + "\n"
                     "expiry-time=\"2020\" ssh-ed25519 " + k + "\n"
                     "from=\"10.0.0.1 ssh-ed25519 " + k + "\n"
                     "cert-authority ssh-ed25519 " + k + "\n";
  AuthorizedKeys got = parse_authorized_keys(text);
  ASSERT_EQ(got.lines.size(), 3u);
  EXPECT_TRUE(got.lines[0].from.empty());
  EXPECT_FALSE(got.lines[0].expires);
  EXPECT_EQ(got.lines[0].base64, k);
  EXPECT_EQ(got.lines[1].from, std::vector<std::string>{"10.9.9.9"});
  // The date is long past, yet the line is kept: parsing does not look at the clock, and
  // line_allows applies the expiry.
  ASSERT_TRUE(got.lines[2].expires);
  ASSERT_EQ(got.refused.size(), 6u);
  EXPECT_EQ(got.refused[0], "line 6: option command cannot be honoured by the git front end");
  // The quoted value holds a blank, so this also shows that the options field does not end inside
  // quotes.
  EXPECT_EQ(got.refused[1], "line 7: option environment cannot be honoured by the git front end");
  EXPECT_EQ(got.refused[5], "line 11: option cert-authority cannot be honoured by the git front end");
}

TEST(AuthorizedKeys, FromPatternsMatchAddressesOnly) {
  struct Case {
    std::vector<std::string> patterns;
    const char* ip;
    bool allowed;
  } cases[] = {
      {{}, "127.0.0.1", true},
      {{"10.9.9.9"}, "127.0.0.1", false},
      {{"10.9.9.9"}, "10.9.9.9", true},
      {{"127.0.0.*"}, "127.0.0.1", true},
      {{"127.0.0.?"}, "127.0.0.12", false},
      {{"127.0.0.0/8"}, "127.1.2.3", true},
      {{"127.0.0.0/8"}, "128.0.0.1", false},
      {{"*", "!127.0.0.1"}, "127.0.0.1", false},
      {{"*", "!127.0.0.1"}, "127.0.0.2", true},
      {{"::1"}, "::1", true},
      {{"::/0"}, "::1", true},
      {{"::/0"}, "127.0.0.1", false},
      {{"localhost"}, "127.0.0.1", false},  // no reverse look-up
      {{"127.0.0.0/x"}, "127.0.0.1", false},
      // an IPv4 client on a dual-stack listener
      {{"*", "!10.9.9.9"}, "::ffff:10.9.9.9", false},
      {{"*", "!10.9.9.0/24"}, "::FFFF:10.9.9.9", false},
      {{"10.0.0.0/8"}, "::ffff:10.9.9.9", true},
      {{"10.9.9.9"}, "::ffff:10.9.9.8", false},
  };
  // Each row is independent. The mapped addresses show that negations and CIDR blocks written for
  // IPv4 still apply to ::ffff: clients, in either letter case.
  for (const auto& c : cases) {
    EXPECT_EQ(from_allows(c.patterns, c.ip), c.allowed) << c.ip << " " << (c.patterns.empty() ? "" : c.patterns[0]);
  }
}

TEST(AuthorizedKeys, ExpiryTimeEndsTheKey) {
  // The Z makes the time UTC, so the expected number does not depend on the time zone of the
  // machine.
  auto got = parse_authorized_keys(std::string("expiry-time=\"20300101Z\" ssh-ed25519 ") + kKey + "\n");
  ASSERT_EQ(got.lines.size(), 1u);
  ASSERT_TRUE(got.lines[0].expires);
  EXPECT_EQ(*got.lines[0].expires, 1893456000);  // 2030-01-01T00:00:00Z
  // One second before the expiry the key still works; at the exact second it no longer does.
  EXPECT_TRUE(line_allows(got.lines[0], "127.0.0.1", 1893455999));
  EXPECT_FALSE(line_allows(got.lines[0], "127.0.0.1", 1893456000));
}

}  // namespace
}  // namespace harbell::tarrow::ssh

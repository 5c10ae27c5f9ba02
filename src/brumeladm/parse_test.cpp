/*
 * Checks the readers and writers of the admin channel against literal engine text, with no engine
 * or connection involved. Error messages are compared in full, so rewording one in the parser
 * means changing it here as well. Expected hashes and times are computed in the tests through
 * SHA256 and timegm rather than written out.
 */
#include "src/brumeladm/parse.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <ctime>

namespace harbell::brumeladm {
namespace {

// Goes through OpenSSL's one-shot SHA256 and its own hex formatting, so it shares no code with
// authAnswer.
std::string sha256Hex(const std::string& in) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

TEST(Auth, AnswerCoversChallengeSecretChallenge) {
  std::string secret(32, '\0');
  // The bytes run from 1 to 218; from i = 19 (134) on they lie beyond ASCII, so the secret is
  // handled as raw bytes.
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<char>(i * 7 + 1);
  std::string payload = "abc\nmore lines\n";
  std::string_view challenge = challengeOf(payload);
  EXPECT_EQ(challenge, "abc");
  std::string hashed = "abc\n" + secret + "abc\n";
  // 4 bytes of challenge and line feed, 32 of secret, 4 again.
  ASSERT_EQ(hashed.size(), 40u);
  EXPECT_EQ(authAnswer(challenge, secret), "auth " + sha256Hex(hashed));
  EXPECT_EQ(challengeOf("whole"), "whole");
  // An empty challenge still contributes its two line feeds.
  EXPECT_EQ(authAnswer(challengeOf(""), secret), "auth " + sha256Hex("\n" + secret + "\n"));
}

// The good headers cover padding on the right, on the left and with zeros. A tab at position 3 is
// refused although it counts as white space elsewhere, since the separator must be a blank.
TEST(ReplyHeader, Table) {
  struct Case {
    std::string header;
    int status;
    int64_t length;
    std::string err;  // empty: success
  } cases[] = {
      {"200 5       \n", 200, 5, ""},
      {"200 0       \n", 200, 0, ""},
      {"107 00000059\n", 107, 59, ""},
      {" 99       12\n", 99, 12, ""},
      {"200\t5       \n", 0, 0, "invalid header format: missing space at position 3"},
      {"200 5       x", 0, 0, "invalid header format: missing newline at position 12"},
      {"2x0 5       \n", 0, 0, "invalid status code '2x0': parsing \"2x0\": invalid syntax"},
      {"200 five    \n", 0, 0, "invalid body length 'five': parsing \"five\": invalid syntax"},
      {"200 -5      \n", 0, 0, "invalid body length '-5': must not be negative"},
  };
  for (const auto& c : cases) {
    auto h = parseReplyHeader(c.header);
    if (c.err.empty()) {
      ASSERT_TRUE(h) << c.header << ": " << h.error().message();
      EXPECT_EQ(h->status, c.status);
      EXPECT_EQ(h->length, c.length);
    } else {
      ASSERT_FALSE(h) << c.header;
      EXPECT_EQ(h.error().message(), c.err);
    }
  }
}

TEST(Banner, EnvironmentAndVersion) {
  std::string banner =
      "-----------------------------\n"
      "Rovarir Cache CLI 1.0\n"
      "-----------------------------\n"
      "Linux,6.1.0-18-amd64,x86_64,-junix,-smalloc,-sdefault,-hcritbit  \r\n"
      "brumel-7.5.0 revision 1a2b3c\r\n"
      "\n"
      "Type 'help' for command list.\n";
  Banner b = parseBanner(banner);
  // The two trailing blanks belong to the environment; only the CR is cut off.
  EXPECT_EQ(b.environment, "Linux,6.1.0-18-amd64,x86_64,-junix,-smalloc,-sdefault,-hcritbit  ");
  EXPECT_EQ(b.version, "brumel-7.5.0 revision 1a2b3c");

  EXPECT_EQ(parseBanner("no environment here\nbrumel-\nbrumel-x").version, "brumel-x");
  // "a," has an empty field and "b c,d" a blank in its first word, so the third line is the first
  // to match.
  EXPECT_EQ(parseBanner("a,\nb c,d\nw,x,y").environment, "w,x,y");
  // The CR sits inside a field, and as the line ends in "z" no shorter candidate is tried.
  EXPECT_EQ(parseBanner("w,x\ry,z").environment, "");
  Banner empty = parseBanner("");
  EXPECT_EQ(empty.environment, "");
  EXPECT_EQ(empty.version, "");
}

// The expected values follow the member order of BCLEntry (name, status, temperature, labels,
// label target, returns), not the order of the text.
TEST(BCLList, Lines) {
  struct Case {
    std::string line;
    BCLEntry want;
  } cases[] = {
      {"active   auto/warm  0 root_g3", {"root_g3", "active", "auto/warm", 0, "", 0}},
      {"available auto/warm 0 npm_g3 (2 labels)", {"npm_g3", "available", "auto/warm", 2, "", 0}},
      {"available label/warm 0 label_npm -> npm_g3", {"label_npm", "available", "label/warm", 0, "npm_g3", 0}},
      {"available label/warm 0 label_npm -> npm_g3 (1 return)", {"label_npm", "available", "label/warm", 0, "npm_g3", 1}},
      {"available auto/cold 0 x (3 returns)", {"x", "available", "auto/cold", 0, "", 3}},
      {"available auto/cold 0 x (1 label) (4 returns)", {"x", "available", "auto/cold", 1, "", 0}},
      {"available auto/cold 0 a -> b -> c", {"", "available", "auto/cold", 0, "", 0}},
      {"available auto/cold 0 two words (1 label, 2 returns)", {"two words", "available", "auto/cold", 1, "", 2}},
      {"available auto/cold 0 x () (1 label)", {"x", "available", "auto/cold", 1, "", 0}},
  };
  for (const auto& c : cases) {
    auto e = parseBCLLine(c.line);
    ASSERT_TRUE(e) << c.line;
    EXPECT_EQ(*e, c.want) << c.line;
  }
}

TEST(BCLList, WholeListingAndFailures) {
  // The blank line in the middle reaches the parser's loop and is skipped there, leaving two
  // entries.
  auto r = parseBCLList("\n  active auto/warm 0 root_g1\n\n available label/warm 0 label_a -> a_g1 \n");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Entries.size(), 2u);
  EXPECT_EQ(r->Entries[1].LabelTarget, "a_g1");

  auto empty = parseBCLList("  \n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Entries.empty());

  // The second line has three fields where four are needed, and its failure discards the good
  // first line as well.
  auto bad = parseBCLList("active auto/warm 0 ok\nactive auto/warm \"x\"\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "error parsing BCL line \"active auto/warm \\\"x\\\"\": insufficient parts in line");
}

// The heading has nine fields, one fewer than a certificate line needs, so the listing would fail
// if it were not skipped. The second entry has an eleventh field, which is ignored.
TEST(TLSCertList, HeaderLinesAndDates) {
  std::string payload =
      "Frontend State Hostname Certificate ID Expiration date OCSP stapling\n"
      "* active example.org cert-1 Mar 05 07:08:09 2031 UTC enabled\n"
      "main staged www.example.org cert-2 Mar 5 07:08:09 2031 UTC disabled extra\n"
      "main active a.example cert-3 Feb 30 07:08:09 2031 UTC TRUE\n";
  auto r = parseTLSCertList(payload);
  ASSERT_TRUE(r) << r.error().message();
  // All three lines give entries, although two of the dates do not read.
  ASSERT_EQ(r->Entries.size(), 3u);
  const auto& a = r->Entries[0];
  EXPECT_EQ(a.Frontend, "*");
  EXPECT_EQ(a.State, "active");
  EXPECT_EQ(a.Hostname, "example.org");
  EXPECT_EQ(a.CertificateID, "cert-1");
  std::tm tm{};
  tm.tm_year = 2031 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  EXPECT_EQ(a.Expiration, std::chrono::system_clock::from_time_t(timegm(&tm)));
  EXPECT_TRUE(a.OCSPStapling);
  // A one-digit day and an impossible date do not read: zero time.
  EXPECT_EQ(r->Entries[1].Expiration, std::chrono::system_clock::time_point{});
  EXPECT_FALSE(r->Entries[1].OCSPStapling);
  EXPECT_EQ(r->Entries[2].Expiration, std::chrono::system_clock::time_point{});
  // "TRUE" counts as enabled because the field is lowered before it is compared.
  EXPECT_TRUE(r->Entries[2].OCSPStapling);

  std::chrono::system_clock::time_point t;
  EXPECT_TRUE(parseCertExpiration("Dec 31 7:00:00 2030 ZZZ", t));  // unknown zone: zero offset
  tm = {};
  tm.tm_year = 130;
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  tm.tm_hour = 7;
  EXPECT_EQ(t, std::chrono::system_clock::from_time_t(timegm(&tm)));
  // The day ends at 23:59:59; 24:00:00 is not taken as the next midnight.
  EXPECT_FALSE(parseCertExpiration("Dec 31 24:00:00 2030 UTC", t));
  // Dates past either end of the clock take that end, without overflow.
  EXPECT_TRUE(parseCertExpiration("Dec 31 23:59:59 9999 UTC", t));
  EXPECT_EQ(t, std::chrono::system_clock::time_point::max());
  EXPECT_TRUE(parseCertExpiration("Jan 01 0:00:00 0231 UTC", t));
  EXPECT_EQ(t, std::chrono::system_clock::time_point::min());

  // Nine fields, one short of the minimum, and the message names both numbers.
  auto bad = parseTLSCertList("a b c d e f g h i\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "error parsing TLS cert line \"a b c d e f g h i\": insufficient parts in TLS cert line, expected at least "
            "10, got 9");
  auto empty = parseTLSCertList("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Entries.empty());
}

TEST(Quote, EscapesTheThreeCharacters) {
  EXPECT_EQ(Quote("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
  // An empty argument still yields a pair of quotes, so it keeps its place in a command line.
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("\\n"), "\"\\\\n\"");  // one pass: the produced backslash is not looked at again
}

}  // namespace
}  // namespace harbell::brumeladm

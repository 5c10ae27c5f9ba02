/*
 * Exercises splitting, parsing, signing and verifying of matrix parameters through their public
 * functions. Sign's output is fed to Verify, first as it stands and then altered, so the tests pin
 * what the two must agree on. One digest computed elsewhere anchors them, since a mistake shared
 * by both sides would pass a round trip. The process-wide key is tested last, on its own.
 */
#include "sentrel/matrixparams/matrixparams.h"

#include <gtest/gtest.h>

namespace harbell::sentrel::matrixparams {
namespace {

// The literal digest expected below depends on every byte of these three strings; changing one
// means computing it again.
const std::string kKey = "secret-key";
const std::string kAD = "pkg:vscode/pub/ext@1.2.3";
const std::string kParams = ";fwPublished=1700000000;fwExpires=1800000000";

TEST(MatrixParamsTest, SplitDecodesOnlySeparators) {
  struct Case {
    std::string segment, head, params;
  };
  // Only the separators are decoded: "%20" stays escaped, and the cut-off escape in "a%3" is kept
  // as it is.
  const std::vector<Case> cases = {
      {"1.2.3;fwPublished=1", "1.2.3", ";fwPublished=1"},
      {"1.2.3%3BfwPublished%3D1", "1.2.3", ";fwPublished=1"},
      {"1.2.3%3bfwPublished%3d1", "1.2.3", ";fwPublished=1"},
      {"plain%20segment", "plain%20segment", ""},
      {"a%3", "a%3", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [head, params] = Split(c.segment);
    EXPECT_EQ(head, c.head) << c.segment;
    EXPECT_EQ(params, c.params) << c.segment;
  }
}

TEST(MatrixParamsTest, ParseKeepsNamedPiecesInFirstSeenOrder) {
  // The first "=" ends a name, so "b=x=y" gives "x=y"; the second "a" replaces the value 1 with 2
  // but adds no key.
  auto p = Parse(";a=1;;noequals;=empty;b=x=y;a=2");
  EXPECT_EQ(p.Keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.Get("a"), "2");
  EXPECT_EQ(p.Get("b"), "x=y");
  EXPECT_FALSE(p.Get("noequals"));
  EXPECT_TRUE(Parse("").Keys().empty());
}

TEST(MatrixParamsTest, SignatureMatchesAnIndependentHmac) {
  // Computed with Python's hmac module over the same bytes.
  EXPECT_EQ(Mac(kKey, kAD, kParams), "tUMQLfAe_TZokV5ILFLkEg");
  // The "_" in the expected text also pins the URL-safe alphabet, as standard Base64 has "/"
  // there.
  EXPECT_EQ(Sign(kKey, kAD, kParams), kParams + ";sig=tUMQLfAe_TZokV5ILFLkEg");
}

TEST(MatrixParamsTest, VerifyRefusesAlteredStrings) {
  std::string good = Sign(kKey, kAD, kParams);
  // Unpadded Base64 holds no "=", so the last one in the string belongs to ";sig=".
  std::string sig = good.substr(good.rfind('=') + 1);
  struct Case {
    std::string what, input, ad;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"as signed", good, kAD, true},
      {"reordered", ";fwExpires=1800000000;fwPublished=1700000000;sig=" + sig, kAD, false},
      {"pair after signature", good + ";x=1", kAD, false},
      {"other package version", good, "pkg:vscode/pub/ext@1.2.4", false},
      {"one character short", good.substr(0, good.size() - 1), kAD, false},
      {"one character long", good + "A", kAD, false},
      {"no signature", kParams, kAD, false},
      {"changed value", ";fwPublished=1700000001;fwExpires=1800000000;sig=" + sig, kAD, false},
      // The tail of the signed package URL moved into the parameters: the
      // same signed bytes, naming another version.
      {"version tail as parameters", "3" + good, "pkg:vscode/pub/ext@1.2.", false},
      {"pre-release tail as parameters", "-rc1" + Sign(kKey, "pkg:vscode/pub/ext@1.2.3-rc1", kParams), kAD, false},
      {"no parameters", Sign(kKey, kAD, ""), kAD, true},
  };
  for (const auto& c : cases) {
    auto [params, ok] = Verify(kKey, c.ad, c.input);
    EXPECT_EQ(ok, c.ok) << c.what;
    // A refused string must yield no parameters at all, so a caller that ignores the flag gets
    // nothing to read.
    EXPECT_EQ(params, c.ok ? c.input.substr(0, c.input.rfind(";sig=")) : "") << c.what;
  }
}

TEST(MatrixParamsTest, WithoutAKeyNothingIsTrusted) {
  EXPECT_EQ(Sign("", kAD, kParams), kParams);
  // A client-made signature must not pass when the firewall holds no key.
  EXPECT_FALSE(Verify("", kAD, Sign(kKey, kAD, kParams)).second);
  EXPECT_FALSE(Verify("", kAD, kParams).second);
}

TEST(MatrixParamsTest, ProcessKeyIsRandomAndStable) {
  EXPECT_EQ(ProcessKey().size(), 32u);
  // Comparing addresses shows that both calls return the same object, not merely equal bytes.
  EXPECT_EQ(&ProcessKey(), &ProcessKey());
  EXPECT_NE(ProcessKey(), std::string(32, '\0'));
  auto signed_params = Sign(ProcessKey(), kAD, kParams);
  EXPECT_TRUE(Verify(ProcessKey(), kAD, signed_params).second);
}

}  // namespace
}  // namespace harbell::sentrel::matrixparams

/*
 * Checks the decoder, the escaper and the encoder through their public functions. One case decodes
 * a dense document of prefixes, CDATA, repeats and unknown elements, and another feeds documents
 * that must be refused, with a time limit on those that abuse entities. The remaining cases pin
 * the exact text that escaping and encoding produce. The cases share no state.
 */
#include "sentrel/maven/metadata.h"

#include <gtest/gtest.h>

#include <chrono>

namespace harbell::sentrel::maven {
namespace {

TEST(MavenMetadataXML, DecodesByLocalNameAndKeepsOnlyTheModel) {
  const std::string in = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- a comment -->
<m:metadata xmlns:m="urn:x" a="b">
  <m:groupId>com.<![CDATA[acme]]></m:groupId>
  <artifactId>first</artifactId>
  <artifactId>lib &amp; co</artifactId>
  <version><nested>ignored</nested>1.0</version>
  <versioning>
    <versions><version>1.0</version><other><version>no</version></other></versions>
    <versions><version> 2.0 </version></versions>
    <latest/>
  </versioning>
  <plugins><versioning><latest>no</latest></versioning></plugins>
</m:metadata>)";
  auto md = decodeMetadata(in);
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(md->GroupID, "com.acme");
  // A repeated element replaces the earlier value; a child element's text
  // is not the parent's.
  EXPECT_EQ(md->ArtifactID, "lib & co");
  // "ignored" belongs to a nested element the model does not name; the text after its end tag goes
  // to version again.
  EXPECT_EQ(md->Version, "1.0");
  EXPECT_TRUE(md->Versioning.HasVersions);
  // Both versions blocks add to one list, the version below <other> is dropped, and the spaces
  // around 2.0 stay because the decoder does not trim.
  EXPECT_EQ(md->Versioning.Versions.Version, (std::vector<std::string>{"1.0", " 2.0 "}));
  // <latest/> gives an empty string, and the "no" inside plugins must not reach it.
  EXPECT_EQ(md->Versioning.Latest, "");

  auto groupLevel = decodeMetadata("<metadata><plugins/></metadata>");
  ASSERT_TRUE(groupLevel);
  EXPECT_FALSE(groupLevel->Versioning.HasVersions);
}

TEST(MavenMetadataXML, RefusesMalformedAndHostileDocuments) {
  const std::vector<std::string> bad = {
      "",
      "not xml",
      "<metadata><versioning></metadata>",
      "<other/>",
      "<metadata/><metadata/>",
      "<metadata>&undefined;</metadata>",
      // No document type declarations: their entities could expand without bound.
      "<!DOCTYPE metadata [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><metadata><groupId>&b;</groupId>"
      "</metadata>",
      "<!DOCTYPE metadata SYSTEM \"file:///etc/passwd\"><metadata/>",
      std::string(300, '<'),
  };
  for (const auto& b : bad) EXPECT_FALSE(decodeMetadata(b)) << b;
  // Exponential entity growth, declared in the internal subset through
  // general and parameter entities, is refused without being expanded.
  std::string laughs = "<!DOCTYPE metadata [<!ENTITY l0 \"lol\">";
  std::string peLaughs = "<!DOCTYPE metadata [<!ENTITY % p0 \"lol\">";
  // Each level names the one below ten times, so l29 would expand to 10^29 copies of "lol".
  for (int i = 1; i < 30; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    peLaughs += "<!ENTITY % p" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) {
      laughs += "&l" + std::to_string(i - 1) + ";";
      peLaughs += "%p" + std::to_string(i - 1) + ";";
    }
    laughs += "\">";
    peLaughs += "\">";
  }
  // The entity is used in element text and in an attribute value, so both places are covered.
  laughs += "]><metadata><groupId>&l29;</groupId><versioning><versions><version a=\"&l29;\">1</version>"
            "</versions></versioning></metadata>";
  // The parameter entity is referenced inside the document type itself, before any element.
  peLaughs += "%p29;]><metadata/>";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(decodeMetadata(laughs));
  EXPECT_FALSE(decodeMetadata(peLaughs));
  // Many references to one small entity in the content are refused as well.
  std::string wide = "<!DOCTYPE metadata [<!ENTITY w \"" + std::string(1000, 'w') + "\">]><metadata><groupId>";
  // Expanded, this would be 100,000 times 1,000 bytes, about 100 MB, from a document of roughly
  // 300 kB that is well under the size bound.
  for (int i = 0; i < 100000; ++i) wide += "&w;";
  EXPECT_FALSE(decodeMetadata(wide + "</groupId></metadata>"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A document over the bound is refused before it is parsed.
  EXPECT_FALSE(decodeMetadata("<metadata><groupId>" + std::string(kMaxMetadataBytes, 'g') + "</groupId></metadata>"));
  // The 5000 elements are never closed, so the document is malformed as well as deep.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  EXPECT_FALSE(decodeMetadata("<metadata>" + deep + "</metadata>"));
}

TEST(MavenMetadataXML, EscapesAsTheStandardEncoder) {
  struct Case {
    std::string in, out;
  };
  // In the last row ED A0 80 is a surrogate half and gives three replacements, one per byte, while
  // EF BF BE decodes to U+FFFE and gives one. The lone C3 must not swallow the space after it.
  for (const auto& c : std::vector<Case>{
           {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
           {"it's \"q\"", "it&#39;s &#34;q&#34;"},
           {"t\tn\nr\r", "t&#x9;n&#xA;r&#xD;"},
           {std::string("nul\x01", 4), "nul\xEF\xBF\xBD"},
           {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
           {"bad \xC3 \xFF \xED\xA0\x80 \xEF\xBF\xBE", "bad \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD "
                                                        "\xEF\xBF\xBD"},
       }) {
    EXPECT_EQ(escapeText(c.in), c.out) << c.in;
  }
  EXPECT_EQ(marshalError("rule 'r'"), "<error>rule &#39;r&#39;</error>");
}

TEST(MavenMetadataXML, MarshalsInModelOrderWithEmptyListsAsStartAndEndTag) {
  // GroupID stays empty to show that its element is still written, unlike the empty Latest and
  // Release.
  metadata md;
  md.ArtifactID = "a<b";
  md.Version = "1";
  md.Versioning.LastUpdated = "2024";
  auto out = marshalMetadata(md);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"(<?xml version="1.0" encoding="UTF-8"?>
<metadata>
  <groupId></groupId>
  <artifactId>a&lt;b</artifactId>
  <version>1</version>
  <versioning>
    <versions></versions>
    <lastUpdated>2024</lastUpdated>
  </versioning>
</metadata>
)");
  // What it writes reads back the same.
  auto back = decodeMetadata(*out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ArtifactID, "a<b");
  // md had HasVersions false; it reads back true because the encoder writes the versions tags even
  // for an empty list.
  EXPECT_TRUE(back->Versioning.HasVersions);
}

}  // namespace
}  // namespace harbell::sentrel::maven

/*
 * Drives the scanner through its public calls: a well-formed document read with Next and Inner
 * together, a table of malformed ones that must each fail with a given message, and the escaping
 * functions in both directions.
 */
#include "sentrel/rpm/xmlscan.h"

#include <gtest/gtest.h>

namespace harbell::sentrel::rpm {
namespace {

TEST(XmlScanner, InnerTextIsTheRawBytesBetweenTheTags) {
  // Held in a named string because the scanner keeps only a view of it.
  const std::string doc =
      "<?xml version=\"1.0\"?>\n<!-- c --><root a=\"1 &amp; 2\" xmlns:rpm='u'>"
      "<x><y z=\"&#34;\"/>t&lt;<![CDATA[<raw>]]></x><x/></root>";
  XmlScanner s(doc);
  std::vector<std::string> inners;
  XmlToken root;
  for (;;) {
    auto t = s.Next();
    ASSERT_TRUE(t) << t.error().message();
    if (t->Kind == XmlKind::End) break;
    if (t->Kind != XmlKind::StartTag) continue;
    // Root is recorded but not given to Inner, which would consume its children before the loop
    // could see them.
    if (t->Local == "root") {
      root = *t;
      continue;
    }
    auto in = s.Inner(*t);
    ASSERT_TRUE(in) << in.error().message();
    inners.emplace_back(*in);
  }
  // The y element is missing from the list because Inner read past it as part of x. Its reference
  // stays unresolved, and the self-closing x yields the empty string.
  EXPECT_EQ(inners, (std::vector<std::string>{"<y z=\"&#34;\"/>t&lt;<![CDATA[<raw>]]>", ""}));
  ASSERT_EQ(root.Attrs.size(), 2u);
  EXPECT_EQ(root.Attrs[0].Value, "1 & 2");
  EXPECT_EQ(root.Attrs[1].Prefix, "xmlns");
  EXPECT_EQ(root.Attrs[1].Local, "rpm");
  auto text = XmlScanner::TextOf(inners[0]);
  ASSERT_TRUE(text);
  // The y tag adds nothing, "t&lt;" resolves to "t<", and the CDATA content follows as written.
  EXPECT_EQ(*text, "t<<raw>");
}

TEST(XmlScanner, MalformedInputIsAnError) {
  const struct {
    const char* doc;
    const char* error;
  } cases[] = {
      {"<a><b></a>", "element <b> closed by </a>"},
      {"<a>", "unexpected EOF"},
      {"<a x=1></a>", "unquoted value"},
      {"<a x=\"1></a>", "unexpected EOF in attribute value"},
      {"<a>&nope;</a>", "invalid character entity &nope;"},
      {"<a>&#0;</a>", "invalid character entity"},
      {"</a>", "unexpected end element"},
      {"<a><!-- open", "unexpected EOF in comment"},
      {"<>", "expected element name"},
      {"<a:b:c/>", "expected element name"},
      {"<a\x01b/>", "expected element name"},
      {"<a x:y:z=\"1\"/>", "invalid attribute name"},
  };
  for (const auto& c : cases) {
    XmlScanner s(c.doc);
    std::string err;
    // The bound keeps a scanner that stops advancing from hanging the test.
    for (int i = 0; i < 20; ++i) {
      auto t = s.Next();
      if (!t) {
        err = t.error().message();
        break;
      }
      // Next does not check references in text, so the two cases with a bad entity only fail
      // through this call.
      if (t->Kind == XmlKind::Text) {
        auto x = XmlUnescape(std::string_view(c.doc).substr(t->Begin, t->End - t->Begin));
        if (!x) {
          err = x.error().message();
          break;
        }
      }
      if (t->Kind == XmlKind::End) break;
    }
    // Input that is wrongly accepted leaves err empty, so the search finds nothing and the case
    // fails.
    EXPECT_NE(err.find(c.error), std::string::npos) << c.doc << " gave " << err;
  }
}

TEST(XmlEscape, QuotesAndControlCharactersAreReferences) {
  EXPECT_EQ(XmlEscape("a\"b'c&d<e>f\tg\nh\ri"), "a&#34;b&#39;c&amp;d&lt;e&gt;f&#x9;g&#xA;h&#xD;i");
  // Reading accepts more spellings than XmlEscape writes: decimal, hexadecimal and named forms.
  auto back = XmlUnescape("&#34;&#x27;&amp;&lt;&gt;&#xE9;&apos;&quot;");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "\"'&<>\xC3\xA9'\"");
}

}  // namespace
}  // namespace harbell::sentrel::rpm

/*
 * Feeds small pages to the tokenizer and compares what comes out with written answers or with a
 * second run of the same tokenizer. A helper drains one input into a vector for the tests that
 * look at tokens, and another turns every token into a line of text so that two runs can be
 * compared as strings. The tests start from byte coverage and the fields of a token, go on to
 * references, rendering and limits, and end with the installer's reading and the shortcut for
 * plain tags. Token bytes are views, so the input has to outlive the tokens taken from it.
 */
#include "sentrel/pypi/html_tokenizer.h"

#include <gtest/gtest.h>

namespace harbell::sentrel::pypi::html {
namespace {

using namespace std::string_literals;

// The tokens' raw views point into the caller's input, not into the vector, so a caller that reads
// raw must keep that input alive. err is assigned on every call, which clears an error left by an
// earlier one.
std::vector<Token> all(std::string_view in, std::optional<Error>* err = nullptr,
                       Tokenizer::Reading reading = Tokenizer::Reading::kHTML5) {
  Tokenizer z(in, Tokenizer::Detail::kFull, reading);
  std::vector<Token> out;
  while (auto t = z.Next()) out.push_back(std::move(*t));
  // Next gives nothing both at the end and on failure; only error() tells the two apart.
  if (err) *err = z.error();
  return out;
}

TEST(Tokenizer, TokensCoverTheInputByteForByte) {
  for (std::string in : {
           "<!DOCTYPE html>\n<html><body><a href=\"x\">y</a></body></html>\n",
           "a < b and c <= d, 1<2",
           "<a href='x",
           "<a href=\"x\" ",
           "<!-- unclosed comment <a href=x>",
           "<!---><!--><!-- -- --><?php x ?><!weird></>",
           "</ not a tag> </3",
           "<script>if (a<b) document.write('<a href=x>')</script><a>t</a>",
           "<title>&lt;a&gt;</title><textarea><a></textarea>",
           "<plaintext><a href=x>y</a>",
           "<a\thref=x\ndata-x = 'y' checked/>",
           "\xff\xfe<a>\x00</a>",
           "<",
           "</",
           "&amp",
       }) {
    // Unclosed markup has to be covered in both readings: the installer's gives such a rest back
    // as one text token, so no bytes go missing there either.
    for (auto reading : {Tokenizer::Reading::kHTML5, Tokenizer::Reading::kInstaller}) {
      std::optional<Error> err;
      std::string joined;
      for (const auto& t : all(in, &err, reading)) joined += t.raw;
      EXPECT_FALSE(err) << in;
      // Equality with the input catches bytes that were dropped, repeated or moved, whatever types
      // the tokens have.
      EXPECT_EQ(joined, in);
    }
  }
}

TEST(Tokenizer, ReadsTagsAttributesAndText) {
  auto ts = all("<A HREF=\"x&amp;y\" data-yanked DATA-N=v&lt;w>text &lt;1&gt; &#x41;&#66;&copy;&unknown;</A ><br/>");
  // An assertion rather than an expectation, since the indexing below needs all four tokens to be
  // there.
  ASSERT_EQ(ts.size(), 4u);
  EXPECT_EQ(ts[0].type, TokenType::kStartTag);
  EXPECT_EQ(ts[0].data, "a");
  ASSERT_EQ(ts[0].attrs.size(), 3u);
  EXPECT_EQ(ts[0].attrs[0].key, "href");
  EXPECT_EQ(ts[0].attrs[0].val, "x&y");
  EXPECT_EQ(ts[0].attrs[1].key, "data-yanked");
  // An attribute without "=" has an empty val, the same as one written with an empty value.
  EXPECT_EQ(ts[0].attrs[1].val, "");
  EXPECT_EQ(ts[0].attrs[2].key, "data-n");
  EXPECT_EQ(ts[0].attrs[2].val, "v<w");
  EXPECT_EQ(ts[1].type, TokenType::kText);
  // Numeric references resolve in hex and decimal (&#x41; is A, &#66; is B), &copy; becomes the
  // two UTF-8 bytes of U+00A9, and the unknown name stays as written.
  EXPECT_EQ(ts[1].data, "text <1> AB\xc2\xa9&unknown;");
  EXPECT_EQ(ts[2].type, TokenType::kEndTag);
  EXPECT_EQ(ts[2].data, "a");
  // raw keeps the spelling and the space that data has lost.
  EXPECT_EQ(ts[2].raw, "</A >");
  EXPECT_EQ(ts[3].type, TokenType::kSelfClosingTag);
  EXPECT_EQ(ts[3].data, "br");
}

TEST(Tokenizer, TellsSelfClosingTagsAndRawTextApart) {
  struct Case {
    std::string in;
    std::vector<TokenType> types;
  } cases[] = {
      {"<a/>", {TokenType::kSelfClosingTag}},
      // An unquoted value takes the slash: the tag is not self-closing.
      {"<a href=x/>", {TokenType::kStartTag}},
      {"<script><a href=x></a></script><a>",
       {TokenType::kStartTag, TokenType::kText, TokenType::kEndTag, TokenType::kStartTag}},
      {"<style></style>", {TokenType::kStartTag, TokenType::kEndTag}},
      {"<!-- c --><!doctype html>", {TokenType::kComment, TokenType::kDoctype}},
  };
  for (const auto& c : cases) {
    std::vector<TokenType> got;
    for (const auto& t : all(c.in)) got.push_back(t.type);
    // The order of types is the whole check: the empty style element gives no text token between
    // its tags, while the anchor inside script comes out as text.
    EXPECT_EQ(got, c.types) << c.in;
  }
  // The type alone does not show where the slash went, so the value is checked as well.
  auto ts = all("<a href=x/>");
  ASSERT_EQ(ts[0].attrs.size(), 1u);
  EXPECT_EQ(ts[0].attrs[0].val, "x/");
}

TEST(Tokenizer, LegacyReferencesInAttributesStayBeforeLettersAndEquals) {
  // "&copy" stays because "=" follows and "&ampx" because a letter does; "&amp;" has its
  // semicolon, and "&lt" has nothing after it, so both resolve.
  EXPECT_EQ(Unescape("a&copy=1&ampx&amp;y&lt", true), "a&copy=1&ampx&y<");
  // The same spellings in text resolve whatever follows them.
  EXPECT_EQ(Unescape("a&copy=1&ampx", false), "a\xc2\xa9=1&x");
  // Zero, a number above U+10FFFF and a surrogate each become U+FFFD, while 128 becomes the euro
  // sign, U+20AC.
  EXPECT_EQ(Unescape("&#0;&#x110000;&#128;&#xD800;", false), "\xef\xbf\xbd\xef\xbf\xbd\xe2\x82\xac\xef\xbf\xbd");
}

TEST(Tokenizer, RendersStartTagsWithEscapedValues) {
  Token t;
  t.type = TokenType::kStartTag;
  t.data = "a";
  t.attrs = {{"href", "/p?a=1&b=2"}, {"data-yanked", "it's \"bad\" <x>"}};
  EXPECT_EQ(RenderStartTag(t), "<a href=\"/p?a=1&amp;b=2\" data-yanked=\"it&#39;s &#34;bad&#34; &lt;x&gt;\">");
}

TEST(Tokenizer, RefusesTagsBeyondItsBounds) {
  std::string many = "<a";
  // Counting up to and including the limit writes 513 attributes, one more than the 512 allowed.
  for (size_t i = 0; i <= kMaxAttributes; ++i) many += " a" + std::to_string(i);
  many += ">";
  // The value alone fills the 1048576 bytes, so the markup around it takes the tag over the limit.
  std::string longTag = "<a href=\"" + std::string(kMaxTagBytes, 'x') + "\">";
  for (const std::string& in : {many, longTag}) {
    std::optional<Error> err;
    // Named rather than passed as a temporary, because ts[0].raw is read after the call and points
    // into it.
    const std::string page = "ok " + in + "</a>";
    auto ts = all(page, &err);
    ASSERT_TRUE(err);
    // Text before the refused tag is still delivered, and nothing after it is, not even the end
    // tag.
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0].raw, "ok ");
  }
}

// The installer's reading records the anchors, and the hrefs of each, that
// the installer's own parser records (each anchor "[", its hrefs each with
// "|", "]"; each end tag of one "/"); the expectations are that parser's
// answers.
TEST(Tokenizer, InstallerReadingRecordsTheAnchorsTheInstallerDoes) {
  // The s suffix keeps the bytes after a \x00, which a plain literal would lose on conversion. In
  // the answers "[]" is an anchor without href and "[|]" one whose href has no value.
  struct Case {
    std::string page, anchors;
  } cases[] = {
      {"<a href=x>1</a><A HREF='y' href=\"z\">2</a><a>3</a><a href>4</a>"s,
       "[x|]/[y|z|]/[]/[|]/"s},
      {"<title><a href=t></title><textarea><a href=ta></textarea><noscript><a href=n></noscript><xmp><a href=x></xmp>"s,
       "[t|][ta|][n|][x|]"s},
      {"<iframe><a href=i></iframe><noembed><a href=e></noembed><noframes><a href=f></noframes><plaintext><a href=p>"s,
       "[i|][e|][f|][p|]"s},
      {"<script><a href=s1></script x><a href=s2></ SCRIPT\v><a href=s3>"s,
       "[s3|]"s},
      {"<style><a href=c1></style ><a href=c2>"s,
       "[c2|]"s},
      {"<!-- <a href=c1> -- \n><a href=c2><!--><a href=c3>-->"s,
       "[c2|]"s},
      {"<!-- never closed <a href=c1>"s,
       ""s},
      {"</p x=\">\"<a href=e1></q <a href=e2>><a href=e3>"s,
       "[e1|][e3|]"s},
      {"<a x\vhref=v1><a x\xc2""\xa0""href=v2><a\xe3""\x80""\x80""href=v3><a href=v4\x1c""href=v5>"s,
       "[v1|][v2|][v4|v5|]"s},
      {"<a href=\"&Tab;&NewLine;&lpar;&fjlig;&ampx&#1;&#x7f;&#128;&#0;&notin\">"s,
       "[\t\n(fj&x\xe2""\x82""\xac""\xef""\xbf""\xbd""\xc2""\xac""in|]"s},
      {"<a href=\"q x= \"<a href=u1>"s,
       "[q x= |u1|]"s},
      {"<a x==\"y <a href=u2>"s,
       "[u2|]"s},
      {"<a href=ok x=\"never closed <a href=u3>"s,
       ""s},
      {"<![CDATA[<a href=m1>]] ><a href=m2>"s,
       "[m2|]"s},
      {"<![if x]><a href=m3><![foo[<a href=m4>"s,
       "[m3|]"s},
      {"<a\x00""href=n1><a/href=n2><a href=n3/><a href=n4 / >"s,
       "[n2|][n3/|][n4|]"s},
      {"<?pi <a href=p1>?><!doctype <a href=p2>><!x <a href=p3>>"s,
       ""s},
      {"<a href=x></a x><a href=y></ a><a href=z></A\v></a\x00""></ab></a/>"s,
       "[x|]/[y|]/[z|]///"s},
  };
  for (const auto& c : cases) {
    // Both levels of detail must record the same anchors, since kAnchors leaves out only what a
    // filter of links does not need.
    for (auto detail : {Tokenizer::Detail::kFull, Tokenizer::Detail::kAnchors}) {
      Tokenizer z(c.page, detail, Tokenizer::Reading::kInstaller);
      std::string anchors, joined;
      while (auto t = z.Next()) {
        joined += t->raw;
        if (t->data == "a" && t->type == TokenType::kEndTag) anchors += "/";
        // The type is checked along with the name, because a text token may hold just "a". End
        // tags also leave here, after their "/" was added.
        if (t->data != "a" || (t->type != TokenType::kStartTag && t->type != TokenType::kSelfClosingTag)) continue;
        anchors += "[";
        for (const auto& a : t->attrs) {
          // Every href is written, not just the first, so repeated ones show in order: href='y'
          // href="z" gives "[y|z|]".
          if (a.key == "href") anchors += a.val + "|";
        }
        anchors += "]";
      }
      EXPECT_FALSE(z.error()) << c.page;
      EXPECT_EQ(joined, c.page);
      EXPECT_EQ(anchors, c.anchors) << c.page;
    }
  }
}

// Every token with all it carries, one line each.
std::string described(std::string_view in, Tokenizer::Detail detail, bool inFull) {
  Tokenizer z(in, detail, Tokenizer::Reading::kInstaller);
  // Set before the first Next so that it holds from the first tag on.
  if (inFull) z.ReadEveryTagInFull();
  std::string out;
  while (auto t = z.Next()) {
    out += std::to_string(static_cast<int>(t->type)) + " [" + std::string(t->raw) + "] " + t->data;
    // The "=" is printed only when a value was written, which keeps a bare href apart from
    // href="".
    for (const auto& a : t->attrs) out += " {" + a.key + (a.hasValue ? "=" : "") + a.val + "}";
    out += "\n";
    // Done last, as it gives away the strings just printed. The next start tag is then read into
    // used storage, where anything left over would show in its line.
    z.Recycle(std::move(*t));
  }
  // An error is part of the description, so two runs agree only if they also fail alike.
  if (z.error()) out += "error: " + z.error()->message();
  return out;
}

TEST(Tokenizer, PlainTagsReadAsTheGeneralReadingReadsThem) {
  std::string many = "<a";
  for (int i = 0; i < 40; ++i) many += " d" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  many += ">";
  const std::vector<std::string> pages = {
      "<a href=\"x\" data-requires-python=\"&gt;=3.8\" data-dist-info-metadata=\"sha256=ab\">n</a><br />\n"s,
      "<a href=\"x\">"s, "<a href=\"x\"/>"s, "<a href=\"x\" />"s, "<a href=\"x\"  >"s, "<a >"s, "<a/>"s,
      "<br/>"s, "<A HREF=\"X\" Data-Y=\"Z\">"s, "<a href=\"x\"data-y=\"z\">"s, "<a href=\"x\" / >"s,
      "<a href = \"x\">"s, "<a href='x'>"s, "<a href=x>"s, "<a href>"s, "<a href=\"x>"s, "<a href=\"x\""s,
      "<a href=\"a\"b\">"s, "<a href=\"x\"\t>"s, "<a\thref=\"x\">"s, "<a h\xE2\x84\xAAy=\"1\">"s,
      "<a href=\"x\" href=\"y\">"s, "<script src=\"x\">a<b</script><a href=\"s\">"s,
      "<style x=\"1\"></style ><a href=\"t\">"s, "<a data-x=\"\xE2\x80\x80\" y=\"\">"s, "<base href=\"/b/\">"s,
      "<BaSe href=\"/c/\">"s, "<abc href=\"x\">"s, "<a1 href=\"x\">"s, "<a href=\"&#9;x&amp\">"s,
      "<a x.y:z_w-v=\"1\">"s, "<a href=\"x\" =y>"s, "<a href=\"x\" 9=\"1\">"s, "<a href=\"x\"/ >"s,
      "<a href=\"x\" \xC2\xA0>"s, "<a href=\"x\" />tail"s, "<a\x00 href=\"x\">"s, "<a href==\"x\">"s, many,
  };
  for (const std::string& page : pages) {
    for (auto detail : {Tokenizer::Detail::kFull, Tokenizer::Detail::kAnchors}) {
      // The general reading serves as the answer, so a new spelling can join the list without a
      // written expectation.
      EXPECT_EQ(described(page, detail, false), described(page, detail, true)) << page;
    }
  }
  // A recycled token's attributes are all overwritten, whatever the next
  // tag holds.
  const std::string page = "<a href=\"1\" data-x=\"2\" data-y=\"3\"><a href=\"4\"><a k=\"5\" l=\"6\" m=\"7\" n=\"8\">";
  // The tags hold three, one and four attributes in turn: the second must not show data-x or
  // data-y from the first, and the third needs more places than the storage handed back before it
  // had in use.
  EXPECT_EQ(described(page, Tokenizer::Detail::kAnchors, false),
            "1 [<a href=\"1\" data-x=\"2\" data-y=\"3\">] a {href=1} {data-x=2} {data-y=3}\n"
            "1 [<a href=\"4\">] a {href=4}\n"
            "1 [<a k=\"5\" l=\"6\" m=\"7\" n=\"8\">] a {k=5} {l=6} {m=7} {n=8}\n");
}

}  // namespace
}  // namespace harbell::sentrel::pypi::html

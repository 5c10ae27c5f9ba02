// A streaming HTML tokenizer for index pages: it yields each token with the
// exact bytes it was read from, so that a filter can copy what it does not
// change byte for byte, and renders a start tag anew from its name and
// attributes. It follows the HTML5 tokenization states a project page can
// reach (tags with quoted, unquoted and bare attributes, comments, doctype,
// raw-text elements such as script and style, character references in
// text and attribute values); it builds no tree and never reorders anything.
// A second reading follows the installer's own parser instead, for filters
// that must see every link the installer records (see Reading).
// One tokenizer per input, used by one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace harbell::sentrel::pypi::html {

enum class TokenType { kText, kStartTag, kEndTag, kSelfClosingTag, kComment, kDoctype };

struct Attribute {
  std::string key;  // lower case
  std::string val;  // character references resolved
  // Whether it was written with "=" and a value (the installer's reading
  // tells "href" from "href=\"\"").
  bool hasValue = true;
};

struct Token {
  TokenType type = TokenType::kText;
  // The bytes of the input this token was read from.
  std::string_view raw;
  // Tags: the name in lower case. Text: the text with character references
  // resolved. Comments and doctype: their inner text.
  std::string data;
  std::vector<Attribute> attrs;
};

// Limits on one tag: an input beyond them is refused rather than read.
inline constexpr std::size_t kMaxTagBytes = 1 << 20;
inline constexpr std::size_t kMaxAttributes = 512;

namespace detail {
// Where one attribute lies in the input, as the installer's parser matches
// it.
struct InstallerAttr {
  std::size_t keyFrom = 0, keyTo = 0, valFrom = 0, valTo = 0, end = 0;
  bool hasValue = false;
};
}  // namespace detail

class Tokenizer {
 public:
  // What a token carries besides its type and bytes: everything, or (for a
  // filter of links) the names of tags and the attributes of anchors only,
  // with no text decoded. Either way the tokens and errors are the same.
  enum class Detail { kFull, kAnchors };

  // How markup is read: as HTML5 tokenizes it, or as the installer's parser
  // does (a streaming parser fed the whole page and never closed). The
  // latter holds only script and style as raw text, each up to an end tag
  // of its name alone ("</script >"); ends a comment at "--" and ">" with
  // white space between; ends an end tag at its first ">", quotes or not;
  // splits attributes at any white space the page's text may hold (vertical
  // tab, no-break and the other Unicode spaces in UTF-8); resolves
  // references as the installer does; and, where that parser stops for want
  // of more input (a comment, tag or declaration never closed), reads the
  // rest of the page as one text token, since the installer reads nothing
  // of it. A filter of the links the installer follows takes this reading.
  enum class Reading { kHTML5, kInstaller };

  explicit Tokenizer(std::string_view input, Detail detail = Detail::kFull, Reading reading = Reading::kHTML5)
      : in_(input), anchorsOnly_(detail == Detail::kAnchors), installer_(reading == Reading::kInstaller) {}

  // The next token; nothing at the end of the input or after an error
  // (error() then tells which).
  std::optional<Token> Next();
  // The same into t, whose storage is reused: false at the end or after an
  // error. What t held is written over.
  bool Next(Token& t);
  // Why the last Next gave nothing; empty at the end of the input.
  const std::optional<Error>& error() const { return err_; }
  // Reads every start tag by the general reading, without the shortcut
  // for tags in the plain spelling: what a test checks the shortcut
  // against.
  void ReadEveryTagInFull() { plainTags_ = false; }
  // Hands back a token its caller is done with: the next start tag's
  // attributes are written into its storage.
  void Recycle(Token&& t);

 private:
  bool tag(Token& t);
  bool installerTag(Token& t);
  bool installerStartTag(Token& t);
  bool plainStartTag(Token& t);
  void text(Token& t, size_t end);
  size_t rawTextEnd(size_t from) const;

  std::string_view in_;
  bool anchorsOnly_ = false;
  bool installer_ = false;
  bool plainTags_ = true;
  size_t pos_ = 0;
  // From where on the input holds no ' and no " (npos: not known).
  size_t noQuoteFrom_[2] = {std::string_view::npos, std::string_view::npos};
  // The raw-text element whose content comes next ("script", ...), if any.
  std::string rawTag_;
  std::optional<Error> err_;
  // The attributes of the start tag being read, kept for its second pass.
  std::vector<detail::InstallerAttr> found_;
  // Attributes of a recycled token, whose strings the next kept tag reuses.
  std::vector<Attribute> spare_;
  // The attribute names of the plain tags read last, place by place, as
  // written (empty where one held upper case).
  std::vector<std::string> plainKeys_;
};

// Text with its character references resolved (numeric ones and the named
// ones of the HTML5 table that pages use; an unknown name stays as written).
// In an attribute value a legacy reference without ";" followed by a letter,
// digit or "=" stays as written.
std::string Unescape(std::string_view s, bool attribute);

// An attribute value with its references resolved as the installer's parser
// resolves them: a legacy reference without ";" whatever follows it, and a
// numeric one to a control or non-character removed.
std::string UnescapeAsInstaller(std::string_view s);

// The href of the page's base as the installer takes it, read as the
// installer reads the page: that of the first base tag whose first href has
// a value; nothing when none has.
std::optional<std::string> InstallerBaseHref(std::string_view page);

// &, ', <, > and " as character references.
std::string EscapeString(std::string_view s);

// "<name key="value" ...>" with every value in double quotes and escaped.
std::string RenderStartTag(const Token& t);

}  // namespace harbell::sentrel::pypi::html

// A small pull scanner over an XML document held in memory, for repository
// metadata whose parts must be copied byte for byte: every token carries the
// offsets of its raw text, so that an element's inner text can be taken
// from the input exactly as it was written. It checks what the filters rely
// on (tags nest and match, attribute values are quoted, entity references
// are known) and resolves no external entity. Not thread-safe; one scanner
// per document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace harbell::sentrel::rpm {

struct XmlAttr {
  std::string Prefix;  // "xmlns" for a prefix declaration; empty when none
  std::string Local;   // "xmlns" alone for the default namespace declaration
  std::string Value;   // entity references resolved
};

enum class XmlKind { StartTag, EndTag, Text, Other, End };

struct XmlToken {
  XmlKind Kind = XmlKind::End;
  std::string Name;   // the qualified name of a tag
  std::string Local;  // its part after the prefix
  std::vector<XmlAttr> Attrs;
  bool SelfClosing = false;
  size_t Begin = 0;  // raw bytes [Begin, End) of the token
  size_t End = 0;
};

class XmlScanner {
 public:
  explicit XmlScanner(std::string_view doc) : doc_(doc) {}

  // The next token; End once the input is used up with every element
  // closed. A self-closing tag is one StartTag with SelfClosing set.
  Result<XmlToken> Next();

  // Having just read start (a StartTag), reads up to and including its end
  // tag and gives the raw inner text between the two tags.
  Result<std::string_view> Inner(const XmlToken& start);

  // Character data of an element's inner text with its markup removed:
  // entity references resolved, CDATA sections taken as written, child
  // elements' text included.
  static Result<std::string> TextOf(std::string_view inner);

 private:
  Result<XmlToken> tag();
  Status attribute(XmlToken& t);

  std::string_view doc_;
  size_t pos_ = 0;
  std::vector<std::string> open_;
  bool sawRoot_ = false;
};

// Resolves the five predefined entities and character references.
Result<std::string> XmlUnescape(std::string_view s);

// Escapes text for element content and attribute values the way the
// metadata writers of this handler promise: the double quote as "&#34;", the
// apostrophe as "&#39;", ampersand and angle brackets as entity references,
// tab, newline and carriage return as character references.
std::string XmlEscape(std::string_view s);

}  // namespace harbell::sentrel::rpm

/*
 * Cuts an in-memory XML document into tokens by moving one cursor, pos_, forward over doc_. Next
 * looks at the characters under the cursor and either finishes the token itself or hands over to
 * tag, which calls attribute for each name and value pair. The stack open_ ties the calls
 * together: a start tag pushes its name, an end tag must match the top, and Inner and the
 * end-of-input check read its depth. Text tokens carry offsets only, so a bad reference in them
 * surfaces when XmlUnescape is run on them, while attribute values are unescaped during the scan.
 */
#include "sentrel/rpm/xmlscan.h"

#include <fmt/format.h>

namespace harbell::sentrel::rpm {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// substr clamps the length, so a document that ends early simply compares unequal. It throws when
// pos is past the end, so pos must not exceed s.size().
bool startsAt(std::string_view s, size_t pos, std::string_view p) { return s.substr(pos, p.size()) == p; }

// Encodes in one to four bytes by range. For 0xE9 the second branch gives 0xC0 | 3 = 0xC3, then
// 0x80 | 0x29 = 0xA9. Surrogates and values above 0x10FFFF are not checked here; charRef rejects
// them first.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

Result<uint32_t> charRef(std::string_view ref) {
  // ref is what stands between "&#" and ";".
  int base = 10;
  if (!ref.empty() && (ref[0] == 'x' || ref[0] == 'X')) {
    base = 16;
    ref.remove_prefix(1);
  }
  // Eight digits are the most that cannot overflow cp: eight hex digits fill exactly 32 bits.
  // Leading zeros count towards the limit.
  if (ref.empty() || ref.size() > 8) return fail(errorf("invalid character entity &#{};", ref));
  uint32_t cp = 0;
  for (char c : ref) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return fail(errorf("invalid character entity &#{};", ref));
    }
    cp = cp * base + d;
  }
  // The characters XML 1.0 permits. Digits that parse can still fail here, such as 0, the
  // surrogates or 0xFFFE.
  bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                 (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
  if (!allowed) return fail(errorf("invalid character entity &#{};", ref));
  return cp;
}

std::pair<std::string, std::string> splitName(std::string_view name) {
  size_t colon = name.find(':');
  // A colon at either end separates nothing, so the whole name becomes the local part.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return {"", std::string(name)};
  return {std::string(name.substr(0, colon)), std::string(name.substr(colon + 1))};
}

bool nameEnd(char c) { return isSpace(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

// A name the prefix split reads back the same after it is written: no
// control characters, quotes or references, at most one colon.
bool validName(std::string_view name) {
  if (name.empty()) return false;
  int colons = 0;
  for (char c : name) {
    // Where char is signed, the bytes of a non-ASCII UTF-8 name are negative and would count as
    // control characters without this cast.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '&') return false;
    if (c == ':') ++colons;
  }
  return colons <= 1;
}

}  // namespace

Result<std::string> XmlUnescape(std::string_view s) {
  std::string out;
  // No reference is shorter than the bytes it resolves to, so the output never outgrows this.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i + 1);
    // The longest reference charRef accepts is "#x" plus eight digits, which puts the semicolon 11
    // past the ampersand, within the limit. The bound also stops a stray ampersand from pairing
    // with a distant semicolon.
    if (semi == std::string_view::npos || semi - i > 12) return fail(Error("invalid character entity & (no semicolon)"));
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "lt") {
      out += '<';
    } else if (ent == "gt") {
      out += '>';
    } else if (ent == "amp") {
      out += '&';
    } else if (ent == "quot") {
      out += '"';
    } else if (ent == "apos") {
      out += '\'';
    } else if (!ent.empty() && ent[0] == '#') {
      HB_ASSIGN_OR_RETURN(uint32_t cp, charRef(ent.substr(1)));
      appendUTF8(out, cp);
    } else {
      return fail(errorf("invalid character entity &{};", ent));
    }
    // Leaves i on the semicolon for the loop to step over. Resolved output is not scanned again,
    // so "&amp;lt;" gives "&lt;" and not '<'.
    i = semi;
  }
  return out;
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // An XML parser turns literal tabs and line breaks in an attribute value into spaces;
      // written as references they survive being read back.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

// Expects pos_ on the first character of the name and leaves it just after the closing quote.
// After a failure pos_ stays wherever the scan stopped.
Status XmlScanner::attribute(XmlToken& t) {
  size_t start = pos_;
  while (pos_ < doc_.size() && !nameEnd(doc_[pos_])) ++pos_;
  std::string_view name = doc_.substr(start, pos_ - start);
  if (!validName(name)) return fail(errorf("syntax error: invalid attribute name in <{}>", t.Name));
  while (pos_ < doc_.size() && isSpace(doc_[pos_])) ++pos_;
  if (pos_ >= doc_.size() || doc_[pos_] != '=') return fail(errorf("syntax error: attribute {} without value", name));
  ++pos_;
  while (pos_ < doc_.size() && isSpace(doc_[pos_])) ++pos_;
  if (pos_ >= doc_.size() || (doc_[pos_] != '"' && doc_[pos_] != '\'')) {
    return fail(errorf("syntax error: unquoted value of attribute {}", name));
  }
  char q = doc_[pos_++];
  // Only the quote character that opened the value closes it, so the other kind may appear inside.
  size_t close = doc_.find(q, pos_);
  if (close == std::string_view::npos) return fail(Error("unexpected EOF in attribute value"));
  std::string_view raw = doc_.substr(pos_, close - pos_);
  // Tested on the raw text, before unescaping, so a '<' written as a reference is still accepted.
  if (raw.find('<') != std::string_view::npos) return fail(errorf("syntax error: '<' in value of attribute {}", name));
  pos_ = close + 1;
  XmlAttr a;
  auto [prefix, local] = splitName(name);
  a.Prefix = std::move(prefix);
  a.Local = std::move(local);
  HB_ASSIGN_OR_RETURN(a.Value, XmlUnescape(raw));
  t.Attrs.push_back(std::move(a));
  return ok();
}

Result<XmlToken> XmlScanner::tag() {
  XmlToken t;
  t.Begin = pos_;
  if (startsAt(doc_, pos_, "</")) {
    pos_ += 2;
    size_t start = pos_;
    while (pos_ < doc_.size() && !nameEnd(doc_[pos_])) ++pos_;
    t.Name = std::string(doc_.substr(start, pos_ - start));
    if (!validName(t.Name)) return fail(Error("syntax error: invalid end tag name"));
    while (pos_ < doc_.size() && isSpace(doc_[pos_])) ++pos_;
    if (pos_ >= doc_.size() || doc_[pos_] != '>') return fail(errorf("syntax error: invalid end tag </{}", t.Name));
    ++pos_;
    // Must come before the comparison below, since back() on an empty vector is undefined.
    if (open_.empty()) return fail(errorf("syntax error: unexpected end element </{}>", t.Name));
    if (open_.back() != t.Name) {
      return fail(errorf("syntax error: element <{}> closed by </{}>", open_.back(), t.Name));
    }
    // The element is already off the stack when its EndTag token is returned; Inner counts on
    // that.
    open_.pop_back();
    t.Kind = XmlKind::EndTag;
    t.Local = splitName(t.Name).second;
    t.End = pos_;
    return t;
  }
  ++pos_;
  size_t start = pos_;
  while (pos_ < doc_.size() && !nameEnd(doc_[pos_])) ++pos_;
  t.Name = std::string(doc_.substr(start, pos_ - start));
  if (!validName(t.Name)) return fail(Error("syntax error: expected element name after <"));
  t.Local = splitName(t.Name).second;
  for (;;) {
    while (pos_ < doc_.size() && isSpace(doc_[pos_])) ++pos_;
    if (pos_ >= doc_.size()) return fail(Error("unexpected EOF in start tag"));
    if (doc_[pos_] == '>') {
      ++pos_;
      break;
    }
    if (startsAt(doc_, pos_, "/>")) {
      pos_ += 2;
      t.SelfClosing = true;
      break;
    }
    // A slash not followed by '>' also lands here and fails as an empty attribute name, so the
    // loop cannot spin without advancing.
    HB_TRY(attribute(t));
  }
  t.Kind = XmlKind::StartTag;
  t.End = pos_;
  // A self-closing element has no end tag to pop it, so pushing it would break the match of the
  // next one.
  if (!t.SelfClosing) open_.push_back(t.Name);
  sawRoot_ = true;
  return t;
}

Result<XmlToken> XmlScanner::Next() {
  XmlToken t;
  // The cursor stays put here, so calling again after the end returns End again.
  if (pos_ >= doc_.size()) {
    if (!open_.empty()) return fail(Error("unexpected EOF"));
    t.Kind = XmlKind::End;
    t.Begin = t.End = doc_.size();
    return t;
  }
  t.Begin = pos_;
  if (doc_[pos_] != '<') {
    size_t lt = doc_.find('<', pos_);
    pos_ = lt == std::string_view::npos ? doc_.size() : lt;
    t.Kind = XmlKind::Text;
    t.End = pos_;
    return t;
  }
  // Consumes everything through the first occurrence of closing, without interpreting markup in
  // between. The token's range includes both delimiters.
  auto skipTo = [&](std::string_view closing, XmlKind kind, std::string_view what) -> Result<XmlToken> {
    size_t e = doc_.find(closing, pos_);
    if (e == std::string_view::npos) return fail(errorf("unexpected EOF in {}", what));
    pos_ = e + closing.size();
    t.Kind = kind;
    t.End = pos_;
    return t;
  };
  if (startsAt(doc_, pos_, "<?")) return skipTo("?>", XmlKind::Other, "processing instruction");
  if (startsAt(doc_, pos_, "<!--")) return skipTo("-->", XmlKind::Other, "comment");
  // This test and the one for comments must precede the general "<!" case, which would match them
  // too. CDATA is reported as Text, so callers must tell it from ordinary text by its opening
  // characters.
  if (startsAt(doc_, pos_, "<![CDATA[")) return skipTo("]]>", XmlKind::Text, "CDATA section");
  if (startsAt(doc_, pos_, "<!")) {
    // A declaration such as DOCTYPE, possibly with an internal subset; its
    // entities are never expanded (a reference to one fails later).
    int depth = 0;
    for (size_t i = pos_ + 2; i < doc_.size(); ++i) {
      char c = doc_[i];
      if (c == '[') ++depth;
      if (c == ']') --depth;
      // A '>' inside the square brackets of an internal subset ends an inner declaration, not this
      // one, hence the depth test.
      if (c == '>' && depth <= 0) {
        pos_ = i + 1;
        t.Kind = XmlKind::Other;
        t.End = pos_;
        return t;
      }
    }
    return fail(Error("unexpected EOF in declaration"));
  }
  return tag();
}

Result<std::string_view> XmlScanner::Inner(const XmlToken& start) {
  // Such an element was never pushed, so the loop below would read on into whatever follows it.
  if (start.SelfClosing) return std::string_view();
  // Counts start itself, so no other token may be read between start and this call. With root and
  // x open depth is 2; children push and pop above that, even ones also named x, and only x's own
  // end tag leaves 1. The view returned points into the document, which must outlive it.
  const size_t depth = open_.size();
  for (;;) {
    HB_ASSIGN_OR_RETURN(XmlToken t, Next());
    if (t.Kind == XmlKind::End) return fail(Error("unexpected EOF"));
    if (t.Kind == XmlKind::EndTag && open_.size() + 1 == depth) return doc_.substr(start.End, t.Begin - start.End);
  }
}

Result<std::string> XmlScanner::TextOf(std::string_view inner) {
  // The fragment needs no single root: bare text and several sibling elements scan fine, though
  // tags must still balance.
  XmlScanner s(inner);
  std::string out;
  for (;;) {
    HB_ASSIGN_OR_RETURN(XmlToken t, s.Next());
    if (t.Kind == XmlKind::End) return out;
    if (t.Kind != XmlKind::Text) continue;
    std::string_view raw = inner.substr(t.Begin, t.End - t.Begin);
    if (raw.substr(0, 9) == "<![CDATA[") {
      // Twelve is the nine-character opening plus the three-character closing. Next only returns a
      // CDATA token with both present, so the subtraction cannot wrap; an empty section gives
      // length 0.
      out += raw.substr(9, raw.size() - 12);
    } else {
      HB_ASSIGN_OR_RETURN(std::string text, XmlUnescape(raw));
      out += text;
    }
  }
}

}  // namespace harbell::sentrel::rpm

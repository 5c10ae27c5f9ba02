#include "sentrel/pypi/html_tokenizer.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace harbell::sentrel::pypi::html {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view s, size_t at, std::string_view prefix) {
  if (at + prefix.size() > s.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[at + i]) != prefix[i]) return false;
  }
  return true;
}

// Elements whose content is text up to their own end tag.
constexpr std::array<std::string_view, 10> kRawText = {"script",  "style",    "textarea", "title",    "xmp",
                                                       "iframe",  "noembed",  "noframes", "noscript", "plaintext"};

bool rawText(std::string_view name) {
  for (auto n : kRawText) {
    if (n == name) return true;
  }
  return false;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Numeric references to C1 controls mean the windows-1252 characters.
constexpr uint32_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                              0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                              0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

struct Named {
  std::string_view name;
  uint32_t cp;
  bool legacy;  // also recognised without the ";"
  uint32_t cp2 = 0;  // a second character, for the few names of two
};

constexpr Named kNamed[] = {
    {"amp", '&', true},      {"lt", '<', true},        {"gt", '>', true},       {"quot", '"', true},
    {"AMP", '&', true},      {"LT", '<', true},        {"GT", '>', true},       {"QUOT", '"', true},
    {"apos", '\'', false},   {"nbsp", 0xA0, true},     {"copy", 0xA9, true},    {"reg", 0xAE, true},
    {"shy", 0xAD, true},     {"hellip", 0x2026, false}, {"ndash", 0x2013, false}, {"mdash", 0x2014, false},
    {"lsquo", 0x2018, false}, {"rsquo", 0x2019, false}, {"ldquo", 0x201C, false}, {"rdquo", 0x201D, false},
    {"middot", 0xB7, true},  {"sol", '/', false},      {"num", '#', false},     {"equals", '=', false},
    {"plus", '+', false},    {"tilde", 0x2DC, false},  {"lowbar", '_', false},  {"period", '.', false},
    {"hyphen", 0x2010, false}, {"dash", 0x2010, false}, {"colon", ':', false},   {"semi", ';', false},
    {"percnt", '%', false},  {"excl", '!', false},     {"quest", '?', false},   {"commat", '@', false},
    // Every other name of the table that stands for ASCII text: in a link
    // these change the path an installer asks for.
    {"Tab", '\t', false},    {"NewLine", '\n', false}, {"UnderBar", '_', false}, {"Hat", '^', false},
    {"DiacriticalGrave", '`', false}, {"grave", '`', false}, {"VerticalLine", '|', false}, {"verbar", '|', false},
    {"vert", '|', false},    {"ast", '*', false},      {"midast", '*', false},  {"bsol", '\\', false},
    {"comma", ',', false},   {"dollar", '$', false},   {"lpar", '(', false},    {"rpar", ')', false},
    {"lsqb", '[', false},    {"lbrack", '[', false},   {"rsqb", ']', false},    {"rbrack", ']', false},
    {"lcub", '{', false},    {"lbrace", '{', false},   {"rcub", '}', false},    {"rbrace", '}', false},
    {"fjlig", 'f', false, 'j'},
    // The rest of the names also recognised without the ";".
    {"AElig", 0xC6, true}, {"Aacute", 0xC1, true}, {"Acirc", 0xC2, true}, {"Agrave", 0xC0, true},
    {"Aring", 0xC5, true}, {"Atilde", 0xC3, true}, {"Auml", 0xC4, true}, {"COPY", 0xA9, true}, {"Ccedil", 0xC7, true},
    {"ETH", 0xD0, true}, {"Eacute", 0xC9, true}, {"Ecirc", 0xCA, true}, {"Egrave", 0xC8, true}, {"Euml", 0xCB, true},
    {"Iacute", 0xCD, true}, {"Icirc", 0xCE, true}, {"Igrave", 0xCC, true}, {"Iuml", 0xCF, true},
    {"Ntilde", 0xD1, true}, {"Oacute", 0xD3, true}, {"Ocirc", 0xD4, true}, {"Ograve", 0xD2, true},
    {"Oslash", 0xD8, true}, {"Otilde", 0xD5, true}, {"Ouml", 0xD6, true}, {"REG", 0xAE, true}, {"THORN", 0xDE, true},
    {"Uacute", 0xDA, true}, {"Ucirc", 0xDB, true}, {"Ugrave", 0xD9, true}, {"Uuml", 0xDC, true},
    {"Yacute", 0xDD, true}, {"aacute", 0xE1, true}, {"acirc", 0xE2, true}, {"acute", 0xB4, true},
    {"aelig", 0xE6, true}, {"agrave", 0xE0, true}, {"aring", 0xE5, true}, {"atilde", 0xE3, true},
    {"auml", 0xE4, true}, {"brvbar", 0xA6, true}, {"ccedil", 0xE7, true}, {"cedil", 0xB8, true}, {"cent", 0xA2, true},
    {"curren", 0xA4, true}, {"deg", 0xB0, true}, {"divide", 0xF7, true}, {"eacute", 0xE9, true},
    {"ecirc", 0xEA, true}, {"egrave", 0xE8, true}, {"eth", 0xF0, true}, {"euml", 0xEB, true}, {"frac12", 0xBD, true},
    {"frac14", 0xBC, true}, {"frac34", 0xBE, true}, {"iacute", 0xED, true}, {"icirc", 0xEE, true},
    {"iexcl", 0xA1, true}, {"igrave", 0xEC, true}, {"iquest", 0xBF, true}, {"iuml", 0xEF, true},
    {"laquo", 0xAB, true}, {"macr", 0xAF, true}, {"micro", 0xB5, true}, {"not", 0xAC, true}, {"ntilde", 0xF1, true},
    {"oacute", 0xF3, true}, {"ocirc", 0xF4, true}, {"ograve", 0xF2, true}, {"ordf", 0xAA, true}, {"ordm", 0xBA, true},
    {"oslash", 0xF8, true}, {"otilde", 0xF5, true}, {"ouml", 0xF6, true}, {"para", 0xB6, true},
    {"plusmn", 0xB1, true}, {"pound", 0xA3, true}, {"raquo", 0xBB, true}, {"sect", 0xA7, true}, {"sup1", 0xB9, true},
    {"sup2", 0xB2, true}, {"sup3", 0xB3, true}, {"szlig", 0xDF, true}, {"thorn", 0xFE, true}, {"times", 0xD7, true},
    {"uacute", 0xFA, true}, {"ucirc", 0xFB, true}, {"ugrave", 0xF9, true}, {"uml", 0xA8, true}, {"uuml", 0xFC, true},
    {"yacute", 0xFD, true}, {"yen", 0xA5, true}, {"yuml", 0xFF, true},
};

enum class Refs { kText, kAttribute, kInstaller };

// Numeric references the installer's parser drops: controls but tab, line
// feed, form feed and carriage return, and the non-characters.
bool droppedByInstaller(uint64_t cp) {
  if ((cp >= 0x1 && cp <= 0x8) || cp == 0xB || (cp >= 0xE && cp <= 0x1F) || cp == 0x7F) return true;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return true;
  return cp <= 0x10FFFF && (cp & 0xFFFE) == 0xFFFE;
}

// Resolves one reference at s[at] == '&'; returns the bytes consumed (0:
// not a reference, the "&" stays).
size_t reference(std::string_view s, size_t at, Refs refs, std::string& out) {
  size_t p = at + 1;
  if (p < s.size() && s[p] == '#') {
    ++p;
    bool hex = p < s.size() && (s[p] == 'x' || s[p] == 'X');
    if (hex) ++p;
    size_t start = p;
    uint64_t cp = 0;
    while (p < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[p])) != 0 : isDigit(s[p]))) {
      int d = isDigit(s[p]) ? s[p] - '0' : lower(s[p]) - 'a' + 10;
      if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<uint64_t>(d);
      ++p;
    }
    if (p == start) return 0;
    if (p < s.size() && s[p] == ';') ++p;
    if (cp >= 0x80 && cp <= 0x9F) {
      cp = kC1[cp - 0x80];
    } else if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = 0xFFFD;
    } else if (refs == Refs::kInstaller && droppedByInstaller(cp)) {
      return p - at;
    }
    appendUTF8(out, static_cast<uint32_t>(cp));
    return p - at;
  }
  size_t end = p;
  while (end < s.size() && isAlnum(s[end])) ++end;
  std::string_view word = s.substr(p, end - p);
  const Named* best = nullptr;
  if (word.empty()) return 0;
  // Only the names of the word's first letter, in the table's order.
  static const auto kByFirst = [] {
    std::array<std::vector<const Named*>, 128> t;
    for (const auto& n : kNamed) t[static_cast<unsigned char>(n.name.front())].push_back(&n);
    return t;
  }();
  for (const Named* np : kByFirst[static_cast<unsigned char>(word.front()) & 0x7F]) {
    const Named& n = *np;
    if (word.size() >= n.name.size() && word.substr(0, n.name.size()) == n.name) {
      bool semicolon = p + n.name.size() < s.size() && s[p + n.name.size()] == ';';
      if (!semicolon && !n.legacy) continue;
      if (!best || n.name.size() > best->name.size()) best = &n;
    }
  }
  if (!best) return 0;
  size_t after = p + best->name.size();
  bool semicolon = after < s.size() && s[after] == ';';
  if (!semicolon && refs == Refs::kAttribute && after < s.size() && (isAlnum(s[after]) || s[after] == '=')) return 0;
  appendUTF8(out, best->cp);
  if (best->cp2 != 0) appendUTF8(out, best->cp2);
  return after + (semicolon ? 1 : 0) - at;
}

// unescape into out, whose storage is reused.
void unescapeInto(std::string& out, std::string_view s, Refs refs) {
  const size_t amp = s.find('&');
  if (amp == std::string_view::npos) {
    out.assign(s);
    return;
  }
  out.assign(s.substr(0, amp));
  for (size_t i = amp; i < s.size();) {
    if (s[i] == '&') {
      if (size_t n = reference(s, i, refs, out)) {
        i += n;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
}

std::string unescape(std::string_view s, Refs refs) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      if (size_t n = reference(s, i, refs, out)) {
        i += n;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// The length of the white space character of more than one byte at s[at],
// or 0.
size_t wideSpaceAt(std::string_view s, size_t at) {
  const auto b = [&](size_t i) { return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0u; };
  const unsigned c = b(0);
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// The length of the white space character at s[at] as the installer's
// parser reads a UTF-8 page (every character Unicode counts as space), or 0.
// Every byte of a page passes through here, most of them ASCII: only the
// lead bytes of the wider spaces take the longer test.
inline size_t spaceAt(std::string_view s, size_t at) {
  if (at >= s.size()) return 0;
  const unsigned c = static_cast<unsigned char>(s[at]);
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) ? 1 : 0;
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
  return wideSpaceAt(s, at);
}

size_t skipSpaces(std::string_view s, size_t at) {
  while (size_t n = spaceAt(s, at)) at += n;
  return at;
}

// Whether a white space character ends just before at.
bool spaceBefore(std::string_view s, size_t at) {
  for (size_t n = 1; n <= 3 && n <= at; ++n) {
    if (spaceAt(s, at - n) == n) return true;
  }
  return false;
}

std::string_view stripped(std::string_view s) {
  size_t b = skipSpaces(s, 0);
  size_t e = s.size();
  while (e > b && spaceBefore(s, e)) {
    size_t n = 1;
    while (spaceAt(s, e - n) != n) ++n;
    e -= n;
  }
  return s.substr(b, e - b);
}

// One attribute as the installer's parser matches it at k: a name after a
// quote, white space or "/", then perhaps "=" (or several) and a value,
// then the white space and lone "/"s after it. inTag: as the parser finds
// where a start tag ends, which also takes the white space after a value.
using detail::InstallerAttr;

// Where a search for each quote found none from on: a page of many quotes
// never closed is read in time linear in its length.
struct QuoteMemo {
  size_t* noneFrom;  // for ' and "

  size_t find(std::string_view s, char quote, size_t from) {
    size_t& none = noneFrom[quote == '"' ? 1 : 0];
    if (from >= none) return std::string_view::npos;
    size_t at = s.find(quote, from);
    if (at == std::string_view::npos) none = from;
    return at;
  }
};

std::optional<InstallerAttr> installerAttr(std::string_view s, size_t k, bool inTag, QuoteMemo& quotes) {
  const size_t n = s.size();
  if (k == 0 || k >= n) return std::nullopt;
  const char before = s[k - 1];
  if (!(before == '\'' || before == '"' || before == '/' || spaceBefore(s, k))) return std::nullopt;
  if (spaceAt(s, k) || s[k] == '/' || s[k] == '>') return std::nullopt;
  InstallerAttr a;
  a.keyFrom = k;
  size_t p = k + 1;
  while (p < n && !spaceAt(s, p) && s[p] != '/' && s[p] != '=' && s[p] != '>') ++p;
  a.keyTo = p;
  a.end = p;
  // The value, with the choices the parser's pattern falls back to when a
  // quote is never closed.
  const size_t eqFrom = skipSpaces(s, p);
  size_t eqTo = eqFrom;
  while (eqTo < n && s[eqTo] == '=') ++eqTo;
  if (eqTo > eqFrom) {
    const size_t v = skipSpaces(s, eqTo);
    auto bare = [&](size_t from) {
      size_t e = from;
      while (e < n && s[e] != '>' && !spaceAt(s, e)) ++e;
      return e;
    };
    bool matched = true;
    if (v < n && (s[v] == '\'' || s[v] == '"')) {
      size_t close = quotes.find(s, s[v], v + 1);
      if (close != std::string_view::npos) {
        a.valFrom = v + 1;
        a.valTo = close;
        a.end = close + 1;
      } else if (v > eqTo) {
        // An empty value before the white space ahead of the quote.
        a.valFrom = a.valTo = a.end = v;
      } else if (eqTo - eqFrom >= 2) {
        // One "=" fewer: the last one starts a bare value.
        a.valFrom = eqTo - 1;
        a.valTo = a.end = bare(eqTo - 1);
      } else {
        matched = false;
      }
    } else {
      a.valFrom = v;
      a.valTo = a.end = bare(v);
    }
    if (matched) {
      a.hasValue = true;
      if (inTag) a.end = skipSpaces(s, a.end);
    }
  }
  for (;;) {
    if (size_t w = spaceAt(s, a.end)) {
      a.end += w;
    } else if (a.end < n && s[a.end] == '/' && (a.end + 1 >= n || s[a.end + 1] != '>')) {
      ++a.end;
    } else {
      break;
    }
  }
  return a;
}

}  // namespace

std::string Unescape(std::string_view s, bool attribute) {
  return unescape(s, attribute ? Refs::kAttribute : Refs::kText);
}

std::string UnescapeAsInstaller(std::string_view s) { return unescape(s, Refs::kInstaller); }

std::string EscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string RenderStartTag(const Token& t) {
  std::string out = "<" + t.data;
  for (const auto& a : t.attrs) {
    out += ' ';
    out += a.key;
    out += "=\"";
    out += EscapeString(a.val);
    out += '"';
  }
  out += '>';
  return out;
}

size_t Tokenizer::rawTextEnd(size_t from) const {
  if (rawTag_ == "plaintext") return in_.size();
  for (size_t p = in_.find("</", from); p != std::string_view::npos; p = in_.find("</", p + 1)) {
    if (installer_) {
      // Only "</", the name and ">", with white space between, end it.
      size_t q = skipSpaces(in_, p + 2);
      if (!startsWithNoCase(in_, q, rawTag_)) continue;
      q = skipSpaces(in_, q + rawTag_.size());
      if (q < in_.size() && in_[q] == '>') return p;
      continue;
    }
    size_t after = p + 2 + rawTag_.size();
    if (!startsWithNoCase(in_, p + 2, rawTag_)) continue;
    if (after >= in_.size() || isSpace(in_[after]) || in_[after] == '/' || in_[after] == '>') return p;
  }
  return in_.size();
}

void Tokenizer::text(Token& t, size_t end) {
  t.type = TokenType::kText;
  t.raw = in_.substr(pos_, end - pos_);
  if (!anchorsOnly_) t.data = Unescape(t.raw, false);
  pos_ = end;
}

bool Tokenizer::tag(Token& t) {
  const size_t n = in_.size();
  size_t p = pos_ + 1;
  if (p >= n) return false;
  auto until = [&](size_t from, std::string_view stop) {
    size_t e = in_.find(stop, from);
    return e == std::string_view::npos ? n : e + stop.size();
  };
  auto finish = [&](TokenType type, size_t end, size_t dataFrom, size_t dataTo) {
    t.type = type;
    t.raw = in_.substr(pos_, end - pos_);
    if (!anchorsOnly_) t.data = std::string(in_.substr(dataFrom, dataTo > dataFrom ? dataTo - dataFrom : 0));
    pos_ = end;
    return true;
  };
  char c = in_[p];
  if (c == '!') {
    if (in_.substr(p, 3) == "!--") {
      size_t body = p + 3;
      if (in_.substr(body, 1) == ">") return finish(TokenType::kComment, body + 1, body, body);
      if (in_.substr(body, 2) == "->") return finish(TokenType::kComment, body + 2, body, body);
      size_t e = in_.find("-->", body);
      if (e == std::string_view::npos) return finish(TokenType::kComment, n, body, n);
      return finish(TokenType::kComment, e + 3, body, e);
    }
    size_t e = until(p, ">");
    if (startsWithNoCase(in_, p + 1, "doctype")) {
      return finish(TokenType::kDoctype, e, p + 8, in_[e - 1] == '>' ? e - 1 : e);
    }
    return finish(TokenType::kComment, e, p + 1, in_[e - 1] == '>' ? e - 1 : e);
  }
  if (c == '?') {
    size_t e = until(p, ">");
    return finish(TokenType::kComment, e, p, in_[e - 1] == '>' ? e - 1 : e);
  }
  bool end = false;
  if (c == '/') {
    if (p + 1 >= n) return false;
    if (in_[p + 1] == '>') return finish(TokenType::kComment, p + 2, p + 2, p + 2);
    if (!isAlpha(in_[p + 1])) {
      size_t e = until(p + 1, ">");
      return finish(TokenType::kComment, e, p + 1, in_[e - 1] == '>' ? e - 1 : e);
    }
    end = true;
    ++p;
  } else if (!isAlpha(c)) {
    return false;
  }

  // A tag: its name, then attributes up to ">".
  Token out;
  size_t nameStart = p;
  while (p < n && !isSpace(in_[p]) && in_[p] != '/' && in_[p] != '>') ++p;
  out.data.reserve(p - nameStart);
  for (size_t i = nameStart; i < p; ++i) out.data.push_back(lower(in_[i]));
  // Attributes are read for what keeps them: every start tag, or anchors.
  const bool keep = !end && (!anchorsOnly_ || out.data == "a");
  size_t attrs = 0;
  bool selfClosing = false;
  auto eof = [&] {
    // A tag cut off by the end of the input: its bytes stay, as text.
    text(t, n);
    return true;
  };
  for (;;) {
    if (p - pos_ > kMaxTagBytes) {
      err_ = Error(fmt::format("html tag at byte {} is longer than {} bytes", pos_, kMaxTagBytes));
      return false;
    }
    while (p < n && isSpace(in_[p])) ++p;
    if (p >= n) return eof();
    if (in_[p] == '>') {
      ++p;
      break;
    }
    if (in_[p] == '/') {
      ++p;
      if (p < n && in_[p] == '>') {
        selfClosing = true;
        ++p;
        break;
      }
      continue;
    }
    Attribute a;
    size_t keyStart = p++;
    while (p < n && !isSpace(in_[p]) && in_[p] != '/' && in_[p] != '>' && in_[p] != '=') ++p;
    if (keep) {
      for (size_t i = keyStart; i < p; ++i) a.key.push_back(lower(in_[i]));
    }
    size_t q = p;
    while (q < n && isSpace(in_[q])) ++q;
    if (q < n && in_[q] == '=') {
      p = q + 1;
      while (p < n && isSpace(in_[p])) ++p;
      if (p >= n) return eof();
      if (in_[p] == '"' || in_[p] == '\'') {
        char quote = in_[p];
        size_t e = in_.find(quote, p + 1);
        if (e == std::string_view::npos) return eof();
        if (keep) a.val = Unescape(in_.substr(p + 1, e - p - 1), true);
        p = e + 1;
      } else {
        size_t vs = p;
        while (p < n && !isSpace(in_[p]) && in_[p] != '>') ++p;
        if (keep) a.val = Unescape(in_.substr(vs, p - vs), true);
      }
    }
    if (!end) {
      if (attrs >= kMaxAttributes) {
        err_ = Error(fmt::format("html tag at byte {} has more than {} attributes", pos_, kMaxAttributes));
        return false;
      }
      ++attrs;
      if (keep) out.attrs.push_back(std::move(a));
    }
  }
  if (p - pos_ > kMaxTagBytes) {
    err_ = Error(fmt::format("html tag at byte {} is longer than {} bytes", pos_, kMaxTagBytes));
    return false;
  }
  out.type = end ? TokenType::kEndTag : selfClosing ? TokenType::kSelfClosingTag : TokenType::kStartTag;
  out.raw = in_.substr(pos_, p - pos_);
  if (out.type == TokenType::kStartTag && rawText(out.data)) rawTag_ = out.data;
  pos_ = p;
  t = std::move(out);
  return true;
}

bool Tokenizer::installerTag(Token& t) {
  const size_t n = in_.size();
  const size_t i = pos_;
  if (i + 1 >= n) return false;
  // The installer's parser waits for more input where a construct is not
  // closed; it is never given any, so it reads nothing from there on.
  auto rest = [&] {
    text(t, n);
    return true;
  };
  auto finish = [&](TokenType type, size_t end, std::string data = {}) {
    t.type = type;
    t.raw = in_.substr(i, end - i);
    // A tag's name is there in either detail.
    if (!anchorsOnly_ || type == TokenType::kEndTag) t.data = std::move(data);
    pos_ = end;
    return true;
  };
  const char c = in_[i + 1];
  if (isAlpha(c)) return installerStartTag(t);
  if (c == '/') {
    size_t gt = in_.find('>', i + 2);
    if (gt == std::string_view::npos) return rest();
    // "</" and a name (white space around it allowed), else any text up to
    // ">" after a name; without a name a comment.
    size_t q = skipSpaces(in_, i + 2);
    size_t nameFrom = q;
    if (q < n && isAlpha(in_[q])) {
      ++q;
      while (q < n && (isAlnum(in_[q]) || in_[q] == '-' || in_[q] == '.' || in_[q] == ':' || in_[q] == '_')) ++q;
      size_t nameTo = q;
      if (skipSpaces(in_, q) == gt) {
        std::string name;
        for (size_t k = nameFrom; k < nameTo; ++k) name.push_back(lower(in_[k]));
        return finish(TokenType::kEndTag, gt + 1, std::move(name));
      }
    }
    if (isAlpha(in_[i + 2])) {
      std::string name;
      for (size_t k = i + 2; k < n && !isSpace(in_[k]) && in_[k] != '/' && in_[k] != '>' && in_[k] != '\0'; ++k) {
        name.push_back(lower(in_[k]));
      }
      return finish(TokenType::kEndTag, gt + 1, std::move(name));
    }
    return finish(TokenType::kComment, gt + 1);
  }
  if (c == '?') {
    size_t gt = in_.find('>', i + 2);
    if (gt == std::string_view::npos) return rest();
    return finish(TokenType::kComment, gt + 1);
  }
  if (c != '!') return false;
  if (in_.substr(i, 4) == "<!--") {
    // Up to "--", white space and ">".
    for (size_t d = in_.find("--", i + 4); d != std::string_view::npos; d = in_.find("--", d + 1)) {
      size_t q = skipSpaces(in_, d + 2);
      if (q < n && in_[q] == '>') return finish(TokenType::kComment, q + 1);
    }
    return rest();
  }
  if (in_.substr(i, 3) == "<![") {
    // A marked section, named by a keyword that says how it closes; any
    // other keyword stops the parser.
    size_t q = i + 3;
    if (q >= n || !isAlpha(in_[q])) return rest();
    std::string name;
    while (q < n && (isAlnum(in_[q]) || in_[q] == '-' || in_[q] == '_' || in_[q] == '.')) name.push_back(lower(in_[q++]));
    if (skipSpaces(in_, q) >= n) return rest();
    const bool standard = name == "temp" || name == "cdata" || name == "ignore" || name == "include" || name == "rcdata";
    const bool office = name == "if" || name == "else" || name == "endif";
    if (!standard && !office) return rest();
    for (size_t b = in_.find(']', i + 3); b != std::string_view::npos; b = in_.find(']', b + 1)) {
      size_t e = skipSpaces(in_, b + 1);
      if (standard) {
        if (e >= n || in_[e] != ']') continue;
        e = skipSpaces(in_, e + 1);
      }
      if (e < n && in_[e] == '>') return finish(TokenType::kComment, e + 1);
    }
    return rest();
  }
  if (startsWithNoCase(in_, i + 2, "doctype")) {
    size_t gt = in_.find('>', i + 9);
    if (gt == std::string_view::npos) return rest();
    return finish(TokenType::kDoctype, gt + 1, std::string(in_.substr(i + 9, gt - i - 9)));
  }
  size_t gt = in_.find('>', i + 2);
  if (gt == std::string_view::npos) return rest();
  return finish(TokenType::kComment, gt + 1);
}

namespace {

// The bytes a name of a plain tag is written with, and those of a plain
// attribute's name: none of them ends a name, begins a value or is white
// space to any reading, and none but A-Z changes in lower case.
constexpr auto kPlainTagName = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  return t;
}();
constexpr auto kPlainAttrName = [] {
  std::array<bool, 256> t = kPlainTagName;
  for (unsigned char c : std::string_view("-_:.")) t[c] = true;
  return t;
}();

// Where the double quote that closes a value begun at from lies (n when
// none does), and whether an "&" comes before it: one look at sixteen
// bytes a step where the processor has the instructions.
size_t quoteAt(const char* s, size_t from, size_t n, bool& amp) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), and_ = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const unsigned q = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, quote)));
    const unsigned a = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, and_)));
    if (q != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(q));
      amp = amp || (a & ((1u << at) - 1)) != 0;
      return i + at;
    }
    amp = amp || a != 0;
  }
#endif
  for (; i < n; ++i) {
    if (s[i] == '"') return i;
    if (s[i] == '&') amp = true;
  }
  return n;
}

// Most tags of a page are at most this many attributes, each written
// name="value".
constexpr size_t kPlainMaxAttributes = 32;
// How many attribute names of the last plain tag are kept to be met again.
constexpr size_t kPlainKnownKeys = 8;

}  // namespace

// A start tag in the one spelling index pages write: "<" and a name of
// letters and digits, then attributes each after one or more ASCII
// spaces, each a name of letters, digits, "-", "_", ":" or "." with "="
// and a value in double quotes directly after it, then spaces and ">" or
// "/>". The installer's parser reads it as the general reading below
// does (the value up to the next double quote, the spaces after it
// skipped, no lone "/" to skip) but in one pass. False, with nothing
// read, when the tag is spelt any other way.
bool Tokenizer::plainStartTag(Token& t) {
  const char* s = in_.data();
  const size_t n = in_.size();
  const size_t i = pos_;
  size_t p = i + 1;
  while (p < n && kPlainTagName[static_cast<unsigned char>(s[p])]) ++p;
  const size_t nameTo = p;
  if (p >= n) return false;
  const bool keepName = !anchorsOnly_ || (nameTo - i - 1 == 1 && lower(s[i + 1]) == 'a') ||
                        (nameTo - i - 1 == 4 && startsWithNoCase(in_, i + 1, "base"));
  std::vector<Attribute>& kept = spare_;
  size_t attrs = 0;
  bool selfClosing = false;
  for (;;) {
    if (p >= n) return false;
    const char c = s[p];
    if (c == '>') {
      ++p;
      break;
    }
    if (c == '/') {
      if (p + 1 >= n || s[p + 1] != '>') return false;
      p += 2;
      selfClosing = true;
      break;
    }
    if (c != ' ') return false;
    while (p < n && s[p] == ' ') ++p;
    if (p >= n) return false;
    if (s[p] == '>' || s[p] == '/') continue;
    const size_t keyFrom = p;
    // The tags of a page name their attributes alike: a name the last
    // plain tag had in this place, met again with "=" after it, is that
    // name again (all its bytes are of a plain name, none in upper case).
    const std::string* known = attrs < plainKeys_.size() ? &plainKeys_[attrs] : nullptr;
    if (known != nullptr && !known->empty() && n - p > known->size() &&
        std::memcmp(s + p, known->data(), known->size()) == 0 && s[p + known->size()] == '=') {
      p += known->size();
    } else {
      known = nullptr;
      while (p < n && kPlainAttrName[static_cast<unsigned char>(s[p])]) ++p;
    }
    if (p == keyFrom || p + 1 >= n || s[p] != '=' || s[p + 1] != '"') return false;
    const size_t keyTo = p;
    if (known == nullptr && attrs < kPlainKnownKeys) {
      const std::string_view key = in_.substr(keyFrom, keyTo - keyFrom);
      if (plainKeys_.size() <= attrs) plainKeys_.resize(attrs + 1);
      bool upper = false;
      for (char c : key) upper = upper || (c >= 'A' && c <= 'Z');
      if (upper) {
        plainKeys_[attrs].clear();
      } else {
        plainKeys_[attrs].assign(key);
      }
    }
    const size_t valFrom = p + 2;
    bool amp = false;
    const size_t valTo = quoteAt(s, valFrom, n, amp);
    if (valTo == n) return false;
    p = valTo + 1;
    if (attrs == kPlainMaxAttributes || p - i > kMaxTagBytes) return false;
    if (keepName) {
      if (attrs == kept.size()) kept.emplace_back();
      Attribute& a = kept[attrs];
      if (known != nullptr) {
        if (a.key != *known) a.key.assign(*known);
      } else {
        a.key.resize(keyTo - keyFrom);
        for (size_t q = keyFrom; q < keyTo; ++q) a.key[q - keyFrom] = lower(s[q]);
      }
      a.hasValue = true;
      if (amp) {
        unescapeInto(a.val, in_.substr(valFrom, valTo - valFrom), Refs::kInstaller);
      } else {
        a.val.assign(s + valFrom, valTo - valFrom);
      }
    }
    ++attrs;
  }
  if (p - i > kMaxTagBytes) return false;
  // Written into t in place, keeping the storage its strings have.
  t.data.resize(nameTo - i - 1);
  for (size_t k = i + 1; k < nameTo; ++k) t.data[k - i - 1] = lower(s[k]);
  t.type = selfClosing ? TokenType::kSelfClosingTag : TokenType::kStartTag;
  t.raw = in_.substr(i, p - i);
  if (t.type == TokenType::kStartTag && (t.data == "script" || t.data == "style")) rawTag_ = t.data;
  t.attrs.clear();
  if (keepName) {
    kept.resize(attrs);
    t.attrs = std::move(kept);
    kept = {};
  }
  pos_ = p;
  return true;
}

bool Tokenizer::installerStartTag(Token& t) {
  if (plainTags_ && plainStartTag(t)) return true;
  const size_t n = in_.size();
  const size_t i = pos_;
  auto tooLong = [&](size_t at) {
    if (at - i <= kMaxTagBytes) return false;
    err_ = Error(fmt::format("html tag at byte {} is longer than {} bytes", i, kMaxTagBytes));
    return true;
  };
  // The name runs to white space of the five the parser names there, "/",
  // ">" or a NUL.
  size_t nameTo = i + 2;
  while (nameTo < n && !isSpace(in_[nameTo]) && in_[nameTo] != '/' && in_[nameTo] != '>' && in_[nameTo] != '\0') {
    ++nameTo;
  }
  // Where the tag ends: white space and "/"s, attributes, white space.
  size_t j = nameTo;
  while (j < n && (spaceAt(in_, j) || in_[j] == '/')) j += spaceAt(in_, j) ? spaceAt(in_, j) : 1;
  QuoteMemo quotes{noQuoteFrom_};
  // The attributes met on the way are the ones read below, in the same
  // order and places: kept (as many as may be read before the bound
  // refuses the tag) rather than matched twice.
  std::vector<InstallerAttr>& found = found_;
  found.clear();
  while (auto a = installerAttr(in_, j, true, quotes)) {
    j = a->end;
    if (tooLong(j)) return false;
    if (found.size() <= kMaxAttributes) found.push_back(*a);
  }
  j = skipSpaces(in_, j);
  if (tooLong(j)) return false;
  if (j >= n) {
    text(t, n);
    return true;
  }
  size_t endpos = j;
  if (in_[j] == '>') {
    endpos = j + 1;
  } else if (in_[j] == '/') {
    if (j + 1 >= n || in_[j + 1] != '>') {
      text(t, n);
      return true;
    }
    endpos = j + 2;
  } else if (isAlpha(in_[j]) || in_[j] == '=') {
    text(t, n);
    return true;
  }
  Token out;
  out.data.resize(nameTo - i - 1);
  for (size_t k = i + 1; k < nameTo; ++k) out.data[k - i - 1] = lower(in_[k]);
  const bool keep = !anchorsOnly_ || out.data == "a" || out.data == "base";
  // The attributes, matched one after another from the end of the name.
  size_t k = nameTo;
  for (;;) {
    if (size_t w = spaceAt(in_, k)) {
      k += w;
    } else if (k < n && in_[k] == '/' && (k + 1 >= n || in_[k + 1] != '>')) {
      ++k;
    } else {
      break;
    }
  }
  size_t attrs = 0;
  // Kept attributes are written into the storage of a token handed back
  // (see Recycle): a page's anchors then cost no allocation each.
  std::vector<Attribute>& kept = spare_;
  while (k < endpos) {
    std::optional<InstallerAttr> a;
    if (attrs < found.size() && found[attrs].keyFrom == k) {
      a = found[attrs];
    } else {
      a = installerAttr(in_, k, false, quotes);
    }
    if (!a) break;
    if (attrs >= kMaxAttributes) {
      err_ = Error(fmt::format("html tag at byte {} has more than {} attributes", i, kMaxAttributes));
      return false;
    }
    if (keep) {
      if (attrs == kept.size()) kept.emplace_back();
      Attribute& attr = kept[attrs];
      const std::string_view key = in_.substr(a->keyFrom, a->keyTo - a->keyFrom);
      if (key.find('\xE2') == std::string_view::npos) {
        attr.key.resize(key.size());
        for (size_t q = 0; q < key.size(); ++q) attr.key[q] = lower(key[q]);
      } else {
        attr.key.clear();
        for (size_t q = 0; q < key.size(); ++q) {
          // The Kelvin sign is "k" in lower case.
          if (key.substr(q, 3) == "\xE2\x84\xAA") {
            attr.key.push_back('k');
            q += 2;
            continue;
          }
          attr.key.push_back(lower(key[q]));
        }
      }
      attr.hasValue = a->hasValue;
      if (a->hasValue) {
        unescapeInto(attr.val, in_.substr(a->valFrom, a->valTo - a->valFrom), Refs::kInstaller);
      } else {
        attr.val.clear();
      }
    }
    ++attrs;
    k = a->end;
  }
  // What is left must close the tag; else the parser reads it all as text.
  const std::string_view close = k <= endpos ? stripped(in_.substr(k, endpos - k)) : std::string_view();
  if (close != ">" && close != "/>") {
    text(t, endpos);
    return true;
  }
  out.type = close == "/>" ? TokenType::kSelfClosingTag : TokenType::kStartTag;
  out.raw = in_.substr(i, endpos - i);
  if (out.type == TokenType::kStartTag && (out.data == "script" || out.data == "style")) rawTag_ = out.data;
  if (keep) {
    kept.resize(attrs);
    out.attrs = std::move(kept);
    kept = {};
  }
  pos_ = endpos;
  t = std::move(out);
  return true;
}

void Tokenizer::Recycle(Token&& t) {
  // The attributes keep their strings' storage for the next tag's.
  if (spare_.empty()) spare_ = std::move(t.attrs);
}

std::optional<Token> Tokenizer::Next() {
  Token t;
  if (!Next(t)) return std::nullopt;
  return t;
}

bool Tokenizer::Next(Token& t) {
  if (err_ || pos_ >= in_.size()) return false;
  // What the token held is written over; its attributes' strings are kept
  // for the next tag's.
  if (!t.attrs.empty()) {
    if (spare_.empty()) spare_ = std::move(t.attrs);
    t.attrs.clear();
  }
  t.type = TokenType::kText;
  t.raw = {};
  t.data.clear();
  if (!rawTag_.empty()) {
    size_t e = rawTextEnd(pos_);
    bool decode = rawTag_ == "textarea" || rawTag_ == "title";
    rawTag_.clear();
    if (e > pos_) {
      t.type = TokenType::kText;
      t.raw = in_.substr(pos_, e - pos_);
      if (!anchorsOnly_) t.data = decode ? Unescape(t.raw, false) : std::string(t.raw);
      pos_ = e;
      return true;
    }
  }
  if (in_[pos_] == '<') {
    if (installer_ ? installerTag(t) : tag(t)) return true;
    if (err_) return false;
  }
  // Text up to the next "<" that opens markup.
  size_t e = pos_ + 1;
  for (;;) {
    e = in_.find('<', e);
    if (e == std::string_view::npos) {
      e = in_.size();
      break;
    }
    if (e + 1 < in_.size()) {
      char c = in_[e + 1];
      if (isAlpha(c) || c == '!' || c == '?' || (c == '/' && e + 2 < in_.size())) break;
    }
    ++e;
  }
  text(t, e);
  return true;
}

std::optional<std::string> InstallerBaseHref(std::string_view page) {
  // Most pages have none: only one that names the tag is read for it.
  bool named = false;
  for (size_t at = page.find('<'); at != std::string_view::npos && !named; at = page.find('<', at + 1)) {
    named = startsWithNoCase(page, at + 1, "base");
  }
  if (!named) return std::nullopt;
  Tokenizer z(page, Tokenizer::Detail::kAnchors, Tokenizer::Reading::kInstaller);
  while (auto t = z.Next()) {
    if (t->data != "base" || (t->type != TokenType::kStartTag && t->type != TokenType::kSelfClosingTag)) continue;
    for (const auto& a : t->attrs) {
      if (a.key != "href") continue;
      if (a.hasValue) return a.val;
      break;
    }
  }
  return std::nullopt;
}

}  // namespace harbell::sentrel::pypi::html

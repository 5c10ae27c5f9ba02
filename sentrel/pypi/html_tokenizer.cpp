#include "sentrel/pypi/html_tokenizer.h"

#include <array>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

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
};

constexpr Named kNamed[] = {
    {"amp", '&', true},      {"lt", '<', true},        {"gt", '>', true},       {"quot", '"', true},
    {"apos", '\'', false},   {"nbsp", 0xA0, true},     {"copy", 0xA9, true},    {"reg", 0xAE, true},
    {"shy", 0xAD, true},     {"hellip", 0x2026, false}, {"ndash", 0x2013, false}, {"mdash", 0x2014, false},
    {"lsquo", 0x2018, false}, {"rsquo", 0x2019, false}, {"ldquo", 0x201C, false}, {"rdquo", 0x201D, false},
    {"middot", 0xB7, true},  {"sol", '/', false},      {"num", '#', false},     {"equals", '=', false},
    {"plus", '+', false},    {"tilde", '~', false},    {"lowbar", '_', false},  {"period", '.', false},
    {"hyphen", 0x2010, false}, {"dash", 0x2010, false}, {"colon", ':', false},   {"semi", ';', false},
    {"percnt", '%', false},  {"excl", '!', false},     {"quest", '?', false},   {"commat", '@', false},
};

// Resolves one reference at s[at] == '&'; returns the bytes consumed (0:
// not a reference, the "&" stays).
size_t reference(std::string_view s, size_t at, bool attribute, std::string& out) {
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
    }
    appendUTF8(out, static_cast<uint32_t>(cp));
    return p - at;
  }
  size_t end = p;
  while (end < s.size() && isAlnum(s[end])) ++end;
  std::string_view word = s.substr(p, end - p);
  const Named* best = nullptr;
  for (const auto& n : kNamed) {
    if (word.size() >= n.name.size() && word.substr(0, n.name.size()) == n.name) {
      bool semicolon = p + n.name.size() < s.size() && s[p + n.name.size()] == ';';
      if (!semicolon && !n.legacy) continue;
      if (!best || n.name.size() > best->name.size()) best = &n;
    }
  }
  if (!best) return 0;
  size_t after = p + best->name.size();
  bool semicolon = after < s.size() && s[after] == ';';
  if (!semicolon && attribute && after < s.size() && (isAlnum(s[after]) || s[after] == '=')) return 0;
  appendUTF8(out, best->cp);
  return after + (semicolon ? 1 : 0) - at;
}

}  // namespace

std::string Unescape(std::string_view s, bool attribute) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      if (size_t n = reference(s, i, attribute, out)) {
        i += n;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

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

std::optional<Token> Tokenizer::Next() {
  if (err_ || pos_ >= in_.size()) return std::nullopt;
  Token t;
  if (!rawTag_.empty()) {
    size_t e = rawTextEnd(pos_);
    bool decode = rawTag_ == "textarea" || rawTag_ == "title";
    rawTag_.clear();
    if (e > pos_) {
      t.type = TokenType::kText;
      t.raw = in_.substr(pos_, e - pos_);
      if (!anchorsOnly_) t.data = decode ? Unescape(t.raw, false) : std::string(t.raw);
      pos_ = e;
      return t;
    }
  }
  if (in_[pos_] == '<') {
    if (tag(t)) return t;
    if (err_) return std::nullopt;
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
  return t;
}

}  // namespace harbell::sentrel::pypi::html

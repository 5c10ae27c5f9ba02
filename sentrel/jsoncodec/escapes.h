#pragma once

// The pieces of a JSON string escape every reader of JSON text here shares:
// the value of a \u escape's hex digit, a code point written as UTF-8, and
// the decoding of a string's escapes for the scanners that copy documents.

#include <cstdint>
#include <string>

namespace harbell::sentrel::jsoncodec {

// The value of a hexadecimal digit of either case, or -1.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends a code point (at most U+10FFFF, checked by the caller) as UTF-8.
inline void AppendUTF8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | cp >> 6));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | cp >> 12));
    s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | cp >> 18));
    s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads four hexadecimal digits at p into v and moves p past them; p stays
// where it was when they are not four digits.
inline bool ReadHex4(const char*& p, const char* end, uint32_t& v) {
  if (end - p < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = HexDigit(p[i]);
    if (h < 0) return false;
    v = v << 4 | static_cast<uint32_t>(h);
  }
  p += 4;
  return true;
}

// What ended the decoding of a string's text short.
enum class StringFault { kNone, kEnd, kControl, kHexEscape, kEscape };

// Decodes a JSON string's text from p (inside the string) up to its closing
// quote, appending the decoded text to out; a lone surrogate becomes U+FFFD,
// as the decoder reads it. The scanners that copy documents share this so
// that they read every escape exactly as one another. On success p is at the
// closing quote; on a fault it is at the control character, after the "u" of
// a bad \u escape, or at the letter of an unknown escape.
inline StringFault DecodeStringRest(const char*& p, const char* end, std::string& out) {
  for (;;) {
    if (p >= end) return StringFault::kEnd;
    const char c = *p;
    if (c == '"') return StringFault::kNone;
    if (static_cast<unsigned char>(c) < 0x20) return StringFault::kControl;
    if (c != '\\') {
      out.push_back(c);
      ++p;
      continue;
    }
    ++p;
    if (p >= end) return StringFault::kEnd;
    switch (*p++) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp;
        if (!ReadHex4(p, end, cp)) return StringFault::kHexEscape;
        if (cp >= 0xD800 && cp < 0xDC00) {
          uint32_t lo;
          const char* save = p;
          if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            p += 2;
            if (ReadHex4(p, end, lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p = save;
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        AppendUTF8(out, cp);
        break;
      }
      default:
        --p;
        return StringFault::kEscape;
    }
  }
}

}  // namespace harbell::sentrel::jsoncodec

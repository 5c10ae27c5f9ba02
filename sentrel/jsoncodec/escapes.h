#pragma once

// The pieces of a JSON string escape every reader of JSON text here shares:
// the value of a \u escape's hex digit, a code point written as UTF-8, the
// run of a string's text that needs no second look, and the decoding of a
// string's escapes for the scanners that copy documents.

#include <cstdint>
#include <string>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define HARBELL_JSONCODEC_X86 1
#endif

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

namespace detail {

// Whether a byte ends a plain run: a quote, a backslash, a control byte, or
// 0xE2, the lead byte of U+2028 and U+2029, which the writer escapes.
inline bool EndsPlainRun(unsigned char c) { return c == '"' || c == '\\' || c == 0xE2 || c < 0x20; }

#if HARBELL_JSONCODEC_X86
// The 16 bytes at p as a mask of those that end a plain run. Control bytes
// are found as those whose unsigned maximum with 0x1F is 0x1F, since SSE2
// compares only signed bytes.
inline unsigned PlainStops16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i ctl = _mm_set1_epi8(0x1F);
  const __m128i m = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))), _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl)));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

// The 32 bytes at q as a mask of those that end a plain run.
__attribute__((target("avx2"))) inline uint32_t PlainStops32(const char* q) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  const __m256i ctl = _mm256_set1_epi8(0x1F);
  const __m256i m = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(0xE2))),
                      _mm256_cmpeq_epi8(_mm256_max_epu8(v, ctl), ctl)));
  return static_cast<uint32_t>(_mm256_movemask_epi8(m));
}

// Long runs (descriptions, readmes) go 64 bytes a step where the processor
// has AVX2; the build does not assume it, so it is asked once at start.
__attribute__((target("avx2"))) inline const char* SkipPlainAVX2(const char* p, const char* end) {
  while (end - p >= 64) {
    const uint64_t m = PlainStops32(p) | static_cast<uint64_t>(PlainStops32(p + 32)) << 32;
    if (m != 0) return p + __builtin_ctzll(m);
    p += 64;
  }
  if (end - p >= 32) {
    if (const uint32_t m = PlainStops32(p)) return p + __builtin_ctz(m);
    p += 32;
  }
  return p;
}

inline const bool kHasAVX2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace detail

// The first byte at or after p, inside a string's text, that a scanner must
// look at: a quote, a backslash, a control byte or 0xE2 (which may begin
// U+2028 or U+2029, written escaped); end when there is none. Every byte
// before it is copied as it is.
__attribute__((always_inline)) inline const char* SkipPlainString(const char* p, const char* end) {
#if HARBELL_JSONCODEC_X86
  // Most strings of a manifest end within their first 64 bytes, where a
  // call and the set-up of wider registers would cost more than they save.
  // They are looked at 32 bytes a step: keys and values of either side of
  // 16 bytes alternate, and one branch for both keeps that from being
  // guessed wrong at every other string.
  for (int i = 0; i < 2 && end - p >= 32; ++i) {
    if (const uint32_t m = detail::PlainStops16(p) | detail::PlainStops16(p + 16) << 16) return p + __builtin_ctz(m);
    p += 32;
  }
  if (end - p >= 16) {
    if (unsigned m = detail::PlainStops16(p)) return p + __builtin_ctz(m);
    p += 16;
  }
  if (end - p >= 16) {
    if (detail::kHasAVX2) p = detail::SkipPlainAVX2(p, end);
    while (end - p >= 16) {
      if (unsigned m = detail::PlainStops16(p)) return p + __builtin_ctz(m);
      p += 16;
    }
  }
#endif
  while (p < end && !detail::EndsPlainRun(static_cast<unsigned char>(*p))) ++p;
  return p;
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

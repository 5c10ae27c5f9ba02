#include "sentrel/glob/glob.h"

#include <cstdint>

namespace harbell::sentrel::glob {
namespace {

// Decodes one UTF-8 character; invalid bytes count as one character each.
char32_t next_rune(std::string_view& s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  size_t n = 1;
  char32_t r = b0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
  }
  if (n > 1) {
    if (s.size() < n) {
      n = 1;
      r = b0;
    } else {
      for (size_t i = 1; i < n; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) != 0x80) {
          s.remove_prefix(1);
          return 0xFFFD;
        }
        r = (r << 6) | (c & 0x3F);
      }
    }
  }
  s.remove_prefix(n);
  return r;
}

// Splits off the leading run of stars and the chunk that follows it.
void scan_chunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

enum class ChunkResult { kMatch, kNoMatch, kBad };

// Reads one character of a class, honouring the backslash escape.
bool class_char(std::string_view& chunk, char32_t& out) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  out = next_rune(chunk);
  return true;
}

// Matches a star-free chunk against the start of s; on a match, rest is what
// is left of s. The whole chunk is always scanned so that a malformed chunk
// is reported even when the text has already failed to match.
ChunkResult match_chunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) r = next_rune(s);
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool matched = false;
        int n = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && n > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          if (!class_char(chunk, lo)) return ChunkResult::kBad;
          hi = lo;
          if (!chunk.empty() && chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!class_char(chunk, hi)) return ChunkResult::kBad;
            if (hi < lo) return ChunkResult::kBad;
          }
          if (lo <= r && r <= hi) matched = true;
          ++n;
        }
        if (matched == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          next_rune(s);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::kBad;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) {
            failed = true;
          } else {
            s.remove_prefix(1);
          }
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkResult::kNoMatch;
  rest = s;
  return ChunkResult::kMatch;
}

ChunkResult match_impl(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    scan_chunk(pattern, star, chunk);
    if (star && chunk.empty()) {
      // A trailing star matches the rest unless it holds a "/".
      return name.find('/') == std::string_view::npos ? ChunkResult::kMatch : ChunkResult::kNoMatch;
    }
    std::string_view t;
    ChunkResult r = match_chunk(chunk, name, t);
    if (r == ChunkResult::kBad) return r;
    // The last chunk must use up the name; otherwise a later start may still.
    if (r == ChunkResult::kMatch && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    bool advanced = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        r = match_chunk(chunk, name.substr(i + 1), t);
        if (r == ChunkResult::kBad) return r;
        if (r == ChunkResult::kMatch) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
      }
    }
    if (!advanced) return ChunkResult::kNoMatch;
  }
  return name.empty() ? ChunkResult::kMatch : ChunkResult::kNoMatch;
}

}  // namespace

Status validate(std::string_view pattern) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    scan_chunk(pattern, star, chunk);
    std::string_view rest;
    // Matching against an empty text walks the whole chunk.
    if (match_chunk(chunk, std::string_view(), rest) == ChunkResult::kBad) {
      return fail(Error(kBadPattern));
    }
  }
  return ok();
}

bool match(std::string_view pattern, std::string_view text) {
  // A match is only reported after every chunk was scanned whole, so a
  // malformed pattern can never match and needs no separate check here.
  return match_impl(pattern, text) == ChunkResult::kMatch;
}

bool has_meta(std::string_view pattern) {
  return pattern.find_first_of("*?[\\") != std::string_view::npos;
}

}  // namespace harbell::sentrel::glob

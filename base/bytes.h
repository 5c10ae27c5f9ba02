// Small byte-level helpers that hot parsing and writing paths share.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace harbell {

// Whether s holds a control character (below 0x20, or DEL), eight bytes a
// step: the borrow of a subtraction reaches a byte's high bit exactly when
// that byte holds less than what is subtracted from it.
inline bool has_control_byte(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    const uint64_t del = x ^ (kOnes * 0x7f);
    if ((((x - kOnes * 0x20) & ~x) | ((del - kOnes) & ~del)) & kHighs) return true;
  }
  for (; n > 0; ++p, --n) {
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// Copies text to p, which has room for it, and returns the end.
inline char* put_bytes(char* p, std::string_view text) {
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

}  // namespace harbell

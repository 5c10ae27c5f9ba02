/*
 * Converts trace and span ids to and from hex and names severities. Both id types share templates
 * sized by byte count, so they follow the same rules: parsing wants exactly two digits per byte,
 * and validity separately asks for a non-zero byte.
 */
#include "base/telemetry/trace.h"

#include "base/telemetry/logs.h"

#include <cstring>

namespace harbell::telemetry {
namespace {

// Asked of every id a span starts from, several times a span: the bytes
// are read eight at a time rather than one by one.
template <size_t N>
bool any_set(const std::array<uint8_t, N>& b) {
  // With a partial last word the memcpy below would read past the array.
  static_assert(N % 8 == 0);
  uint64_t any = 0;
  for (size_t i = 0; i < N; i += 8) {
    uint64_t w;
    std::memcpy(&w, b.data() + i, 8);
    // Only zero or non-zero matters, so the machine's byte order does not.
    any |= w;
  }
  return any != 0;
}

template <size_t N>
std::string to_hex(const std::array<uint8_t, N>& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 0xf];
  }
  return out;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <size_t N>
bool from_hex_into(std::string_view s, std::array<uint8_t, N>& out) {
  // Checked first, as the loop indexes s without further bounds checks.
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
    // Bytes before the bad digit are already written; callers discard the id on false.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

bool TraceId::valid() const { return any_set(bytes); }
std::string TraceId::hex() const { return to_hex(bytes); }
std::optional<TraceId> TraceId::from_hex(std::string_view s) {
  TraceId id;
  if (!from_hex_into(s, id.bytes)) return std::nullopt;
  return id;
}

bool SpanId::valid() const { return any_set(bytes); }
std::string SpanId::hex() const { return to_hex(bytes); }
std::optional<SpanId> SpanId::from_hex(std::string_view s) {
  SpanId id;
  if (!from_hex_into(s, id.bytes)) return std::nullopt;
  return id;
}

std::string severity_text(Severity s) {
  int n = static_cast<int>(s);
  if (n <= 0 || n > 24) return {};
  static constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
  // For 12, 11 / 4 = 2 picks INFO and 11 % 4 = 3 adds the suffix 4.
  std::string out = kNames[(n - 1) / 4];
  if ((n - 1) % 4 != 0) out += std::to_string((n - 1) % 4 + 1);
  return out;
}

}  // namespace harbell::telemetry

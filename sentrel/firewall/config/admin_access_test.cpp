#include "sentrel/firewall/config/admin_access.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"

namespace harbell::sentrel::firewall {
namespace {

// The answer form written a byte at a time, as it always was.
std::string bytewiseAdminJSON(std::string_view compact) {
  std::string out;
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xe2':
        if (i + 2 < compact.size() && compact[i + 1] == '\x80' && (compact[i + 2] == '\xa8' || compact[i + 2] == '\xa9')) {
          out += compact[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

// A query read a byte at a time, as it always was.
std::optional<std::string> bytewiseUnescape(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return std::nullopt;
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

QueryValues bytewiseQuery(std::string_view raw) {
  QueryValues out;
  for (const std::string& pair : split(raw, "&")) {
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    const size_t eq = pair.find('=');
    auto key = bytewiseUnescape(std::string_view(pair).substr(0, eq));
    auto value = bytewiseUnescape(eq == std::string::npos ? std::string_view{} : std::string_view(pair).substr(eq + 1));
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Queries made of separators, escapes whole, cut short and malformed,
// blanks and plain bytes (runs of them longer than the eight bytes looked at
// in one go), read pair by pair as the bytewise reading reads
// them.
TEST(AdminQuery, ReadAsReadByteByByte) {
  const std::string pieces[] = {"&", "=", ";", "+", "%", "%4", "%41", "%2f", "%G1", "%%", "a", "purl", "pkg:npm/x@1",
                                "\xff", "%e2%80%a8", "==", "left-pad-1.3.0", "%2B", "registry"};
  std::mt19937 rng(49);
  for (int round = 0; round < 5000; ++round) {
    std::string q;
    for (unsigned n = rng() % 12; n > 0; --n) q += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(parseQuery(q), bytewiseQuery(q)) << testing::PrintToString(q);
  }
  EXPECT_EQ(parseQuery("purl=pkg%3Anpm%2Fa%40+1&&x&y=%zz&z=1;2&registry=npmjs"),
            (QueryValues{{"purl", "pkg:npm/a@ 1"}, {"x", ""}, {"registry", "npmjs"}}));
}

// Every byte value, and the separators whole and cut short, at every
// position of answers shorter than, as long as and longer than the eight
// bytes looked at in one go; then answers made of the escaped bytes and
// their neighbours only, several escapes to a word.
TEST(AdminAnswerForm, EscapesAsWrittenByteByByte) {
  std::vector<std::string> odd;
  for (int b = 0; b < 256; ++b) odd.emplace_back(1, static_cast<char>(b));
  for (const char* seq : {"\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80", "\xe2\x80\xaa", "\xe2\x81\xa8", "\xe2\xe2\x80\xa9"}) {
    odd.emplace_back(seq);
  }
  for (size_t len = 1; len <= 17; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (const auto& o : odd) {
        std::string c(len, 'a');
        c.replace(at, 1, o);
        ASSERT_EQ(adminJSON(c), bytewiseAdminJSON(c)) << testing::PrintToString(c);
      }
    }
  }
  const char alphabet[] = {'<', '>', '&', '\xe2', '\x80', '\xa8', '\xa9', 'a', '"', '=', '?', '%', '\'', '\x3c' ^ 0x02};
  std::mt19937 rng(49);
  for (int round = 0; round < 2000; ++round) {
    std::string c(rng() % 40, ' ');
    for (char& ch : c) ch = alphabet[rng() % sizeof alphabet];
    ASSERT_EQ(adminJSON(c), bytewiseAdminJSON(c)) << testing::PrintToString(c);
  }
  EXPECT_EQ(adminJSON(""), "\n");
}

}  // namespace
}  // namespace harbell::sentrel::firewall

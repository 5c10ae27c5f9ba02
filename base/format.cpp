/*
 * Turns strings, numbers, times and durations into text, and parses durations back. Quoting walks
 * its input one UTF-8 sequence at a time, both shortest number forms share one routine that
 * rearranges the digits of std::to_chars, and time stamps go from milliseconds through a day count
 * to a calendar date. The functions keep no state between calls; helpers local to the file hand
 * their results back through reference parameters.
 */
#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>

namespace harbell {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  // The index i must lie inside s. cp may already be overwritten when 0 is returned, so it counts
  // only after a non-zero result.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n;
  // The smallest code point that needs n bytes. Comparing with it refuses overlong forms: C0 80
  // decodes to 0, which is below 0x80.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid; the test also keeps the loop below from
  // reading past s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// A rough printability test matching the common cases: controls, the
// C1 range, surrogates and a few format characters are not printable.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF, which are
  // noncharacters.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return true;
}

// Shortest round-trip text; go_style switches to an exponent from 1e6 on, the
// JSON form only from 1e21 on.
std::string shortest_float(double v, bool go_style);

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode_utf8(s, i, cp);
    // Only one byte is consumed, so decoding starts again at the very next byte and valid text
    // after a broken sequence survives.
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out += "\\x";
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 15]);
        } else if (cp < 0x10000) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
          out += buf;
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace {
// Splits the scientific form into digits and a decimal exponent, then lays them out again. 1234567
// gives digits "1234567" and exponent 6: the go_style form is "1.234567e+06", the JSON form
// "1234567".
std::string shortest_float(double v, bool go_style) {
  // NaN and the infinities must leave here, since the code below expects digits followed by an
  // 'e'.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits in scientific form: "d.ddde+XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  // stoi accepts the sign and leading zeros, so "+06" becomes 6.
  int exp = std::stoi(sci.substr(e + 1));
  std::string out = neg ? "-" : "";
  // The exponent is that of the first digit: 0.00001 has -5, which gives "1e-05" in go_style but
  // "0.00001" for JSON.
  if (go_style ? (exp < -4 || exp >= 6) : (exp < -6 || exp >= 21)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    // go_style pads the exponent to two digits, "1e+06"; JSON does not, "1e-7".
    if (a < 10 && go_style) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  // For 0.0001 the exponent is -4, so three zeros stand between the point and the digit 1.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // An integer whose trailing zeros the shortest digits left out: 100 has the digit "1" and
    // exponent 2, so two zeros are added.
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
  return out;
}

}  // namespace

std::string format_g(double v) { return shortest_float(v, true); }
std::string format_json_number(double v) { return shortest_float(v, false); }

std::string format_f(double v) {
  // Large enough for the longest finite double: a sign, 309 integer digits, the point, six
  // decimals and the terminator.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

namespace {

// The proleptic Gregorian date of a day counted from 1970-01-01, by eras of
// 400 years (146,097 days each), with years starting on March 1st so that
// the leap day ends a year.
void civil_from_days(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to March 1st of year 0. For 1970-01-01 this gives 719468, era 4, day 135080 of the
  // era, year 369 of the era and day 306 of that year. Month index 10 is then January, and the
  // year is 369 + 1600 + 1 = 1970.
  days += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down; the day of
  // the era then stays within 0 to 146096.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365, which keeps the year of the era within 0 to
  // 399, its last day included.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and every five of them from there span 153 days, which makes a
  // linear formula exact.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// v must be below 100, or the first character is not a digit. No terminator is written.
void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

std::string format_utc_millis(std::chrono::system_clock::time_point t) {
  std::string out;
  format_utc_millis(t, out);
  return out;
}

void format_utc_millis(std::chrono::system_clock::time_point t, std::string& out) {
  using namespace std::chrono;
  // 64 bits of nanoseconds reach from 1677 to 2262: every year has four
  // digits.
  static_assert(std::is_same_v<system_clock::duration, nanoseconds> && sizeof(system_clock::rep) == 8);
  const int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Rounds down, not toward zero, so the remainders stay non-negative: -1 ms becomes second -1
  // with 999 ms, then day -1 at 23:59:59.
  const int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const auto frac = static_cast<unsigned>(ms - secs * 1000);
  const int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const auto sod = static_cast<unsigned>(secs - days * 86400);
  int64_t y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  // Exactly the 24 characters of the result with no terminator, which is why assign below is given
  // the length.
  char buf[24];
  const auto year = static_cast<unsigned>(y);
  put2(buf, year / 100);
  put2(buf + 2, year % 100);
  buf[4] = '-';
  put2(buf + 5, mo);
  buf[7] = '-';
  put2(buf + 8, d);
  buf[10] = 'T';
  put2(buf + 11, sod / 3600);
  buf[13] = ':';
  put2(buf + 14, sod / 60 % 60);
  buf[16] = ':';
  put2(buf + 17, sod % 60);
  buf[19] = '.';
  buf[20] = static_cast<char>('0' + frac / 100);
  put2(buf + 21, frac % 100);
  buf[23] = 'Z';
  out.assign(buf, sizeof buf);
}

namespace {

// Writes v with its fraction, trimming trailing zeros: 1500000000 at
// precision 9 becomes "1.5".
void append_frac(std::string& out, uint64_t v, int prec, uint64_t& rest) {
  // Takes prec digits off the low end of v and starts keeping them at the first non-zero one. 1500
  // at precision 3 yields 0, 0, 5, so out gains ".5" in front and rest becomes 1.
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out = "." + frac + out;
  rest = v;
}

}  // namespace

std::string format_duration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the smallest int64 would overflow, so 1 is added before the negation and again
  // afterwards in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second: the largest unit that keeps the value at least 1.
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0, unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3, unit = "\xC2\xB5s";
    } else {
      prec = 6, unit = "ms";
    }
    uint64_t rest;
    append_frac(out, u, prec, rest);
    out = std::to_string(rest) + out + unit;
  } else {
    uint64_t rest;
    // The text grows from right to left. 5400 s leaves 0 seconds, then 30 minutes, then 1 hour:
    // "1h30m0s". Smaller units are written even when zero, so 3600 s is "1h0m0s".
    append_frac(out, u, 9, rest);
    uint64_t secs = rest % 60;
    rest /= 60;
    out = std::to_string(secs) + out + "s";
    if (rest > 0) {
      uint64_t mins = rest % 60;
      rest /= 60;
      out = std::to_string(mins) + "m" + out;
      if (rest > 0) out = std::to_string(rest) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

bool parse_duration(std::string_view s, Duration& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") {
    out = Duration(0);
    return true;
  }
  if (s.empty()) return false;
  // Sums nanoseconds: "1h30m" adds 3600e9 and 30 * 60e9 to reach 5400e9. out is written only on
  // success.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return false;
    std::string num(s.substr(0, i));
    // stold would throw on a lone point and would silently stop at a second one.
    if (num == "." || std::count(num.begin(), num.end(), '.') > 1) return false;
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') ++j;
    // The unit runs up to the next digit or point, so "2h45m" splits after "h", and a bare "1" has
    // an empty unit and is refused.
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    // Microseconds are accepted with either the micro sign U+00B5 or the Greek letter mu U+03BC.
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else return false;
    total += std::stold(num) * mult;
    if (total > 9.223372036854775807e18L) return false;
  }
  out = Duration(static_cast<int64_t>(neg ? -total : total));
  return true;
}

std::optional<Duration> duration_from_seconds(double secs) {
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (!(secs >= 0 && secs <= kMaxDurationSeconds)) return std::nullopt;
  return Duration(static_cast<int64_t>(secs * 1e9));
}

Duration clamped_seconds(double secs) {
  if (!(secs > 0)) return Duration(0);
  // Clamping comes before the multiplication: at most 1e9 * 1e9 = 1e18 reaches the cast, which
  // int64 can hold.
  return Duration(static_cast<int64_t>(std::min(secs, kMaxDurationSeconds) * 1e9));
}

std::string format_list(const std::vector<std::string>& items) {
  // Appended rather than prepended: g++ 12 at -O3 warns of an overlapping
  // copy inside the string's insert that cannot happen.
  std::string out = "[";
  out += join(items, " ");
  out += ']';
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(sep);
    out += items[i];
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at start without moving it on, and the loop would never end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

// The result is a view into the caller's characters and must not outlive them.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, so a plain char has to go through
  // unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a longer suffix the unsigned subtraction would wrap.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace harbell

/*
 * Checks the formatting helpers mostly through tables of inputs and wanted texts, with the values
 * on both sides of each switch of form. Time stamps are also compared with the C library's own
 * calendar, over chosen dates and 20000 random ones, because the code under test computes dates
 * itself. Duration tests cover printing, parsing and the conversion from seconds.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <random>

namespace harbell {
namespace {

TEST(Quote, EscapesLikeGoQuote) {
  // The input with a NUL is built with an explicit length, since a plain literal would end at the
  // NUL. E2 80 A8 is U+2028: valid UTF-8, yet escaped as not printable.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\ttab", R"("line\nfeed\ttab")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(FormatG, ShortestForm) {
  // Both limits of the plain form are covered: 123456 and 0.0001 stay plain, while 1e6 and 0.00001
  // take an exponent.
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},       {1, "1"},           {1.5, "1.5"},         {0.1, "0.1"},       {100, "100"},
      {123456, "123456"}, {1e6, "1e+06"}, {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {-2.25, "-2.25"}, {1e21, "1e+21"}, {3.0e-10, "3e-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_g(c.in), c.want) << c.in;
}

TEST(FormatJSONNumber, ExponentOnlyAtExtremes) {
  EXPECT_EQ(format_json_number(1e6), "1000000");
  EXPECT_EQ(format_json_number(1e21), "1e+21");
  EXPECT_EQ(format_json_number(1e-7), "1e-7");
  // The smallest power of ten still written out, next to 1e-7 above, which is not.
  EXPECT_EQ(format_json_number(0.000001), "0.000001");
  EXPECT_EQ(format_json_number(2.5), "2.5");
}

// What the C library's calendar writes for t: the reference the time stamps
// of stored audit lines were written by.
std::string strftimeMillis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down so that times before 1970 keep a fraction of 0 to 999 ms.
  auto secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // n does not count the terminator, so the fraction overwrites it and continues the text.
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms - static_cast<int64_t>(secs) * 1000));
  return buf;
}

TEST(UtcMillis, WritesWhatTheCalendarOfTheCLibraryWrites) {
  using namespace std::chrono;
  using tp = system_clock::time_point;
  auto at = [](int64_t ms) { return tp(duration_cast<system_clock::duration>(milliseconds(ms))); };
  EXPECT_EQ(format_utc_millis(at(1714979289120)), "2024-05-06T07:08:09.120Z");
  EXPECT_EQ(format_utc_millis(at(0)), "1970-01-01T00:00:00.000Z");
  // One millisecond before the epoch must borrow from the second, the minute, the hour and the
  // day.
  EXPECT_EQ(format_utc_millis(at(-1)), "1969-12-31T23:59:59.999Z");
  // Below a millisecond the time is cut toward the epoch, on either side.
  EXPECT_EQ(format_utc_millis(tp(nanoseconds(-500000))), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_utc_millis(tp(nanoseconds(1999999))), "1970-01-01T00:00:00.001Z");

  // Besides the dates, the last row sits on and beside midnight and whole seconds on either side
  // of the epoch, where rounding the wrong way would show.
  std::vector<int64_t> cases = {
      951782400000,    // 2000-02-29
      951868800000,    // 2000-03-01
      4107456000000,   // 2100-02-28
      4107542400000,   // 2100-03-01, no leap day in 2100
      -2208988800000,  // 1900-01-01, no leap day in 1900 either
      -5364662400000,  // 1800-01-01
      7258118400000,   // 2200-01-01
      9214560000000,   // 2261-12-31, near the clock's end
      -9214560000000,  // 1678-01-01, near its start
      -86400000,       -86399999, -86400001, 86399999, 86400000, 1, 999, 1000, 1001,
  };
  // The fixed seed repeats the same sequence on each run with the same library, so a failure can
  // be reproduced.
  std::mt19937_64 rng(49);
  // Spans nearly all of the clock's range; its ends, multiplied to nanoseconds, still fit in 64
  // bits.
  std::uniform_int_distribution<int64_t> any(-9214560000000, 9214646400000);
  // From 5000 days before the epoch to 80000 days after it, so that half of the random cases fall
  // in nearer years.
  std::uniform_int_distribution<int64_t> near(-5000LL * 86400000, 80000LL * 86400000);
  for (int i = 0; i < 20000; ++i) cases.push_back(i % 2 ? any(rng) : near(rng));
  // The form that writes over a string leaves nothing of what it held.
  std::string over = "stale text longer than a timestamp is";
  for (int64_t ms : cases) {
    ASSERT_EQ(format_utc_millis(at(ms)), strftimeMillis(at(ms))) << ms;
    format_utc_millis(at(ms), over);
    ASSERT_EQ(over, strftimeMillis(at(ms))) << ms;
    // The extra 999 microseconds must be cut off. Before the epoch that cut goes toward zero, so
    // -5 ms plus 999 µs, which is -4.001 ms, prints as -4 ms.
    ASSERT_EQ(format_utc_millis(at(ms) + microseconds(999)), strftimeMillis(at(ms) + microseconds(999))) << ms;
  }
}

TEST(Duration, FormatsHoursMinutesSeconds) {
  using namespace std::chrono;
  // The table crosses each change of unit, and its last row shows that all nine decimals are kept
  // when the final one is not zero.
  struct Case {
    Duration in;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {hours(1), "1h0m0s"},
      {minutes(90), "1h30m0s"},
      {seconds(90), "1m30s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(100), "100ms"},
      {microseconds(2), "2\xC2\xB5s"},
      {nanoseconds(7), "7ns"},
      {-seconds(3), "-3s"},
      {nanoseconds(1500000001), "1.500000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.in), c.want);
}

TEST(Duration, ParsesUnitsAndRejectsGarbage) {
  using namespace std::chrono;
  Duration d;
  ASSERT_TRUE(parse_duration("1h30m", d));
  EXPECT_EQ(d, minutes(90));
  ASSERT_TRUE(parse_duration("1.5s", d));
  EXPECT_EQ(d, milliseconds(1500));
  ASSERT_TRUE(parse_duration("0", d));
  EXPECT_EQ(d, Duration(0));
  ASSERT_TRUE(parse_duration("-300ms", d));
  EXPECT_EQ(d, -milliseconds(300));
  // Each string breaks a different rule: nothing at all, no unit, no number, an unknown unit, two
  // points, a point without digits, and a sign alone.
  for (const char* bad : {"", "1", "s", "1x", "1..5s", ".s", "-"}) EXPECT_FALSE(parse_duration(bad, d)) << bad;
}

TEST(Duration, FromSecondsRefusesWhatDoesNotFitTheClock) {
  using namespace std::chrono;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double secs;
    std::optional<Duration> want;  // nothing: refused
    Duration clamped;
  };
  // The two functions agree from 0 up to and including the limit. Outside it one gives nothing
  // while the other gives the nearest bound, or 0 for NaN.
  const Case cases[] = {
      {0, Duration(0), Duration(0)},
      {1.5, milliseconds(1500), milliseconds(1500)},
      {1e-10, Duration(0), Duration(0)},  // below a nanosecond truncates
      {60, seconds(60), seconds(60)},
      {kMaxDurationSeconds, seconds(1000000000), seconds(1000000000)},
      {1e11, std::nullopt, seconds(1000000000)},   // 1e20 ns: past int64
      {1e300, std::nullopt, seconds(1000000000)},
      {inf, std::nullopt, seconds(1000000000)},
      {-1, std::nullopt, Duration(0)},
      {-inf, std::nullopt, Duration(0)},
      {nan, std::nullopt, Duration(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duration_from_seconds(c.secs), c.want) << c.secs;
    EXPECT_EQ(clamped_seconds(c.secs), c.clamped) << c.secs;
  }
}

TEST(Strings, ListsSplitTrim) {
  EXPECT_EQ(format_list({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(format_list({}), "[]");
  // Neighbouring separators enclose an empty item, which is kept. The parentheses around the
  // wanted vector stop the macro from splitting it at its commas.
  EXPECT_EQ(split("a:b::c", ":"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(split("", ":"), (std::vector<std::string>{""}));
  EXPECT_EQ(trim("  x y \n"), "x y");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(to_lower("WaRn"), "warn");
}

}  // namespace
}  // namespace harbell

#include "base/format.h"

#include <gtest/gtest.h>

#include <limits>

namespace harbell {
namespace {

TEST(Quote, EscapesLikeGoQuote) {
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
  EXPECT_EQ(format_json_number(0.000001), "0.000001");
  EXPECT_EQ(format_json_number(2.5), "2.5");
}

TEST(Duration, FormatsHoursMinutesSeconds) {
  using namespace std::chrono;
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
  EXPECT_EQ(split("a:b::c", ":"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(split("", ":"), (std::vector<std::string>{""}));
  EXPECT_EQ(trim("  x y \n"), "x y");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(to_lower("WaRn"), "warn");
}

}  // namespace
}  // namespace harbell

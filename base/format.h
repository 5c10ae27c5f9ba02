// Formatting helpers for the forms the system's messages use: quoted strings
// with backslash escapes, shortest numbers, lists as "[a b c]", and durations
// such as "1h0m0s".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbell {

using Duration = std::chrono::nanoseconds;

// A string in double quotes with backslash escapes for quotes, backslashes,
// control and non-printable characters; invalid UTF-8 bytes become \x.. escapes.
std::string quote(std::string_view s);

// The shortest text that reads back as the same double (the %g/%v form):
// an exponent ("1e+06", "1e-05") outside [1e-4, 1e6).
std::string format_g(double v);

// The shortest text for a JSON number: an exponent only outside [1e-6, 1e21),
// as "1e+21" and "1e-7".
std::string format_json_number(double v);

// A fixed six-decimal number ("%f").
std::string format_f(double v);

// The UTC time of t, truncated to the millisecond, as RFC 3339 with three
// fractional digits: "2024-05-06T07:08:09.120Z", as strftime writes it.
std::string format_utc_millis(std::chrono::system_clock::time_point t);
// The same text written over out, whose storage is kept where it holds it.
void format_utc_millis(std::chrono::system_clock::time_point t, std::string& out);

// A duration as hours, minutes and seconds: "1h0m0s", "1m30s", "1.5s",
// "100ms", "2µs", "0s".
std::string format_duration(Duration d);

// Parses "300ms", "1.5h", "2h45m", "-1s" (units ns, us, µs, ms, s, m, h).
// Returns false on a malformed value.
bool parse_duration(std::string_view s, Duration& out);

// The longest duration taken from a number of seconds: about 31 years, so
// that a deadline of now plus such a duration stays far inside the clocks'
// 64-bit nanosecond range.
inline constexpr double kMaxDurationSeconds = 1e9;

// secs as a duration truncated to whole nanoseconds; nothing when secs is
// NaN, infinite, negative or above kMaxDurationSeconds (a plain cast of such
// a product to an integer is undefined).
std::optional<Duration> duration_from_seconds(double secs);

// The same, held into [0, kMaxDurationSeconds] (NaN as 0), for values that
// validation has already bounded.
Duration clamped_seconds(double secs);

// Items between square brackets, separated by single blanks: "[a b c]".
std::string format_list(const std::vector<std::string>& items);

// Joins items with sep.
std::string join(const std::vector<std::string>& items, std::string_view sep);

// Splits on every occurrence of sep (an empty input gives one empty item).
std::vector<std::string> split(std::string_view s, std::string_view sep);

// White space trimmed from both ends (ASCII space, tab, CR, LF, VT, FF).
std::string_view trim(std::string_view s);

std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

}  // namespace harbell

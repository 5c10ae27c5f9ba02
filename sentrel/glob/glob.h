// Shell glob patterns over slash-separated names, where "*" and "?" never
// cross a "/" (so a pattern for one path segment cannot reach into another).
#pragma once

#include <string_view>

#include "base/error.h"

namespace harbell::sentrel::glob {

// The error every malformed pattern reports.
inline constexpr ErrorKind kBadPattern{"syntax error in pattern"};

// Checks that the pattern is well formed: every "[" closed, no dangling
// backslash, no empty class or reversed range.
Status validate(std::string_view pattern);

// Whether the pattern matches the whole text. "*" matches any run of
// characters other than "/", "?" one character other than "/", "[...]" one
// character of a class (ranges with "-", negation with a leading "^"), and a
// backslash takes the next character literally. A malformed pattern matches
// nothing.
bool match(std::string_view pattern, std::string_view text);

// Whether the pattern holds any of the characters that make it more than a
// literal text ("*", "?", "[" or "\").
bool has_meta(std::string_view pattern);

}  // namespace harbell::sentrel::glob

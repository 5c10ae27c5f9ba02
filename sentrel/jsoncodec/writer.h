// The one writer of JSON texts that reach clients from rewritten manifests:
// compact, no HTML escaping, short escapes where JSON has them, other control
// characters as \u00xx, U+2028 and U+2029 always escaped.
#pragma once

#include <string>
#include <string_view>

namespace harbell::sentrel::jsoncodec {

// Appends s as a JSON string, quotes included. Bytes that are not valid
// UTF-8 are written as \ufffd.
void AppendString(std::string& out, std::string_view s);

// Appends the shortest decimal that reads back to the same double: plain
// notation for 1e-6 <= |v| < 1e21, exponent form ("1e+21", "1.5e-7")
// otherwise, integral values without a fraction. v must be finite.
void AppendNumber(std::string& out, double v);

// True when s can be written between quotes unchanged (valid UTF-8 without
// quote, backslash, control characters, U+2028 or U+2029).
bool NeedsNoEscaping(std::string_view s);

}  // namespace harbell::sentrel::jsoncodec

// Trust material built into the program for the public repository (see
// builtin.cpp for its origin and licence).
#pragma once

#include <string_view>

namespace harbell::sentrel::trust {

// The public Sigstore TUF repository's root metadata (JSON).
std::string_view BuiltinRoot();
// The built-in bytes of a target of that repository; empty for a target
// that has none.
std::string_view BuiltinTarget(std::string_view target);

}  // namespace harbell::sentrel::trust

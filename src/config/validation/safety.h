// Refusals of values that later stages could not represent safely: text that
// is written into generated programs, admin command lines or the storage
// engine's configuration without escaping. Each names the key it concerns.
#pragma once

#include <string_view>

#include "base/error.h"

namespace harbell::config::safety {

// No control characters (line feeds, tabs, ...): text that travels on one line.
Status line(std::string_view key, std::string_view value);
// Also no double quotes: text written inside a quoted string.
Status quoted(std::string_view key, std::string_view value);
// Also no blanks or single quotes: an unquoted argument of an admin command.
Status argument(std::string_view key, std::string_view value);
// A quoted value of the storage configuration: no quotes, backslashes or
// control characters.
Status storage_value(std::string_view key, std::string_view value);
// A name that stands unquoted in the storage configuration.
Status storage_name(std::string_view key, std::string_view value);
// A secret written inside a quoted string; the message never shows it.
Status secret(std::string_view key, std::string_view value);
// A host name used for a generated certificate and its file names.
Status host_name(std::string_view key, std::string_view value);

}  // namespace harbell::config::safety

/*
 * Checks one text value at a time against the characters its destination cannot hold. Each public
 * function hands a predicate to the shared scan, which stops at the first bad byte, and turns a
 * hit into an error naming the key. An empty value passes all of them, so whether a key is
 * required has to be decided elsewhere.
 */
#include "src/config/validation/safety.h"

#include "base/format.h"

namespace harbell::config::safety {

namespace {

// Bytes from 0x80 up pass, so UTF-8 text is accepted. The parameter must stay unsigned: as a
// negative signed char such a byte would compare below 0x20 and be refused.
bool control(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool blank(unsigned char c) { return c == ' '; }

template <class Bad>
bool any(std::string_view v, Bad bad) {
  for (unsigned char c : v) {
    if (bad(c)) return true;
  }
  return false;
}

}  // namespace

Status line(std::string_view key, std::string_view value) {
  if (any(value, control)) return fail(errorf("{} must not contain control characters (got {})", key, quote(value)));
  return ok();
}

Status quoted(std::string_view key, std::string_view value) {
  if (any(value, [](unsigned char c) { return control(c) || c == '"'; })) {
    return fail(errorf("{} must not contain quotes or control characters (got {})", key, quote(value)));
  }
  return ok();
}

Status argument(std::string_view key, std::string_view value) {
  if (any(value, [](unsigned char c) { return control(c) || blank(c) || c == '"' || c == '\''; })) {
    return fail(errorf("{} must not contain blanks, quotes or control characters (got {})", key, quote(value)));
  }
  return ok();
}

Status storage_value(std::string_view key, std::string_view value) {
  if (any(value, [](unsigned char c) { return control(c) || c == '"' || c == '\\'; })) {
    return fail(errorf("{} must not contain quotes, backslashes or control characters (got {})", key, quote(value)));
  }
  return ok();
}

Status storage_name(std::string_view key, std::string_view value) {
  // Characters with a meaning of their own where names stand unquoted; a name holding one could
  // end early or open a block.
  static constexpr std::string_view kStructure = "\"'\\{}()=;,:";
  if (any(value, [](unsigned char c) { return control(c) || blank(c) || kStructure.find(c) != kStructure.npos; })) {
    // The doubled braces are format escapes and print as {}.
    return fail(errorf("{} must not contain blanks, quotes, control characters or any of {{}}()=;,: (got {})", key,
                       quote(value)));
  }
  return ok();
}

Status secret(std::string_view key, std::string_view value) {
  if (any(value, [](unsigned char c) { return control(c) || c == '"'; })) {
    // Unlike its neighbours, this message leaves out the value, since errors end up in logs and
    // terminals.
    return fail(errorf("{} must not contain quotes or control characters", key));
  }
  return ok();
}

// Works from a list of allowed characters, so a slash or a blank is refused without being named.
// The separate search for ".." is needed because a single dot is allowed: "a.b" passes, "a..b"
// does not.
Status host_name(std::string_view key, std::string_view value) {
  auto ok_char = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '*';
  };
  if (any(value, [&](unsigned char c) { return !ok_char(c); }) || value.find("..") != value.npos) {
    return fail(errorf("{} {} is not a valid host name", key, quote(value)));
  }
  return ok();
}

}  // namespace harbell::config::safety

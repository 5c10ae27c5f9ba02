// The one redaction of URLs for logs and messages: every URL that reaches a
// log line or an error text goes through redact_url, so that a password or a
// token written into a configured URL is never shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harbell {

// Whether the user name of a URL or of Basic credentials is itself a
// secret: any name given with no password ("https://TOKEN@host"), with an
// empty or placeholder one ("TOKEN:", "TOKEN:x-oauth-basic"), or a token of
// a known form or shape. password is absent when the user information has
// no ":". Only a name beside a real password stays visible.
bool secret_user_name(std::string_view user, std::optional<std::string_view> password);

// The URL with the password of "scheme://user:password@host" shown as "xxxxx"
// (and the user name too where secret_user_name holds)
// and the values of token-like query parameters (token, access_token,
// api_key, secret, password, sig, signature, X-Amz-Credential, ...) removed,
// the names kept. Text that is not a "scheme://" URL comes back unchanged.
std::string redact_url(std::string_view url);

// redact_url applied to every "scheme://" URL inside free text (a list as
// "[a b]", a record as "{URL:... Name:...}"); the rest is kept as it is.
std::string redact_urls_in(std::string_view text);

}  // namespace harbell

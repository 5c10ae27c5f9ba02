// AWS Signature Version 4: canonical request, string to sign and the
// Authorization header for requests to AWS services.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"

namespace harbell::aws {

// A set of AWS credentials. Never log secret_access_key or session_token.
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  // When temporary credentials stop working; absent for long-term keys.
  std::optional<std::chrono::system_clock::time_point> expires;
  std::string source;  // where they came from ("environment", "imds", ...)
};

// The parts of a request that take part in the signature.
struct SignableRequest {
  std::string method;
  std::string path;   // as sent, without the query ("/" when empty)
  std::string query;  // raw query without "?", may be empty
  std::vector<HttpHeader> headers;  // must include Host
  std::string body;
};

struct SigningScope {
  std::string region;
  std::string service;
};

// "20150830T123600Z" and "20150830" for t (UTC).
std::string amz_date(std::chrono::system_clock::time_point t);
// Parses the long form above.
std::optional<std::chrono::system_clock::time_point> parse_amz_date(std::string_view s);

// Lower-case hex SHA-256 of data.
std::string sha256_hex(std::string_view data);

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~);
// keeps "/" when keep_slash.
std::string uri_encode(std::string_view s, bool keep_slash);

// The canonical request; signed_headers receives the ";"-joined lower-case
// names of the headers it covers (every header of the request).
std::string canonical_request(const SignableRequest& req, std::string* signed_headers);

// The string to sign for a canonical request at time date (X-Amz-Date form).
std::string string_to_sign(std::string_view canonical, std::string_view date, const SigningScope& scope);

// The Authorization header value for req, whose headers must already carry
// X-Amz-Date (and X-Amz-Security-Token when the credentials have one).
std::string authorization(const SignableRequest& req, const Credentials& creds, const SigningScope& scope);

// Adds X-Amz-Date (time t), X-Amz-Security-Token (when the credentials carry
// a session token) and Authorization to req.
void sign(SignableRequest& req, const Credentials& creds, const SigningScope& scope,
          std::chrono::system_clock::time_point t);

}  // namespace harbell::aws

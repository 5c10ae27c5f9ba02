// Pieces of the admin API that stand apart from the proxy: the answer form
// (compact, HTML-escaped JSON), query parsing, and the checks that keep a web
// page in a local browser, or a peer on another host, from changing the
// firewall. Free of state; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sentrel/firewall/config/config.h"
#include "base/error.h"
#include "base/http/server.h"

namespace harbell::sentrel::firewall {

// JSON request bodies of the admin API are cut off after this many bytes.
inline constexpr std::size_t kAdminBodyLimit = 1024;

// A compact JSON text with "<", ">" and "&" (and U+2028, U+2029) written
// as \u escapes, so that no answer can be read as markup; followed by a
// line feed.
std::string adminJSON(std::string_view compactJSON);

// The query's pairs in order, decoded ("+" is a blank); a pair with a
// malformed escape or a ";" is skipped.
using QueryValues = std::vector<std::pair<std::string, std::string>>;
QueryValues parseQuery(std::string_view raw);
bool queryHas(const QueryValues& q, std::string_view key);
// The first value of key, or empty.
std::string queryGet(const QueryValues& q, std::string_view key);

// Whether host names the loopback interface only (127.0.0.0/8, ::1,
// localhost); an empty host (every interface) does not.
bool isLoopbackHost(std::string_view host);
// The host part of a listen address ("[::1]:6090" gives "::1").
std::string listenHost(std::string_view address);

// Whether a Host header value names the listener at listenAddress: its
// port (80 when the header has none) is the listener's, and its host is the
// listen host, or, on a loopback or every-interface listener, "localhost"
// or an address literal. A page on a name that resolves to this host (DNS
// rebinding) sends that name and is refused. A listener on port 0 is
// compared by host alone.
bool hostNamesListener(std::string_view hostHeader, std::string_view listenAddress);

// The admin token a configuration asks for: the value of the environment
// variable api_token_env names; empty when none is named. A named variable
// that is unset or empty is an error.
Result<std::string> adminToken(const FirewallConfig& cfg);

// Whether the request carries "Authorization: Bearer <token>" (compared in
// constant time).
bool hasAdminToken(const http::Request& r, std::string_view token);

// Whether the Content-Type of the request is application/json (parameters
// such as a charset allowed). A browser cannot send that type to another
// origin without asking first, so a page cannot POST to the admin API.
bool isJSONContentType(const http::Request& r);

}  // namespace harbell::sentrel::firewall

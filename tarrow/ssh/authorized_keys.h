// The lines of an authorized_keys file as the SSH front end reads them: the
// key, and the options it enforces (from= and expiry-time=). A line with an
// option the front end cannot honour (a forced command, an environment,
// permitted forwardings, ...) is refused whole rather than let in with the
// option ignored.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbell::tarrow::ssh {

struct AuthorizedLine {
  std::string type;    // "ssh-ed25519", ...
  std::string base64;  // the key
  // from= patterns (address globs, CIDR blocks, "!" negations); empty: any.
  std::vector<std::string> from;
  // expiry-time=: the key is refused from this moment on.
  std::optional<std::time_t> expires;
};

struct AuthorizedKeys {
  std::vector<AuthorizedLine> lines;
  // Why lines were left out: "line N: reason", for a warning at start.
  std::vector<std::string> refused;
};

AuthorizedKeys parse_authorized_keys(std::string_view text);

// Whether a client at address ip (no port, no brackets) may use a key with
// these from= patterns: no negated pattern matches and a plain one does.
// Only addresses are matched: host names would need a reverse look-up the
// client controls.
bool from_allows(const std::vector<std::string>& patterns, std::string_view ip);

// Whether a line is usable now by a client at ip.
bool line_allows(const AuthorizedLine& line, std::string_view ip, std::time_t now);

}  // namespace harbell::tarrow::ssh

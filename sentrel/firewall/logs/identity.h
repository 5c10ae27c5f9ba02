// Which credential a package client used, reduced to a short hash and a
// claimed user name for the audit log, and the client's credential headers
// moved to where they are needed. The secret itself is never kept: a Basic
// password is dropped at once, and only the hash of the user name or token
// reaches an audit entry. The user name is what the client claims; it labels
// the entry and authorises nothing. All functions are free of state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/model/audit.h"
#include "base/http/message.h"

namespace harbell::sentrel::firewall {

struct clientCredential {
  std::string secret;    // the Basic user name, else the token; what is hashed
  std::string username;  // Basic only
  std::string token;     // any other credential
  bool present() const { return !secret.empty(); }
};

// "Authorization" and the four token headers, in order.
std::vector<std::string> clientCredentialHeaders();

clientCredential parseAuthorization(std::string_view value);
clientCredential parseCredential(const http::Headers& h);

// The user of an Artifactory access token's subject; the token is not
// verified, so the name is only a claim.
std::string jwtUsername(std::string_view token);

// The identity component the proxy holds; an absent component (null)
// yields no credential and no hash.
class auditIdentity {
 public:
  // integrated: the request comes from the cache engine, which forwards the
  // client's headers under "FW-Client-".
  clientCredential credential(const http::Headers& h, bool integrated) const;
  // The first 16 hex characters of SHA-256 of the secret; empty without one.
  std::string credentialHash(const clientCredential& c) const;
  // Fills CredentialHash and User (the claimed user) of the entry.
  void stamp(model::AuditEntry& e, const clientCredential& c) const;
};

// Null-tolerant forms for a component that may be absent.
clientCredential credentialOf(const auditIdentity* id, const http::Headers& h, bool integrated);
void stampEntry(const auditIdentity* id, model::AuditEntry& e, const clientCredential& c);

// Copies of the request's own credential headers, for the firewall's own
// upstream requests; nothing when it carries none.
std::optional<http::Headers> UpstreamCredentials(const http::Headers* h);

// Hex SHA-256 over the names and values of those credential headers, empty
// when there are none: a cache of upstream answers keys on it so that one
// client's answer is never served to a client the upstream would refuse,
// without the cache keeping the secret itself.
std::string CredentialsDigest(const http::Headers* h);

// Removes the "FW-Client-" copies of the credential headers.
void stripClientHeaders(http::Headers& h);

}  // namespace harbell::sentrel::firewall

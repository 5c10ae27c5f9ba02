// The ACME client (RFC 8555) behind one interface: obtains certificates for
// server names under a host policy through HTTP-01, keeps them in its cache,
// renews the ones it holds by itself, and answers the HTTP-01 validation
// requests. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/acme/cache.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"

namespace harbell::acme {

inline constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

struct CertificateAnswer {
  std::string chainPEM;                 // the key and the chain, as cached
  std::optional<LeafCertificate> leaf;  // the parsed leaf, when it parsed
};

struct HTTPAnswer {
  int status = 404;
  std::string body;
};

class Client {
 public:
  virtual ~Client() = default;
  // The certificate for serverName: from memory, from the cache, or a new
  // order when none is held or only an expired one.
  virtual Result<CertificateAnswer> GetCertificate(const Context& ctx, const std::string& serverName) = 0;
  // Answers one request below the challenge prefix.
  virtual HTTPAnswer ServeHTTP01(const std::string& host, const std::string& path) = 0;
};

struct ClientSettings {
  std::shared_ptr<Cache> cache;
  std::string email;
  std::string directoryURL;
  // Allows or refuses a host name; the error text names why.
  std::function<Status(const std::string& host)> hostPolicy;
  // Held certificates are renewed once less than this remains (see renewalWindow).
  Duration renewBefore{std::chrono::hours(24 * 30)};
  // A PEM bundle that the directory's TLS certificate must chain to; empty
  // trusts the system's roots.
  std::string caBundle;
  log::Logger logger = log::default_logger();
};

std::shared_ptr<Client> NewClient(ClientSettings settings);

// The window before expiry in which a certificate of the given lifetime is
// renewed: renewBefore, unless that is not shorter than the lifetime itself,
// in which case a fresh certificate would be due at once, forever; then the
// certificate is renewed when two thirds of its lifetime have passed.
Duration renewalWindow(Duration renewBefore, Duration lifetime);

}  // namespace harbell::acme

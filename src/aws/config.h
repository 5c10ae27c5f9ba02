// Loading the AWS configuration: the region and the standard credential
// chain (environment, shared configuration and credentials files, web
// identity, container credentials, instance role through instance metadata
// with session tokens). Every endpoint can be set, so tests point them all
// at loopback.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/aws/context.h"
#include "src/aws/sigv4.h"
#include "base/http_client.h"

namespace harbell::aws {

// Reads one environment variable; nullopt when unset.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;
Getenv process_environment();

// The instance metadata service's address when nothing else is set.
inline constexpr const char* kDefaultImdsEndpoint = "http://169.254.169.254";
// The container credentials host for relative URIs when nothing else is set.
inline constexpr const char* kDefaultContainerEndpoint = "http://169.254.170.2";

struct LoadOptions {
  std::string region;   // wins over every other source of the region
  Getenv getenv;        // default: the process environment
  std::shared_ptr<HttpClient> http;  // default: default_http_client()
  // Instance metadata service; else AWS_EC2_METADATA_SERVICE_ENDPOINT, else
  // kDefaultImdsEndpoint.
  std::string imds_endpoint;
  // Host of AWS_CONTAINER_CREDENTIALS_RELATIVE_URI; else kDefaultContainerEndpoint.
  std::string container_endpoint;
  // Service endpoints by service id ("ec2", "ecr", "sts"); else
  // AWS_ENDPOINT_URL_<ID>, AWS_ENDPOINT_URL, the public endpoint.
  std::map<std::string, std::string> endpoints;
  // Ask the instance metadata for the region when no other source has one.
  bool region_from_imds = false;
};

// The instance metadata client: session token (PUT /latest/api/token),
// kept until shortly before it lapses and renewed when refused.
// Thread-safe.
class ImdsClient {
 public:
  ImdsClient(std::string endpoint, std::shared_ptr<HttpClient> http);
  // GET of a metadata path ("/latest/meta-data/...") with a session token.
  Result<std::string> get(const std::string& path, const Context& ctx);
  const std::string& endpoint() const { return endpoint_; }

 private:
  Result<std::string> token(const Context& ctx, bool renew);
  std::string endpoint_;
  std::shared_ptr<HttpClient> http_;
  std::mutex mu_;
  std::string token_;
  std::chrono::steady_clock::time_point token_expires_;
};

// A source of credentials. retrieve() may be called from several threads.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual Result<Credentials> retrieve(const Context& ctx) = 0;
  // Where credentials come from, for logs ("environment", "imds", ...).
  virtual std::string source() const = 0;
};

// A loaded configuration: what every AWS client of this process needs.
struct AwsConfig {
  std::string region;
  std::shared_ptr<CredentialsProvider> credentials;
  std::shared_ptr<HttpClient> http;
  Getenv getenv;
  std::map<std::string, std::string> endpoints;

  // The base URL of a service ("ec2", "ecr", "sts") in this region.
  Result<std::string> endpoint(const std::string& service) const;
};

// Reads the environment and the shared files and chooses the credential
// source; credentials themselves are fetched on first use. Fails only on
// unreadable or malformed settings.
Result<AwsConfig> load_config(LoadOptions options, const Context& ctx);

// RFC 3339 / ISO 8601 UTC times ("2024-01-02T03:04:05Z", fractions allowed).
std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view s);

}  // namespace harbell::aws

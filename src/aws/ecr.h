// ECR GetAuthorizationToken over the JSON 1.1 protocol.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "src/aws/config.h"

namespace harbell::aws {

struct EcrAuthorizationData {
  std::string authorization_token;  // base64 of "user:password"; a secret
  std::optional<std::chrono::system_clock::time_point> expires_at;
  std::string proxy_endpoint;
};

// Calls GetAuthorizationToken with an empty request (the caller's own
// registry) in the configuration's region.
Result<std::vector<EcrAuthorizationData>> get_authorization_token(const AwsConfig& config, const Context& ctx);

// The reply body's authorizationData entries.
Result<std::vector<EcrAuthorizationData>> parse_authorization_token(const std::string& json);

}  // namespace harbell::aws

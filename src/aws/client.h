// Signed calls of AWS APIs over the shared HTTP client, with retries of
// transient failures and the service's error reply turned into an Error.
#pragma once

#include <string>
#include <vector>

#include "src/aws/config.h"

namespace harbell::aws {

struct ApiRequest {
  std::string service;    // endpoint id and signing name: "ec2", "ecr", "sts"
  std::string operation;  // for messages: "DescribeInstances"
  std::vector<HttpHeader> headers;  // besides Host and the signature's
  std::string body;
  bool sign = true;  // false for the few calls made before credentials exist
};

// POSTs the request to the service's endpoint ("/"). A reply with status
// 2xx is returned; any other is an error naming the operation, the status
// and the service's error code and message.
Result<HttpResponse> call_api(const AwsConfig& config, const ApiRequest& request, const Context& ctx);

// "Key=Value&..." with both sides percent-encoded, in the order given.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace harbell::aws

/*
 * Fetches ECR authorization tokens. get_authorization_token posts an empty JSON object through
 * call_api, and parse_authorization_token turns the reply body into entries. Broken JSON or a list
 * of the wrong type is an error, while a missing or mistyped field in an entry just keeps its
 * default.
 */
#include "src/aws/ecr.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "src/aws/client.h"

namespace harbell::aws {

Result<std::vector<EcrAuthorizationData>> parse_authorization_token(const std::string& body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fail(errorf("decode reply: {}", e.what()));
  }
  std::vector<EcrAuthorizationData> out;
  // A reply without the list is a success with no entries, so a caller has to check for an empty
  // result before using the first one.
  if (!j.is_object() || !j.contains("authorizationData")) return out;
  const auto& list = j["authorizationData"];
  if (!list.is_array()) return fail("decode reply: authorizationData is not a list");
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    EcrAuthorizationData d;
    if (e.contains("authorizationToken") && e["authorizationToken"].is_string()) {
      d.authorization_token = e["authorizationToken"].get<std::string>();
    }
    if (e.contains("proxyEndpoint") && e["proxyEndpoint"].is_string()) {
      d.proxy_endpoint = e["proxyEndpoint"].get<std::string>();
    }
    // Timestamps of the JSON protocols are seconds since the epoch, with a
    // fraction.
    if (e.contains("expiresAt") && e["expiresAt"].is_number()) {
      double secs = e["expiresAt"].get<double>();
      if (std::isfinite(secs) && secs > 0 && secs < 1e11) {
        d.expires_at = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(secs)));
      }
    }
    // The entry is kept even when its token or expiry was absent, so authorization_token may be
    // empty and expires_at unset.
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<EcrAuthorizationData>> get_authorization_token(const AwsConfig& config, const Context& ctx) {
  ApiRequest req;
  req.service = "ecr";
  req.operation = "operation error ECR: GetAuthorizationToken";
  req.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                 {"X-Amz-Target", "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken"}};
  req.body = "{}";
  HB_ASSIGN_OR_RETURN(auto resp, call_api(config, req, ctx));
  auto parsed = parse_authorization_token(resp.body);
  // The parser's errors do not say which call failed; wrapping adds the operation's name.
  if (!parsed) return fail(wrap(parsed.error(), req.operation));
  return parsed;
}

}  // namespace harbell::aws
